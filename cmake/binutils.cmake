# The x86 printer and the architecture table come from Debian's static
# libopcodes, libbfd and libiberty (binutils-dev, libiberty-dev). They are
# linked into the plug-in, so that it never binds to another release of
# libopcodes that a host (a debugger, a profiler) may have loaded already.
# libsframe.a is not position-independent: it, zlib and zstd stay shared.
find_path(BINUTILS_INCLUDE_DIR dis-asm.h REQUIRED)
foreach(lib opcodes bfd iberty)
  find_library(BINUTILS_${lib}_ARCHIVE NAMES lib${lib}.a REQUIRED)
endforeach()
find_library(BINUTILS_sframe_LIBRARY NAMES sframe REQUIRED)
find_library(ZLIB_LIBRARY_SHARED NAMES z REQUIRED)
find_library(ZSTD_LIBRARY_SHARED NAMES zstd REQUIRED)

add_library(ruvex_binutils INTERFACE)
target_include_directories(ruvex_binutils SYSTEM INTERFACE ${BINUTILS_INCLUDE_DIR})
target_link_libraries(ruvex_binutils INTERFACE
  ${BINUTILS_opcodes_ARCHIVE} ${BINUTILS_bfd_ARCHIVE} ${BINUTILS_iberty_ARCHIVE}
  ${BINUTILS_sframe_LIBRARY} ${ZLIB_LIBRARY_SHARED} ${ZSTD_LIBRARY_SHARED})
