# Builds a small project that uses os2_add_resources(), then edits the files the script includes
# and names, and checks that each edit, and only an edit, runs os2rc again.
# Arguments: OS2RC, RESOURCES_CMAKE, WORK_DIR, GENERATOR.
foreach(required OS2RC RESOURCES_CMAKE WORK_DIR GENERATOR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "depfile_rebuild.cmake needs -D${required}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(src "${WORK_DIR}/src")
set(bin "${WORK_DIR}/build")

file(WRITE "${src}/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(rebuild C)
add_executable(os2rc IMPORTED)
set_target_properties(os2rc PROPERTIES IMPORTED_LOCATION \"${OS2RC}\")
include(\"${RESOURCES_CMAKE}\")
add_library(module STATIC dummy.c)
os2_add_resources(module app.rc INCLUDE_DIRS include)
")
file(WRITE "${src}/dummy.c" "int dummy;\n")
file(WRITE "${src}/include/ids.h" "#define ID_APP 10\n")
file(WRITE "${src}/app.rc" "#include \"ids.h\"\nPOINTER ID_APP art/app.ico\n")
file(WRITE "${src}/art/app.ico" "CI-first-version-of-the-icon\n")
set(generated "${bin}/os2rc/module/app.rc.c")

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}\n${out}")
  endif()
endfunction()

# Fails unless the generated table holds `pattern`.
function(expect_table pattern what)
  file(READ "${generated}" table)
  if(NOT table MATCHES "${pattern}")
    message(FATAL_ERROR "after ${what}, the table does not match '${pattern}':\n${table}")
  endif()
endfunction()

function(build)
  run(${CMAKE_COMMAND} --build "${bin}")
endfunction()

# File times must move on between edits for any build tool to see them.
function(edit file content)
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
  file(WRITE "${file}" "${content}")
endfunction()

run(${CMAKE_COMMAND} -S "${src}" -B "${bin}" -G "${GENERATOR}")
build()
expect_table("{1UL, 10UL, 29UL, os2_resource_1_10}" "the first build")

file(TIMESTAMP "${generated}" before "%s")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
build()
file(TIMESTAMP "${generated}" after "%s")
if(NOT before STREQUAL after)
  message(FATAL_ERROR "a build without edits ran os2rc again")
endif()

edit("${src}/include/ids.h" "#define ID_APP 11\n")
build()
expect_table("{1UL, 11UL, 29UL, os2_resource_1_11}" "editing the included header")

edit("${src}/art/app.ico" "CI-second-version-of-the-icon\n")
build()
expect_table("{1UL, 11UL, 30UL, os2_resource_1_11}" "editing the named icon")

edit("${src}/app.rc" "#include \"ids.h\"\nPOINTER ID_APP art/app.ico\nRCDATA 1 BEGIN 1 END\n")
build()
expect_table("{9UL, 1UL, 2UL, os2_resource_9_1}" "editing the script")

message(STATUS "os2_add_resources rebuilds on every edit with ${GENERATOR}")
