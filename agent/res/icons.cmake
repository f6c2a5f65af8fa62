# The class icon, resource 1000: 32x32 in 16 colours for any display and 40x40 in 256 colours
# for 1024x768, with 1.x headers that make it exactly 3968 bytes. The result is ${ORVINTAL_ICON}.
set(ORVINTAL_ICON ${CMAKE_CURRENT_BINARY_DIR}/orvintal.ico)
os2_make_icon(OUTPUT ${ORVINTAL_ICON} TARGET orvintal_icon FORMS
  ${CMAKE_CURRENT_LIST_DIR}/orvintal-32-16.txt:32x32x4
  ${CMAKE_CURRENT_LIST_DIR}/orvintal-40-256.txt:40x40x8@1024x768)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_test(NAME orvintal_icon_size
    COMMAND ${CMAKE_COMMAND} -DFILE=${ORVINTAL_ICON} -DSIZE=3968
            -P ${CMAKE_CURRENT_LIST_DIR}/check-size.cmake)
  add_test(NAME orvintal_icon_forms COMMAND os2icon show ${ORVINTAL_ICON})
  set_tests_properties(orvintal_icon_forms PROPERTIES PASS_REGULAR_EXPRESSION
    "bitmap array, 2 forms.*\n   0  CI    32x32    4 bpp  display any        hotspot 16,15  os2-1.x\n\\*  1  CI    40x40    8 bpp  display 1024x768   hotspot 20,19  os2-1.x")
endif()
