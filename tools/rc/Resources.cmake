# os2_add_resources(<target> <script.rc> [INCLUDE_DIRS dir...] [DEFINES NAME=VALUE...]
#                   [DEPENDS file-or-target...])
#
# Compiles the OS/2 resource script with os2rc at build time and adds the generated C source,
# which defines the module's os2_resource_table, to <target>. Relative paths are taken from the
# calling folder. os2rc writes a depfile, so editing the script, a file it includes or a file a
# statement names rebuilds it. DEPENDS names files (or targets) that must exist before os2rc
# runs: a resource file generated during the build, or the target that generates it.
# One call per module: a module has exactly one resource table.
include_guard(GLOBAL)

function(os2_add_resources target script)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "INCLUDE_DIRS;DEFINES;DEPENDS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "os2_add_resources(${target}): unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "os2_add_resources: '${target}' is not a target")
  endif()
  get_target_property(earlier ${target} OS2_RESOURCE_SCRIPT)
  if(earlier)
    message(FATAL_ERROR "os2_add_resources(${target}): the module already has its resources from "
      "${earlier}; put every resource of a module into one script (RCINCLUDE or #include help)")
  endif()

  get_filename_component(script_path "${script}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(script_name "${script}" NAME_WE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/os2rc/${target}/${script_name}.rc.c")
  set(depfile "${output}.d")

  set(flags)
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    get_filename_component(dir_path "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND flags "-I${dir_path}")
  endforeach()
  foreach(define IN LISTS ARG_DEFINES)
    list(APPEND flags "-D${define}")
  endforeach()

  # Makefile generators do not create the folders of custom command outputs.
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/os2rc/${target}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND os2rc "${script_path}" -o "${output}" --depfile "${depfile}" ${flags}
    MAIN_DEPENDENCY "${script_path}"
    DEPENDS os2rc ${ARG_DEPENDS}
    DEPFILE "${depfile}"
    COMMENT "Compiling OS/2 resources ${script_name}.rc for ${target}"
    VERBATIM COMMAND_EXPAND_LISTS)
  target_sources(${target} PRIVATE "${output}")
  set_target_properties(${target} PROPERTIES OS2_RESOURCE_SCRIPT "${script_path}")
endfunction()
