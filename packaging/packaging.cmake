# SPDX-License-Identifier: MIT
# Install rules, service integration, the manual page and the Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(ORVANED_INSTALL_ENGINE "Install the sample engine orvane as well" OFF)

# Where the init script looks for its settings once installed, and where
# the units' optional hardening drop-in lies.
set(ORVANED_DEFAULTS_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/${ORVANED_DAEMON_NAME}")
set(ORVANED_HARDENING_FILE "${CMAKE_INSTALL_FULL_DATADIR}/${ORVANED_DAEMON_NAME}/hardening.conf")

# orvaned_service_files(<dir> DAEMON <path> PIDFILE <path> [DEFAULTS <path>]):
# the systemd units, the init script and its defaults file for one launcher,
# written into <dir>. DEFAULTS is where the init script reads its settings.
function(orvaned_service_files dir)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DAEMON;PIDFILE;DEFAULTS" "")
  if(NOT DEFINED ARG_DEFAULTS)
    set(ARG_DEFAULTS "${ORVANED_DEFAULTS_FILE}")
  endif()
  set(SERVICE_DAEMON "${ARG_DAEMON}")
  set(SERVICE_PIDFILE "${ARG_PIDFILE}")
  set(SERVICE_DEFAULTS "${ARG_DEFAULTS}")
  set(LAUNCHER_DAEMON_NAME "${ORVANED_DAEMON_NAME}")
  set(LAUNCHER_ENGINE_NAME "${ORVANED_ENGINE_NAME}")
  set(HARDENING_DROP_IN "${ORVANED_HARDENING_FILE}")
  set(src "${PROJECT_SOURCE_DIR}/packaging")
  # Type=forking needs the pid file; without one only watchdog mode fits,
  # and there is no handover unit to exclude.
  if(ARG_PIDFILE STREQUAL "")
    set(SERVICE_CONFLICTS "")
  else()
    set(SERVICE_CONFLICTS "# Both units use the one pid file.\nConflicts=${ORVANED_DAEMON_NAME}-handover.service")
    configure_file("${src}/orvaned-handover.service.in"
                   "${dir}/${ORVANED_DAEMON_NAME}-handover.service" @ONLY)
  endif()
  configure_file("${src}/orvaned.service.in" "${dir}/${ORVANED_DAEMON_NAME}.service" @ONLY)
  configure_file("${src}/orvaned.init.in" "${dir}/${ORVANED_DAEMON_NAME}.init" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  configure_file("${src}/orvaned.default.in" "${dir}/${ORVANED_DAEMON_NAME}.default" @ONLY)
endfunction()

set(service_dir "${PROJECT_BINARY_DIR}/packaging")
orvaned_service_files("${service_dir}"
  DAEMON "${CMAKE_INSTALL_FULL_SBINDIR}/orvaned" PIDFILE "${ORVANED_PIDFILE_PATH}")

# The manual page tells the settings of this build.
if(ORVANED_PIDFILE_PATH STREQUAL "")
  set(MAN_PIDFILE_ITEM ".It Em none\nThis build keeps no pid file: its path was set empty, which turns\nevery pid-file step off.")
else()
  set(MAN_PIDFILE_ITEM ".It Pa ${ORVANED_PIDFILE_PATH}\nThe pid file, chosen when\n.Nm\nis built.")
endif()
configure_file("${PROJECT_SOURCE_DIR}/docs/orvaned.8.in" "${PROJECT_BINARY_DIR}/docs/orvaned.8" @ONLY)

# Three parts, packaged apart as Debian splits them: the launcher and its
# service files; the shared library; what builds against the library.
install(TARGETS orvaned RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT launcher)
if(ORVANED_INSTALL_ENGINE)
  install(TARGETS orvane RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT launcher)
endif()

# Both forms of the library, exported together. A shared library needs no
# execute bit to be loaded.
install(TARGETS orvane_support_shared orvane_support_static EXPORT orvane-supportTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library
                NAMELINK_COMPONENT development
                PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# <prefix>/include/orvane-support holds the facility folders: a program
# includes <orvane-support/files/pidfile.h>, or <files/pidfile.h> with the
# inner folder on its path. The target and the pkg-config flags add both.
foreach(dir process log files)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/lib/${dir}"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvane-support" COMPONENT development
          FILES_MATCHING PATTERN "*.h" PATTERN "*_internal.h" EXCLUDE)
endforeach()

set(config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/orvane-support")
install(EXPORT orvane-supportTargets NAMESPACE orvane:: DESTINATION "${config_dir}"
        COMPONENT development)
configure_package_config_file("${PROJECT_SOURCE_DIR}/packaging/orvane-supportConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/orvane-supportConfig.cmake" INSTALL_DESTINATION "${config_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/orvane-supportConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/orvane-supportConfig.cmake"
              "${PROJECT_BINARY_DIR}/orvane-supportConfigVersion.cmake"
        DESTINATION "${config_dir}" COMPONENT development)
# Relocatable: the prefix is found from where the file lies.
file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
     "${CMAKE_INSTALL_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/orvane-support.pc.in"
               "${PROJECT_BINARY_DIR}/orvane-support.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/orvane-support.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)
install(FILES "${PROJECT_SOURCE_DIR}/docs/library.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        COMPONENT development)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples"
        COMPONENT development)

# Units under the prefix, where systemd looks for /usr and /usr/local; the
# init script and its defaults where init looks (/etc for the prefix /usr).
set(unit_dir "lib/systemd/system")
install(FILES "${service_dir}/${ORVANED_DAEMON_NAME}.service" DESTINATION "${unit_dir}"
        COMPONENT launcher)
if(NOT ORVANED_PIDFILE_PATH STREQUAL "")
  install(FILES "${service_dir}/${ORVANED_DAEMON_NAME}-handover.service" DESTINATION "${unit_dir}"
          COMPONENT launcher)
endif()
install(FILES "${PROJECT_SOURCE_DIR}/packaging/orvaned-hardening.conf"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/${ORVANED_DAEMON_NAME}" RENAME hardening.conf
        COMPONENT launcher)
install(PROGRAMS "${service_dir}/${ORVANED_DAEMON_NAME}.init"
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" RENAME "${ORVANED_DAEMON_NAME}"
        COMPONENT launcher)
install(FILES "${service_dir}/${ORVANED_DAEMON_NAME}.default"
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default" RENAME "${ORVANED_DAEMON_NAME}"
        COMPONENT launcher)
install(FILES "${PROJECT_BINARY_DIR}/docs/orvaned.8" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8"
        COMPONENT launcher)

# The Debian packages hold the dynamic glibc build; a musl tree's static
# launcher goes into container images instead.
if(NOT ORVANED_MUSL)
  include(packaging/debian/debian.cmake)
endif()
