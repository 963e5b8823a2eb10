# Run by `cmake --install`: the modules, the MIME package and the thumbnailer entry put in
# place for the prefix of this install, then the MIME database and gdk-pixbuf's loaders cache
# updated, unless the install is staged (DESTDIR) or not the system's.
if(CMAKE_INSTALL_PREFIX STREQUAL GDKPIXBUF_PREFIX)
  set(PCX_PIXBUF_SYSTEM ON)
  set(PCX_PIXBUF_MODULE_DIR ${GDKPIXBUF_MODULEDIR})
else()
  set(PCX_PIXBUF_SYSTEM OFF)
  set(PCX_PIXBUF_MODULE_DIR
      ${CMAKE_INSTALL_PREFIX}/lib/gdk-pixbuf-2.0/${GDKPIXBUF_BINARY_VERSION}/loaders)
endif()
set(PCX_MIME_DIR ${CMAKE_INSTALL_PREFIX}/share/mime)
file(INSTALL ${PCX_PIXBUF_MODULES} DESTINATION ${PCX_PIXBUF_MODULE_DIR}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
file(INSTALL ${PCX_PIXBUF_SOURCE}/pcxfilter-dcx.xml DESTINATION ${PCX_MIME_DIR}/packages)
file(INSTALL ${PCX_PIXBUF_SOURCE}/pcxfilter.thumbnailer
     DESTINATION ${CMAKE_INSTALL_PREFIX}/share/thumbnailers)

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
