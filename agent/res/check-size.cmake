# cmake -DFILE=<path> -DSIZE=<bytes> -P check-size.cmake: fails unless the file has that size.
if(NOT EXISTS "${FILE}")
  message(FATAL_ERROR "${FILE} does not exist")
endif()
file(SIZE "${FILE}" actual)
if(NOT actual EQUAL SIZE)
  message(FATAL_ERROR "${FILE} is ${actual} bytes, not ${SIZE}")
endif()
message(STATUS "${FILE}: ${actual} bytes")
