# The program's icon, pointer resource 10: five device forms built from the text pictures here.
# Include after tools/icontool (os2_make_icon); the result is ${VASKELOR_ICON}.
set(VASKELOR_ICON ${CMAKE_CURRENT_BINARY_DIR}/vaskelor.ico)
os2_make_icon(OUTPUT ${VASKELOR_ICON} TARGET vaskelor_icon FORMS
  ${CMAKE_CURRENT_LIST_DIR}/vaskelor-32-16.txt:32x32x4
  ${CMAKE_CURRENT_LIST_DIR}/vaskelor-16-bw.txt:16x16x1
  ${CMAKE_CURRENT_LIST_DIR}/vaskelor-20-bw.txt:20x20x1
  ${CMAKE_CURRENT_LIST_DIR}/vaskelor-32-bw.txt:32x32x1
  ${CMAKE_CURRENT_LIST_DIR}/vaskelor-40-256.txt:40x40x8@1024x768)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_test(NAME vaskelor_icon_forms COMMAND os2icon show ${VASKELOR_ICON})
  set_tests_properties(vaskelor_icon_forms PROPERTIES PASS_REGULAR_EXPRESSION
    "bitmap array, 5 forms.*\n.* 0  CI    32x32    4 bpp  display any .*\n.* 1  CI    16x16    1 bpp  display any .*\n.* 2  CI    20x20    1 bpp  display any .*\n.* 3  CI    32x32    1 bpp  display any .*\n\\*  4  CI    40x40    8 bpp  display 1024x768 .*hotspot 20,19")
endif()
