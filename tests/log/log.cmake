# SPDX-License-Identifier: MIT
# log_helper runs the loggers in a process of its own, so that the tests see
# its standard streams, its exit status and its syslog datagrams.
add_executable(log_helper "${CMAKE_CURRENT_LIST_DIR}/log_helper.cpp")
target_link_libraries(log_helper PRIVATE orvane_support)
foreach(t log_test log_sigsafe_test)
  if(TARGET ${t})
    add_dependencies(${t} log_helper)
    target_compile_definitions(${t} PRIVATE LOG_HELPER_PATH="$<TARGET_FILE:log_helper>")
  endif()
endforeach()

# The logger macros compiled as C, called from log_test.
if(TARGET log_test)
  target_sources(log_test PRIVATE "${CMAKE_CURRENT_LIST_DIR}/log_macros.c")
endif()
