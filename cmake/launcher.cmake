# orvaned_add_launcher(<target> [DAEMON_NAME n] [ENGINE_NAME n] [PIDFILE_PATH p]
#                      [OUTPUT_DIRECTORY d])
#
# Builds one launcher with its own build-time settings; settings not given
# come from the ORVANED_* cache variables. An empty PIDFILE_PATH turns every
# pid-file step off. Tests use this for variants, e.g.
#   orvaned_add_launcher(orvaned_relpid PIDFILE_PATH orvaned.pid)
function(orvaned_add_launcher target)
  # Parsed by hand: cmake_parse_arguments drops an empty value (before
  # CMake 3.31), and an empty PIDFILE_PATH must stay empty.
  set(keywords DAEMON_NAME ENGINE_NAME PIDFILE_PATH OUTPUT_DIRECTORY)
  foreach(setting DAEMON_NAME ENGINE_NAME PIDFILE_PATH)
    set(LAUNCHER_${setting} "${ORVANED_${setting}}")
  endforeach()
  set(output_directory "")
  math(EXPR last "${ARGC} - 1")
  set(i 1)
  while(i LESS ARGC)
    set(keyword "${ARGV${i}}")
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
  set(config_dir "${CMAKE_BINARY_DIR}/launcher-config/${target}")
  configure_file("${PROJECT_SOURCE_DIR}/launcher/launcher_config.h.in"
                 "${config_dir}/launcher_config.h" @ONLY)
  add_executable(${target}
    "${PROJECT_SOURCE_DIR}/launcher/main.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/supervise.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/descriptors.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/fatal.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/identity.cpp")
  target_include_directories(${target} PRIVATE "${config_dir}" "${PROJECT_SOURCE_DIR}/launcher")
  target_link_libraries(${target} PRIVATE orvane_support)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  # Linked by the C driver: the launcher needs the C library alone, and any
  # reference to the C++ runtime fails the link instead of slipping in.
  # CMake still appends the C++ runtime libraries of the C++ objects; as
  # needed, they drop out again.
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE LINKER:--as-needed)
  if(output_directory)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${output_directory}")
  endif()
endfunction()
