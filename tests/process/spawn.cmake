# SPDX-License-Identifier: MIT
# Helper programs of spawn_test: a probe that records what it was started
# with, and a driver that calls pspawn from a separate (set-user-ID) program.
add_executable(spawn_probe "${CMAKE_CURRENT_LIST_DIR}/spawn_probe.cpp" "${PROJECT_SOURCE_DIR}/tests/support/fd_list.cpp")
target_include_directories(spawn_probe PRIVATE "${PROJECT_SOURCE_DIR}/tests")
add_executable(spawn_driver "${CMAKE_CURRENT_LIST_DIR}/spawn_driver.cpp")
target_link_libraries(spawn_driver PRIVATE orvane_support)
add_dependencies(spawn_test spawn_probe spawn_driver)
target_compile_definitions(spawn_test PRIVATE
  SPAWN_PROBE_PATH="$<TARGET_FILE:spawn_probe>"
  SPAWN_DRIVER_PATH="$<TARGET_FILE:spawn_driver>")
