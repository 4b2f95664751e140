# The source lists of the library and of the band engine, for the native
# build and the WebAssembly build (web/CMakeLists.txt) alike, so that both
# compile the same files. `kelvoimg_root` is the project's top folder.
#   KELVOIMG_SOURCES        the library, less its rules
#   KELVOIMG_RULES_SOURCES  the rules the library and what runs its calls share
#   KELVOIMG_BAND_SOURCES   the band engine and its report sink, which need
#                           only the library: no codec
file(GLOB_RECURSE KELVOIMG_SOURCES CONFIGURE_DEPENDS ${kelvoimg_root}/src/*.cpp)
list(FILTER KELVOIMG_SOURCES EXCLUDE REGEX "/src/rules/")
file(GLOB KELVOIMG_RULES_SOURCES CONFIGURE_DEPENDS ${kelvoimg_root}/src/rules/*.cpp)
set(KELVOIMG_BAND_SOURCES ${kelvoimg_root}/engine/engine.cpp ${kelvoimg_root}/engine/reports.cpp)
