# The lock tests act on the file from a second thread while pidfile_ctl waits.
find_package(Threads REQUIRED)
target_link_libraries(pidfile_test PRIVATE Threads::Threads)
