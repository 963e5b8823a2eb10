# Run by `cmake --install`: the MIME database and gdk-pixbuf's loaders cache updated to
# include what was just installed, unless the install is staged (DESTDIR) or not the system's.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "DESTDIR is set: not updating the MIME database or the gdk-pixbuf loaders "
                 "cache; run update-mime-database and gdk-pixbuf-query-loaders --update-cache "
                 "once the files are in place")
  return()
endif()
find_program(PCX_UPDATE_MIME update-mime-database)
if(PCX_UPDATE_MIME)
  execute_process(COMMAND ${PCX_UPDATE_MIME} ${PCX_MIME_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(WARNING "update-mime-database ${PCX_MIME_DIR} failed")
  endif()
else()
  message(STATUS "update-mime-database not found: the DCX type is known after the next update")
endif()
if(PCX_PIXBUF_SYSTEM)
  execute_process(COMMAND ${GDKPIXBUF_QUERY_LOADERS} --update-cache RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(WARNING "gdk-pixbuf-query-loaders --update-cache failed")
  endif()
else()
  message(STATUS "The loaders went to ${PCX_PIXBUF_MODULE_DIR}, which is not the system's: "
                 "not updating gdk-pixbuf's loaders cache. To use them, make a cache with "
                 "gdk-pixbuf-query-loaders naming them and point GDK_PIXBUF_MODULE_FILE at it")
endif()
