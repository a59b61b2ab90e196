# SPDX-License-Identifier: MIT
# orvaned_add_launcher(<target> [DAEMON_NAME n] [ENGINE_NAME n] [PIDFILE_PATH p]
#                      [OUTPUT_DIRECTORY d] [STATIC])
#
# Builds one launcher with its own build-time settings; settings not given
# come from the ORVANED_* cache variables. An empty PIDFILE_PATH turns every
# pid-file step off. Tests use this for variants, e.g.
#   orvaned_add_launcher(orvaned_relpid PIDFILE_PATH orvaned.pid)
#
# STATIC links this launcher as a static PIE: no shared library and no
# dynamic loader, so its first system call is the program's own.
# ORVANED_STATIC=ON sets it for every launcher. Sanitizer runtimes cannot be
# linked statically, so in a sanitizer build STATIC links dynamically (and
# the top-level configure refuses ORVANED_STATIC there). In a musl build
# (cmake/musl.cmake) every launcher is static, linked -static. The target
# property ORVANED_LINKED_STATIC says which way a launcher was linked, and
# ORVANED_DAEMON_NAME, ORVANED_ENGINE_NAME and ORVANED_PIDFILE_PATH hold its
# settings.
function(orvaned_add_launcher target)
  # Parsed by hand: cmake_parse_arguments drops an empty value (before
  # CMake 3.31), and an empty PIDFILE_PATH must stay empty.
  set(keywords DAEMON_NAME ENGINE_NAME PIDFILE_PATH OUTPUT_DIRECTORY)
  foreach(setting DAEMON_NAME ENGINE_NAME PIDFILE_PATH)
    set(LAUNCHER_${setting} "${ORVANED_${setting}}")
  endforeach()
  set(output_directory "")
  set(static ${ORVANED_STATIC})
  math(EXPR last "${ARGC} - 1")
  set(i 1)
  while(i LESS ARGC)
    set(keyword "${ARGV${i}}")
    if(keyword STREQUAL "STATIC")
      set(static ON)
      math(EXPR i "${i} + 1")
      continue()
    endif()
    if(NOT keyword IN_LIST keywords OR i EQUAL last)
      message(FATAL_ERROR "orvaned_add_launcher(${target}): bad argument '${keyword}'")
    endif()
    math(EXPR i "${i} + 1")
    if(keyword STREQUAL "OUTPUT_DIRECTORY")
      set(output_directory "${ARGV${i}}")
    else()
      set(LAUNCHER_${keyword} "${ARGV${i}}")
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  if(ORVANED_MUSL)
    set(static ON)
  endif()
  if(ORVANED_SANITIZE)
    set(static OFF)
  endif()
  set(config_dir "${CMAKE_BINARY_DIR}/launcher-config/${target}")
  configure_file("${PROJECT_SOURCE_DIR}/launcher/launcher_config.h.in"
                 "${config_dir}/launcher_config.h" @ONLY)
  add_executable(${target}
    "${PROJECT_SOURCE_DIR}/launcher/main.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/supervise.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/descriptors.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/engine_lookup.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/fatal.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/identity.cpp")
  target_include_directories(${target} PRIVATE "${config_dir}" "${PROJECT_SOURCE_DIR}/launcher")
  target_link_libraries(${target} PRIVATE orvane_support)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  # Linked by the C driver: the launcher needs the C library alone, and any
  # reference to the C++ runtime fails the link instead of slipping in.
  # CMake still appends the C++ runtime libraries of the C++ objects; as
  # needed, they drop out again. Symbols are bound at load time: the
  # launcher calls most of what it imports anyway, and lazy binding would
  # only spread the same work over its first calls.
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE LINKER:--as-needed LINKER:-z,now)
  if(static AND ORVANED_MUSL)
    # musl-gcc's specs turn -static-pie into a dynamic PIE that needs musl's
    # loader; -static gives a program with neither loader nor library.
    # There is no C++ runtime to link by mistake.
    target_link_options(${target} PRIVATE -static)
  elseif(static)
    # A static link takes the C++ runtime's archive members that anything
    # refers to, so there the launcher's test checks its symbols instead.
    # -static-pie wants position-independent objects throughout; the
    # support library is built that way already.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -static-pie)
  endif()
  set_target_properties(${target} PROPERTIES ORVANED_LINKED_STATIC ${static}
    ORVANED_DAEMON_NAME "${LAUNCHER_DAEMON_NAME}" ORVANED_ENGINE_NAME "${LAUNCHER_ENGINE_NAME}"
    ORVANED_PIDFILE_PATH "${LAUNCHER_PIDFILE_PATH}")
  set_property(GLOBAL APPEND PROPERTY ORVANED_LAUNCHERS ${target})
  if(TARGET orvaned_musl_tree)
    add_dependencies(${target} orvaned_musl_tree)
  endif()
  if(output_directory)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${output_directory}")
  endif()
