# Sample icons for the demo desktop, each with a 32x32 16-colour form for any display and a
# 40x40 256-colour form for 1024x768. They land in ${OS2_DEMO_ICON_DIR} as SUN.ICO, MOON.ICO, ...
if(NOT DEFINED OS2_DEMO_ICON_DIR)
  set(OS2_DEMO_ICON_DIR ${CMAKE_BINARY_DIR}/demo/icons)
endif()
set(OS2_DEMO_ICONS)
foreach(name sun moon star cloud tree house disk book)
  string(TOUPPER ${name} upper)
  os2_make_icon(OUTPUT ${OS2_DEMO_ICON_DIR}/${upper}.ICO TARGET demo_icon_${name} FORMS
    ${CMAKE_CURRENT_LIST_DIR}/icons/${name}-32.txt:32x32x4
    ${CMAKE_CURRENT_LIST_DIR}/icons/${name}-40.txt:40x40x8@1024x768)
  list(APPEND OS2_DEMO_ICONS ${OS2_DEMO_ICON_DIR}/${upper}.ICO)
endforeach()
add_custom_target(demo_icons DEPENDS ${OS2_DEMO_ICONS})
