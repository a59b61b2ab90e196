# SPDX-License-Identifier: MIT
# The scanner tests once more against the scanners built for a C library
# whose stream buffer cannot be seen: every character through
# getc_unlocked, as on a C library the library has no branch for.
if(TARGET scan_test)
  add_executable(scan_generic_test "${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp"
                                   "${PROJECT_SOURCE_DIR}/lib/files/scan.cpp")
  target_compile_definitions(scan_generic_test PRIVATE ORVANE_STREAM_GENERIC)
  target_link_libraries(scan_generic_test PRIVATE orvane_support orvane_test_support
                                                  GTest::gtest_main)
  gtest_discover_tests(scan_generic_test TEST_PREFIX "generic_path." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endif()