endfunction()

# The launchers of a musl tree under the tests of a glibc tree.
#
# A musl build writes the launchers it made, with their settings, to
# orvaned-launchers.cmake in its build directory. A glibc build configured
# with ORVANED_MUSL_TREE naming such a directory (relative to the source
# tree, or absolute) configures it when it is not yet (with this tree's
# build type), builds it before any of its own launchers, and hands the
# launcher-driving tests the musl launchers through orvaned_tested_launcher.
# The GoogleTest programs stay glibc programs.
set(ORVANED_MUSL_TREE "" CACHE PATH
    "A musl build directory whose launchers the launcher-driving tests run (configured and built by this build)")
if(ORVANED_MUSL)
  if(ORVANED_MUSL_TREE)
    message(FATAL_ERROR "ORVANED_MUSL_TREE names the musl tree of a glibc build; this build is the musl one")
  endif()
  function(orvaned_write_launcher_list)
    get_property(launchers GLOBAL PROPERTY ORVANED_LAUNCHERS)
    get_property(programs GLOBAL PROPERTY ORVANED_MUSL_PROGRAMS)
    string(CONCAT content "# Generated by cmake/launcher.cmake: the launchers of this musl build, their\n"
                          "# settings, and the other programs that a glibc build runs from it.\n"
                          "set(orvaned_musl_launchers [==[${launchers}]==])\n")
    foreach(program ${programs})
      string(APPEND content "set(\"orvaned_musl_program_${program}\" \"$<TARGET_FILE:${program}>\")\n")
    endforeach()
    foreach(launcher ${launchers})
      string(APPEND content "set(\"orvaned_musl_${launcher}\" \"$<TARGET_FILE:${launcher}>\")\n")
      foreach(setting DAEMON_NAME ENGINE_NAME PIDFILE_PATH)
        get_target_property(value ${launcher} ORVANED_${setting})
        string(APPEND content "set(\"orvaned_musl_${launcher}_${setting}\" [==[${value}]==])\n")
      endforeach()
    endforeach()
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/orvaned-launchers.cmake" CONTENT "${content}")
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL orvaned_write_launcher_list)
elseif(ORVANED_MUSL_TREE)
  if(ORVANED_SANITIZE)
    message(FATAL_ERROR "ORVANED_MUSL_TREE cannot be combined with ORVANED_SANITIZE=ON: "
                        "the tests of a sanitizer build expect sanitized launchers.")
  endif()
  get_filename_component(orvaned_musl_dir "${ORVANED_MUSL_TREE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  set(orvaned_musl_configure "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}" -B "${orvaned_musl_dir}"
      "-DORVANED_WERROR=${ORVANED_WERROR}")
  if(NOT EXISTS "${orvaned_musl_dir}/CMakeCache.txt")
    list(APPEND orvaned_musl_configure -G "${CMAKE_GENERATOR}"
         "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/musl.cmake"
         "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}")
  endif()
  message(STATUS "Configuring the musl tree ${orvaned_musl_dir}")
  execute_process(COMMAND ${orvaned_musl_configure} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ORVANED_MUSL_TREE: the configure of ${orvaned_musl_dir} failed:\n${output}")
  endif()
  if(NOT EXISTS "${orvaned_musl_dir}/orvaned-launchers.cmake")
    message(FATAL_ERROR "ORVANED_MUSL_TREE: ${orvaned_musl_dir} is no musl build "
                        "(configured with -DCMAKE_TOOLCHAIN_FILE=cmake/musl.cmake)")
  endif()
  include("${orvaned_musl_dir}/orvaned-launchers.cmake")
  # Under make the musl tree's make shares this build's job slots, as
  # ExternalProject's does; "$(MAKE)" must reach the makefile unquoted. A
  # make given several targets builds their common dependencies once per
  # target, side by side: the lock keeps those builds of the tree apart.
  load_cache("${orvaned_musl_dir}" READ_WITH_PREFIX orvaned_musl_ CMAKE_GENERATOR)
  if(CMAKE_GENERATOR STREQUAL "Unix Makefiles" AND orvaned_musl_CMAKE_GENERATOR STREQUAL "Unix Makefiles")
    set(orvaned_musl_build $(MAKE) -C "${orvaned_musl_dir}")
  else()
    set(orvaned_musl_build "${CMAKE_COMMAND}" --build "${orvaned_musl_dir}")
  endif()
  find_program(ORVANED_FLOCK flock)
  if(ORVANED_FLOCK)
    list(PREPEND orvaned_musl_build "${ORVANED_FLOCK}" "${orvaned_musl_dir}/orvaned-build.lock")
  endif()
  add_custom_target(orvaned_musl_tree ALL COMMAND ${orvaned_musl_build}
                    COMMENT "Building the musl tree ${orvaned_musl_dir}")
  message(STATUS "The launcher-driving tests run the launchers of the musl tree ${orvaned_musl_dir}")
endif()

# orvaned_tested_launcher(<launcher> <file-var> [<static-var>])
#
# The program file that tests run as <launcher>, a target of
# orvaned_add_launcher, and whether it is static (1, or a generator
# expression). With ORVANED_MUSL_TREE it is the musl tree's launcher of that
# name, whose settings must be the ones this tree gives <launcher>; that is
# checked at the end of the configure, when every launcher is defined.
function(orvaned_tested_launcher launcher file_var)
  if(NOT ORVANED_MUSL_TREE OR ORVANED_MUSL)
    set(${file_var} "$<TARGET_FILE:${launcher}>" PARENT_SCOPE)
    if(ARGC GREATER 2)
      set(${ARGV2} "$<BOOL:$<TARGET_PROPERTY:${launcher},ORVANED_LINKED_STATIC>>" PARENT_SCOPE)
    endif()
    return()
  endif()
  if(NOT DEFINED "orvaned_musl_${launcher}")
    message(FATAL_ERROR "the musl tree ${orvaned_musl_dir} builds no launcher ${launcher}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANED_TESTED_MUSL_LAUNCHERS ${launcher})
  set(${file_var} "${orvaned_musl_${launcher}}" PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} 1 PARENT_SCOPE)
  endif()
endfunction()

if(ORVANED_MUSL_TREE AND NOT ORVANED_MUSL)
  function(orvaned_check_tested_launchers)
    get_property(launchers GLOBAL PROPERTY ORVANED_TESTED_MUSL_LAUNCHERS)
    list(REMOVE_DUPLICATES launchers)
    foreach(launcher ${launchers})
      foreach(setting DAEMON_NAME ENGINE_NAME PIDFILE_PATH)
        get_target_property(value ${launcher} ORVANED_${setting})
        if(NOT value STREQUAL "${orvaned_musl_${launcher}_${setting}}")
          message(FATAL_ERROR "the musl tree's ${launcher} has the ${setting} "
                              "\"${orvaned_musl_${launcher}_${setting}}\", this tree's \"${value}\"")
        endif()
      endforeach()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL orvaned_check_tested_launchers)
endif()
