# os2_make_icon(OUTPUT <file.ico> FORMS <form>... [TARGET <name>] [V2] [SINGLE])
#
# Builds an OS/2 icon file at build time with os2icon, so only the editable pictures are kept
# in the source tree. Each form is PICTURE:WxHxD[@DISPLAYWxH][,ptr][,mono][,hot=XxY]; a relative
# PICTURE is taken from the calling directory, a relative OUTPUT lands in its binary directory.
# TARGET names a custom target that builds the icon with "all" (default: derived from OUTPUT).
function(os2_make_icon)
  cmake_parse_arguments(ICON "V2;SINGLE" "OUTPUT;TARGET" "FORMS" ${ARGN})
  if(NOT ICON_OUTPUT OR NOT ICON_FORMS)
    message(FATAL_ERROR "os2_make_icon needs OUTPUT and FORMS")
  endif()
  if(NOT IS_ABSOLUTE "${ICON_OUTPUT}")
    set(ICON_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${ICON_OUTPUT}")
  endif()
  set(args)
  set(pictures)
  foreach(form IN LISTS ICON_FORMS)
    string(FIND "${form}" ":" colon REVERSE)
    if(colon LESS 1)
      message(FATAL_ERROR "os2_make_icon: form '${form}' is not PICTURE:WxHxD...")
    endif()
    string(SUBSTRING "${form}" 0 ${colon} picture)
    string(SUBSTRING "${form}" ${colon} -1 format)
    if(NOT IS_ABSOLUTE "${picture}")
      set(picture "${CMAKE_CURRENT_SOURCE_DIR}/${picture}")
    endif()
    list(APPEND pictures "${picture}")
    list(APPEND args "${picture}${format}")
  endforeach()
  set(flags)
  if(ICON_V2)
    list(APPEND flags --v2)
  endif()
  if(ICON_SINGLE)
    list(APPEND flags --single)
  endif()
  get_filename_component(dir "${ICON_OUTPUT}" DIRECTORY)
  get_filename_component(name "${ICON_OUTPUT}" NAME)
  add_custom_command(
    OUTPUT "${ICON_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND $<TARGET_FILE:os2icon> make ${flags} "${ICON_OUTPUT}" ${args}
    DEPENDS os2icon ${pictures}
    COMMENT "Making icon ${name}"
    VERBATIM)
  if(NOT ICON_TARGET)
    file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}" "${ICON_OUTPUT}")
    string(MAKE_C_IDENTIFIER "icon_${rel}" ICON_TARGET)
  endif()
  add_custom_target(${ICON_TARGET} ALL DEPENDS "${ICON_OUTPUT}")
endfunction()
