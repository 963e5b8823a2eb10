# The filter's dynamic symbol table defines the four exports and nothing else.
#   cmake -DNM=nm -DLIBRARY=build/lib/libpcxfilter.so -P tests/check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  # "address type name", or "type name" for absolute symbols: the name is the last word.
  if(line MATCHES "([^ ]+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
set(wanted fltDeletePage fltInfo fltLoad fltSave)
if(NOT names STREQUAL wanted)
  message(FATAL_ERROR "${LIBRARY} defines: ${names}\nwanted exactly: ${wanted}")
endif()
message(STATUS "${LIBRARY} defines exactly ${names}")
