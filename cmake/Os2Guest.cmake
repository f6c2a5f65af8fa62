# Helpers for guest (OS/2 ABI, i386) targets.

set(OS2_GTEST_SRC /usr/src/googletest/googletest)

function(os2_guest_flags target)
  target_compile_options(${target} PRIVATE -m32)
  target_link_options(${target} PRIVATE -m32)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
endfunction()

# A guest executable; it lands in the guest bin folder under its OS/2 name (NAME.exe).
function(os2_guest_executable target)
  add_executable(${target} ${ARGN})
  os2_guest_flags(${target})
  target_link_options(${target} PRIVATE -no-pie "-Wl,--export-dynamic-symbol=os2_resource_table")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF SUFFIX ".exe"
    RUNTIME_OUTPUT_DIRECTORY ${OS2_GUEST_BIN} BUILD_RPATH ${OS2_GUEST_BIN})
  target_link_libraries(${target} PRIVATE os2)
endfunction()

# A guest dynamic-link library (NAME.dll), loaded by the system loader.
function(os2_guest_dll target)
  add_library(${target} SHARED ${ARGN})
  os2_guest_flags(${target})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll"
    LIBRARY_OUTPUT_DIRECTORY ${OS2_GUEST_BIN} BUILD_RPATH ${OS2_GUEST_BIN}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# A module's description, as an OS/2 module definition's DESCRIPTION line gives it: kept in the
# module as the exported string os2_module_description, which the system loader reports.
function(os2_module_description target text)
  string(REPLACE "\\" "\\\\" escaped "${text}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_description.c)
  file(GENERATE OUTPUT ${source} CONTENT
    "__attribute__((visibility(\"default\"))) const char os2_module_description[] = \"${escaped}\";\n")
  target_sources(${target} PRIVATE ${source})
endfunction()

# GoogleTest built for i386 once, for guest unit tests.
if(NOT TARGET gtest32)
  add_library(gtest32 STATIC ${OS2_GTEST_SRC}/src/gtest-all.cc ${OS2_GTEST_SRC}/src/gtest_main.cc)
  target_include_directories(gtest32 SYSTEM PUBLIC ${OS2_GTEST_SRC}/include)
  target_include_directories(gtest32 PRIVATE ${OS2_GTEST_SRC})
  target_compile_options(gtest32 PRIVATE -m32 -w)
  target_compile_options(gtest32 INTERFACE -m32)
  target_link_options(gtest32 INTERFACE -m32)
  find_package(Threads REQUIRED)
  target_link_libraries(gtest32 PUBLIC Threads::Threads)
endif()

# A guest unit test (i386, GoogleTest), registered with ctest.
function(os2_guest_test target)
  add_executable(${target} ${ARGN})
  os2_guest_flags(${target})
  target_link_libraries(${target} PRIVATE gtest32)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OS2_GUEST_BIN}
    BUILD_RPATH ${OS2_GUEST_BIN})
  add_test(NAME ${target} COMMAND ${target})
endfunction()
