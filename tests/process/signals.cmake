# SPDX-License-Identifier: MIT
# signals_test records the library's calls to signal() through a wrapper.
target_link_options(signals_test PRIVATE "LINKER:--wrap=signal")
# exit_handlers_test makes a chosen allocation or registration with atexit
# of the library fail.
target_link_options(exit_handlers_test PRIVATE "LINKER:--wrap=malloc" "LINKER:--wrap=atexit")
