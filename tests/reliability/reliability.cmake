# SPDX-License-Identifier: MIT
# Helper programs of the reliability tests: an engine that uses the C
# library alone, and launcher variants that keep their pid file in the
# directory they are started in and run that engine.
#
# The fault sweep counts system calls from the first one a program makes,
# so its launcher and engine are linked statically: no dynamic loader runs
# before main whose calls an injected fault would break. The launcher is
# the static build that ORVANED_STATIC gives every launcher. Sanitizer
# runtimes cannot be linked statically; there the sweep skips.
set(orvrel_bin "${CMAKE_CURRENT_BINARY_DIR}/rel-bin")
set(orvrel_engine_bin "${CMAKE_CURRENT_BINARY_DIR}/rel-engine-bin")

orvaned_add_launcher(orvrel-launcher PIDFILE_PATH orvaned.pid ENGINE_NAME orvrel-engine
                     OUTPUT_DIRECTORY "${orvrel_bin}")
orvaned_add_launcher(orvrel-launcher-static PIDFILE_PATH orvaned.pid ENGINE_NAME orvrel-engine
                     OUTPUT_DIRECTORY "${orvrel_bin}" STATIC)
# A musl build makes the launchers alone, for the tests of a glibc build.
if(ORVANED_MUSL)
  return()
endif()

add_executable(orvrel-engine "${CMAKE_CURRENT_LIST_DIR}/rel_engine.cpp"
                             "${PROJECT_SOURCE_DIR}/tests/support/fd_list.cpp")
target_compile_options(orvrel-engine PRIVATE -fno-exceptions -fno-rtti)
set_target_properties(orvrel-engine PROPERTIES LINKER_LANGUAGE C RUNTIME_OUTPUT_DIRECTORY "${orvrel_engine_bin}")
target_include_directories(orvrel-engine PRIVATE "${PROJECT_SOURCE_DIR}/tests")
if(NOT ORVANED_SANITIZE)
  target_link_options(orvrel-engine PRIVATE -static)
endif()

# Starts pspawn children after using every library facility that keeps a
# descriptor, so the children show what they inherit.
add_executable(orvrel-fd-driver "${CMAKE_CURRENT_LIST_DIR}/fd_driver.cpp")
target_link_libraries(orvrel-fd-driver PRIVATE orvane_support)

set(orvrel_helpers orvrel-engine orvrel-launcher orvrel-launcher-static orvrel-fd-driver)
# With ORVANED_MUSL_TREE the tests run that tree's launchers of these names.
orvaned_tested_launcher(orvrel-launcher orvrel_launcher orvrel_launcher_linked_static)
orvaned_tested_launcher(orvrel-launcher-static orvrel_launcher_static)
foreach(test fault_injection_test fault_regression_test load_test memory_test security_test)
  if(NOT TARGET ${test})
    continue()
  endif()
  add_dependencies(${test} ${orvrel_helpers})
  target_compile_definitions(${test} PRIVATE
    ORVREL_LAUNCHER="${orvrel_launcher}"
    # valgrind cannot replace the allocator of a statically linked C library
    ORVREL_LAUNCHER_LINKED_STATIC=${orvrel_launcher_linked_static}
    ORVREL_LAUNCHER_STATIC="${orvrel_launcher_static}"
    ORVREL_ENGINE="$<TARGET_FILE:orvrel-engine>"
    ORVREL_ENGINE_DIR="${orvrel_engine_bin}"
    ORVREL_FD_DRIVER="$<TARGET_FILE:orvrel-fd-driver>"
    ORVREL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ORVREL_SANITIZED=$<BOOL:${ORVANED_SANITIZE}>)
endforeach()

# The library's test programs under valgrind memcheck: each program once in
# CI; "memcheck.sh <build dir> full" runs every case on its own, by hand.
# Sanitized programs cannot run under valgrind.
if(NOT ORVANED_SANITIZE)
  add_test(NAME memcheck_library_tests
           COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/memcheck.sh" "${CMAKE_BINARY_DIR}" ci 4)
  set_tests_properties(memcheck_library_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()

# Nothing a run of these programs makes below TMPDIR may outlive it.
if(TARGET fault_injection_test AND TARGET fault_regression_test AND TARGET security_test)
  add_test(NAME reliability_leaves_no_temporary_files
           COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/leftovers_check.sh"
                   $<TARGET_FILE:fault_injection_test> $<TARGET_FILE:fault_regression_test>
                   $<TARGET_FILE:security_test>)
  set_tests_properties(reliability_leaves_no_temporary_files PROPERTIES TIMEOUT 600)
endif()

# Most programs here drive launchers: the test command runs those once more
# against a static build (ctest -L launcher, see tools/test).
set_property(DIRECTORY APPEND PROPERTY LABELS launcher)
