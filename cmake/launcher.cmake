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
# the top-level configure refuses ORVANED_STATIC there). The target property
# ORVANED_LINKED_STATIC says which way a launcher was linked.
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
  if(static)
    # A static link takes the C++ runtime's archive members that anything
    # refers to, so there the launcher's test checks its symbols instead.
    # -static-pie wants position-independent objects throughout; the
    # support library is built that way already.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -static-pie)
  endif()
  set_target_properties(${target} PROPERTIES ORVANED_LINKED_STATIC ${static})
  if(output_directory)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${output_directory}")
  endif()
endfunction()
