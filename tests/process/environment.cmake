# SPDX-License-Identifier: MIT
# Helper of environment_test: a program that the test turns into a
# set-user-ID copy to watch set_privilege change its user ids.
add_executable(privilege_probe "${CMAKE_CURRENT_LIST_DIR}/privilege_probe.cpp")
target_link_libraries(privilege_probe PRIVATE orvane_support)
add_dependencies(environment_test privilege_probe)
target_compile_definitions(environment_test PRIVATE
  PRIVILEGE_PROBE_PATH="$<TARGET_FILE:privilege_probe>")
