# SPDX-License-Identifier: MIT
# A launcher whose pid path passes through a directory link, as
# /var/run/orvaned.pid does where /var/run links to /run.
orvaned_add_launcher(orvaned-test-linkdir PIDFILE_PATH linked-run/orvaned.pid ENGINE_NAME orvtest-engine
                     OUTPUT_DIRECTORY "${orvtest_launcher_bin}")
if(TARGET pidfile_guard_test)
  orvaned_tested_launcher(orvaned-test-linkdir launcher_linkdir)
  add_dependencies(pidfile_guard_test orvaned-test-linkdir)
  target_compile_definitions(pidfile_guard_test PRIVATE
    ORVTEST_LAUNCHER_LINKDIR="${launcher_linkdir}")
endif()
