# Launcher variants and the test engine for the launcher's tests.
#
# Each variant keeps its pid file in the directory it is started in, so every
# test runs its launcher in a directory of its own and tests run in parallel.
# The test engine lives in a directory of its own that tests put first on PATH.
set(orvtest_launcher_bin "${CMAKE_CURRENT_BINARY_DIR}/bin")

add_executable(orvtest-engine "${CMAKE_CURRENT_SOURCE_DIR}/test_engine.cpp")
set_target_properties(orvtest-engine PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/engine-bin")
target_include_directories(orvtest-engine PRIVATE "${PROJECT_SOURCE_DIR}/tests")
# The engine observes what it was given; a sanitizer runtime would install
# signal handlers of its own and spoil the report.
if(ORVANED_SANITIZE)
  target_compile_options(orvtest-engine PRIVATE -fno-sanitize=all)
  target_link_options(orvtest-engine PRIVATE -fno-sanitize=all)
endif()

orvaned_add_launcher(orvaned-test PIDFILE_PATH orvaned.pid ENGINE_NAME orvtest-engine
                     OUTPUT_DIRECTORY "${orvtest_launcher_bin}")
orvaned_add_launcher(orvaned-test-nopid PIDFILE_PATH "" ENGINE_NAME orvtest-engine
                     OUTPUT_DIRECTORY "${orvtest_launcher_bin}")
# With the sample engine, for the runs under real service tools.
orvaned_add_launcher(orvaned-test-sample PIDFILE_PATH orvaned.pid ENGINE_NAME orvane
                     OUTPUT_DIRECTORY "${orvtest_launcher_bin}")

foreach(test entry_test supervise_test service_tools_test pidfile_guard_test)
  if(NOT TARGET ${test})
    continue()
  endif()
  add_dependencies(${test} orvaned orvane orvtest-engine orvaned-test orvaned-test-nopid orvaned-test-sample)
  target_compile_definitions(${test} PRIVATE
    ORVTEST_LAUNCHER="$<TARGET_FILE:orvaned>"
    ORVTEST_LAUNCHER_TEST="$<TARGET_FILE:orvaned-test>"
    ORVTEST_LAUNCHER_NOPID="$<TARGET_FILE:orvaned-test-nopid>"
    ORVTEST_LAUNCHER_SAMPLE="$<TARGET_FILE:orvaned-test-sample>"
    ORVTEST_ENGINE="$<TARGET_FILE:orvtest-engine>"
    ORVTEST_ENGINE_DIR="$<TARGET_FILE_DIR:orvtest-engine>"
    ORVTEST_SAMPLE_ENGINE_DIR="$<TARGET_FILE_DIR:orvane>"
    ORVTEST_SANITIZED=$<BOOL:${ORVANED_SANITIZE}>)
endforeach()

# The syslog identity is a function of the argument vector, tested in-process.
if(TARGET entry_test)
  target_sources(entry_test PRIVATE "${PROJECT_SOURCE_DIR}/launcher/identity.cpp")
  target_include_directories(entry_test PRIVATE "${PROJECT_SOURCE_DIR}/launcher")
endif()
