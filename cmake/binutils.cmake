# The x86 printer and the architecture table come from Debian's static
# libopcodes, libbfd and libiberty. They are linked into the plug-in, so that
# it never binds to another release of libopcodes that a host (a debugger, a
# profiler) may have loaded already.
#
# Building needs the packages binutils-dev and libiberty-dev (with cmake,
# ninja-build, g++, and libgtest-dev and binutils for the tests); running the
# plug-in needs nothing but the C library. The printer and the architecture
# table refer to a handful of routines in libbfd's bfd.o and libbfd.o, and
# bfd.o brings every object-file target, and with them libsframe, zlib and
# zstd; plugin/bfd_support.cpp has stand-ins for those routines, so that
# neither member is linked (its top comment says what to do when a new
# binutils release makes the link fail).
#
# ruvex_binutils is everything that linking these archives takes: their
# headers, the stand-ins' object and the archives. The object goes on the
# link line ahead of all libraries, so the archive members that refer to the
# stand-ins always find them, in every target that links ruvex_binutils (the
# plug-in, the unit tests, the benchmark's floor, the fuzzer), directly or not.
find_path(BINUTILS_INCLUDE_DIR dis-asm.h REQUIRED)
foreach(lib opcodes bfd iberty)
  find_library(BINUTILS_${lib}_ARCHIVE NAMES lib${lib}.a REQUIRED)
endforeach()

add_library(ruvex_bfd_support OBJECT ${PROJECT_SOURCE_DIR}/plugin/bfd_support.cpp)
set_target_properties(ruvex_bfd_support PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(ruvex_bfd_support PRIVATE
  -Wall -Wextra -fno-exceptions -fno-rtti)
target_include_directories(ruvex_bfd_support SYSTEM PRIVATE ${BINUTILS_INCLUDE_DIR})

add_library(ruvex_binutils INTERFACE)
target_include_directories(ruvex_binutils SYSTEM INTERFACE ${BINUTILS_INCLUDE_DIR})
target_link_libraries(ruvex_binutils INTERFACE
  $<TARGET_OBJECTS:ruvex_bfd_support>
  ${BINUTILS_opcodes_ARCHIVE} ${BINUTILS_bfd_ARCHIVE} ${BINUTILS_iberty_ARCHIVE})
