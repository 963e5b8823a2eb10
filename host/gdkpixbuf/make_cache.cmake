# Writes a gdk-pixbuf loaders cache naming the system's loaders and the given modules.
#   cmake -DQUERY=... -DSYSTEM=<module dir> -DMODULES=<a|b> -DOUTPUT=<cache> -P make_cache.cmake
string(REPLACE "|" ";" MODULES "${MODULES}")
file(GLOB system_modules ${SYSTEM}/*.so)
execute_process(COMMAND ${QUERY} ${system_modules} ${MODULES}
                OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gdk-pixbuf-query-loaders failed: ${status}")
endif()
foreach(module ${MODULES})
  file(STRINGS ${OUTPUT}.new listed REGEX "^\"${module}\"")
  if(NOT listed)
    message(FATAL_ERROR "gdk-pixbuf-query-loaders could not load ${module}")
  endif()
endforeach()
file(RENAME ${OUTPUT}.new ${OUTPUT})
