# Install rules, service integration and the Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(ORVANED_INSTALL_ENGINE "Install the sample engine orvane as well" OFF)

# orvaned_service_files(<dir> DAEMON <path> PIDFILE <path>): the systemd units
# and the init script for one launcher, written into <dir>.
function(orvaned_service_files dir)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DAEMON;PIDFILE" "")
  set(SERVICE_DAEMON "${ARG_DAEMON}")
  set(SERVICE_PIDFILE "${ARG_PIDFILE}")
  set(LAUNCHER_DAEMON_NAME "${ORVANED_DAEMON_NAME}")
  set(src "${PROJECT_SOURCE_DIR}/packaging")
  configure_file("${src}/orvaned.service.in" "${dir}/${ORVANED_DAEMON_NAME}.service" @ONLY)
  configure_file("${src}/orvaned.init.in" "${dir}/${ORVANED_DAEMON_NAME}.init" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  # Type=forking needs the pid file; without one only watchdog mode fits.
  if(NOT ARG_PIDFILE STREQUAL "")
    configure_file("${src}/orvaned-handover.service.in"
                   "${dir}/${ORVANED_DAEMON_NAME}-handover.service" @ONLY)
  endif()
endfunction()

set(service_dir "${PROJECT_BINARY_DIR}/packaging")
orvaned_service_files("${service_dir}"
  DAEMON "${CMAKE_INSTALL_FULL_SBINDIR}/orvaned" PIDFILE "${ORVANED_PIDFILE_PATH}")

install(TARGETS orvaned RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
if(ORVANED_INSTALL_ENGINE)
  install(TARGETS orvane RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(TARGETS orvane_support EXPORT orvane-supportTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
foreach(dir process log files)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/lib/${dir}"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvane-support"
          FILES_MATCHING PATTERN "*.h" PATTERN "*_internal.h" EXCLUDE)
endforeach()

set(config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/orvane-support")
install(EXPORT orvane-supportTargets NAMESPACE orvane:: DESTINATION "${config_dir}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/packaging/orvane-supportConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/orvane-supportConfig.cmake" INSTALL_DESTINATION "${config_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/orvane-supportConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/orvane-supportConfig.cmake"
              "${PROJECT_BINARY_DIR}/orvane-supportConfigVersion.cmake"
        DESTINATION "${config_dir}")
# Relocatable: the prefix is found from where the file lies.
file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
     "${CMAKE_INSTALL_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/orvane-support.pc.in"
               "${PROJECT_BINARY_DIR}/orvane-support.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/orvane-support.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(FILES "${service_dir}/${ORVANED_DAEMON_NAME}.service"
        DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
if(NOT ORVANED_PIDFILE_PATH STREQUAL "")
  install(FILES "${service_dir}/${ORVANED_DAEMON_NAME}-handover.service"
          DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
install(PROGRAMS "${service_dir}/${ORVANED_DAEMON_NAME}.init"
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" RENAME "${ORVANED_DAEMON_NAME}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/orvaned.8" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvaned)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "orvaned developers <orvaned@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher daemon of the orvane print engine, with its support library")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
