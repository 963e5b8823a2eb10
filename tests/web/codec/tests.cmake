# The web codec under Node against pcxtool, for each build of the module (codec_test.py); each
# skips with a message where the site was not built or there is no node.
if(PCX_HOST AND EXISTS /usr/bin/python3)
  foreach(vector simd portable)
    foreach(case Layouts Hostile Encode Rebuild)
      add_test(NAME web.codec.${vector}.${case}
               COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/codec_test.py ${CMAKE_BINARY_DIR}
                       ${vector} ${case})
      set_tests_properties(web.codec.${vector}.${case} PROPERTIES SKIP_RETURN_CODE 77
                           TIMEOUT 300 LABELS web)
    endforeach()
  endforeach()
endif()
