# SPDX-License-Identifier: MIT
# The lock tests act on the file from a second thread while pidfile_ctl
# waits; wrapping open lets a test see the flags the library opens with.
find_package(Threads REQUIRED)
target_link_libraries(pidfile_test PRIVATE Threads::Threads)
target_link_options(pidfile_test PRIVATE "-Wl,--wrap=open")
