# The web site built by the main build: host/web configured with Emscripten's toolchain in
# <build>/web, the site in <build>/web/site, where the web tests look for it. Without emcc it
# is left out and those tests skip; the sanitizer and fuzz builds leave it out too.
if(NOT PCX_WEB OR PCX_SANITIZE OR PCX_TSAN OR PCX_FUZZ)
  return()
endif()
find_program(PCX_EMCC emcc)
if(NOT PCX_EMCC)
  message(STATUS "No emcc: the web site is not built and its tests skip (scripts/install-deps)")
  return()
endif()
set(PCX_EMSCRIPTEN_TOOLCHAIN /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake
    CACHE FILEPATH "Emscripten's CMake toolchain file")
# Its jobs are its own, beside the main build's.
set(PCX_WEB_JOBS 2 CACHE STRING "Parallel jobs of the web build")
include(ExternalProject)
# Debian's Emscripten runs its tools on Debian's Node modules whichever node is on PATH.
set(PCX_EMSCRIPTEN_ENV ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
ExternalProject_Add(pcxweb
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/web
  CONFIGURE_COMMAND ${PCX_EMSCRIPTEN_ENV} ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR>
                    -G ${CMAKE_GENERATOR} -DCMAKE_BUILD_TYPE=Release -DPCX_WERROR=${PCX_WERROR}
                    -DCMAKE_TOOLCHAIN_FILE=${PCX_EMSCRIPTEN_TOOLCHAIN}
  BUILD_COMMAND ${PCX_EMSCRIPTEN_ENV} ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${PCX_WEB_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
set(PCX_WEB_SITE ${CMAKE_BINARY_DIR}/web/site)
