# SPDX-License-Identifier: MIT
# The close of inherited descriptors, tested against the test launcher.
if(TARGET descriptors_test)
  orvaned_tested_launcher(orvaned-test launcher_test)
  add_dependencies(descriptors_test orvaned-test orvtest-engine)
  target_compile_definitions(descriptors_test PRIVATE
    ORVTEST_LAUNCHER_TEST="${launcher_test}"
    ORVTEST_ENGINE_DIR="$<TARGET_FILE_DIR:orvtest-engine>"
    ORVTEST_SANITIZED=$<BOOL:${ORVANED_SANITIZE}>)
endif()
