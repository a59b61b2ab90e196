# orvaned_add_launcher(<target> [DAEMON_NAME n] [ENGINE_NAME n] [PIDFILE_PATH p]
#                      [OUTPUT_DIRECTORY d])
#
# Builds one launcher with its own build-time settings; settings not given
# come from the ORVANED_* cache variables. An empty PIDFILE_PATH turns every
# pid-file step off. Tests use this for variants, e.g.
#   orvaned_add_launcher(orvaned_relpid PIDFILE_PATH orvaned.pid)
function(orvaned_add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DAEMON_NAME;ENGINE_NAME;PIDFILE_PATH;OUTPUT_DIRECTORY" "")
  foreach(setting DAEMON_NAME ENGINE_NAME PIDFILE_PATH)
    if(NOT DEFINED ARG_${setting} AND NOT setting IN_LIST ARG_KEYWORDS_MISSING_VALUES)
      set(ARG_${setting} "${ORVANED_${setting}}")
    endif()
    set(LAUNCHER_${setting} "${ARG_${setting}}")
  endforeach()
  set(config_dir "${CMAKE_BINARY_DIR}/launcher-config/${target}")
  configure_file("${PROJECT_SOURCE_DIR}/launcher/launcher_config.h.in"
                 "${config_dir}/launcher_config.h" @ONLY)
  add_executable(${target}
    "${PROJECT_SOURCE_DIR}/launcher/main.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/supervise.cpp"
    "${PROJECT_SOURCE_DIR}/launcher/identity.cpp")
  target_include_directories(${target} PRIVATE "${config_dir}" "${PROJECT_SOURCE_DIR}/launcher")
  target_link_libraries(${target} PRIVATE orvane_support)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  # Linked by the C driver: the launcher needs the C library alone, and any
  # reference to the C++ runtime fails the link instead of slipping in.
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
  endif()
endfunction()
