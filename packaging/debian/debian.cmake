# SPDX-License-Identifier: MIT
# The Debian packages, split as Debian splits a daemon and its library: the
# launcher with its service files, the shared library by its soname, and
# the development files with both library forms. The target deb assembles
# them from this build's install with dpkg's own tools
# (packaging/debian/build-packages.sh); the build must have the prefix /usr.
set(ORVANED_MAINTAINER "orvaned developers <devel@orvaned.org>" CACHE STRING
    "Maintainer of the Debian packages, as a name and an address in angle brackets")
# The packaging's revision of this version. The package version is
# <project version>-<revision>, and the latest entry of packaging/debian/changelog
# must name it: a new version or revision needs a new entry there.
set(ORVANED_DEBIAN_REVISION 1)
set(DEB_VERSION "${PROJECT_VERSION}-${ORVANED_DEBIAN_REVISION}")
set(DEB_LAUNCHER_PACKAGE orvaned)
# The library's package is named by its soname, which the library target
# sets (OUTPUT_NAME, SOVERSION): libfoo.so.N goes into libfooN.
get_target_property(deb_library_name orvane_support_shared OUTPUT_NAME)
get_target_property(deb_library_soversion orvane_support_shared SOVERSION)
set(DEB_LIBRARY_PACKAGE "lib${deb_library_name}${deb_library_soversion}")
set(DEB_DEVELOPMENT_PACKAGE liborvane-support-dev)

# Watchdog mode is the unit that an install enables; the handover unit is
# there for an administrator to choose instead.
set(DEB_ENABLED_UNIT "${ORVANED_DAEMON_NAME}.service")
set(DEB_QUOTED_UNITS "'${DEB_ENABLED_UNIT}'")
set(DEB_OTHER_UNITS "")
if(NOT ORVANED_PIDFILE_PATH STREQUAL "")
  set(DEB_OTHER_UNITS "'${ORVANED_DAEMON_NAME}-handover.service'")
  string(APPEND DEB_QUOTED_UNITS " ${DEB_OTHER_UNITS}")
endif()

set(deb_src "${PROJECT_SOURCE_DIR}/packaging/debian")
set(deb_dir "${PROJECT_BINARY_DIR}/debian-packages")
foreach(file control copyright)
  configure_file("${deb_src}/${file}.in" "${deb_dir}/debian/${file}" @ONLY)
endforeach()
configure_file("${deb_src}/changelog" "${deb_dir}/debian/changelog" COPYONLY)
foreach(script postinst prerm postrm)
  configure_file("${deb_src}/${script}.in" "${deb_dir}/${DEB_LAUNCHER_PACKAGE}/${script}" @ONLY)
endforeach()
# Each tag that lintian leaves is overridden with its reason, in the package.
foreach(part LAUNCHER LIBRARY DEVELOPMENT)
  string(TOLOWER "${part}" name)
  if(EXISTS "${deb_src}/${name}.lintian-overrides.in")
    configure_file("${deb_src}/${name}.lintian-overrides.in"
                   "${deb_dir}/${DEB_${part}_PACKAGE}/lintian-overrides" @ONLY)
  endif()
endforeach()
# The soname as the linker writes it, known once the generator has the
# target's file names.
configure_file("${deb_src}/packages.conf.in" "${deb_dir}/packages.conf.configured" @ONLY)
file(GENERATE OUTPUT "${deb_dir}/packages.conf" INPUT "${deb_dir}/packages.conf.configured")

add_custom_target(deb
  COMMAND bash "${deb_src}/build-packages.sh" "${PROJECT_BINARY_DIR}" "${PROJECT_BINARY_DIR}"
  WORKING_DIRECTORY "${PROJECT_BINARY_DIR}" USES_TERMINAL VERBATIM
  COMMENT "Building the Debian packages")
add_dependencies(deb orvaned orvane_support_shared orvane_support_static)
if(ORVANED_INSTALL_ENGINE)
  add_dependencies(deb orvane)
endif()
