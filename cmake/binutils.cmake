# The x86 printer and the architecture table come from Debian's static
# libopcodes, libbfd and libiberty. They are linked into the plug-in, so that
# it never binds to another release of libopcodes that a host (a debugger, a
# profiler) may have loaded already.
#
# Building needs the packages binutils-dev and libiberty-dev (with cmake,
# ninja-build, g++, and libgtest-dev and binutils for the tests); running the
# plug-in needs nothing but the C library.
#
# ruvex_binutils_archives is the archives with their headers. Linking them
# takes the plug-in's stand-ins for a few libbfd routines as well; that is
# ruvex_binutils, which plugin/CMakeLists.txt makes.
find_path(BINUTILS_INCLUDE_DIR dis-asm.h REQUIRED)
foreach(lib opcodes bfd iberty)
  find_library(BINUTILS_${lib}_ARCHIVE NAMES lib${lib}.a REQUIRED)
endforeach()

add_library(ruvex_binutils_archives INTERFACE)
target_include_directories(ruvex_binutils_archives SYSTEM INTERFACE
                           ${BINUTILS_INCLUDE_DIR})
target_link_libraries(ruvex_binutils_archives INTERFACE
  ${BINUTILS_opcodes_ARCHIVE} ${BINUTILS_bfd_ARCHIVE} ${BINUTILS_iberty_ARCHIVE})
