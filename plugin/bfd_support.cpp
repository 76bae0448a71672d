// Stand-ins for the few libbfd routines that the x86 printer (libopcodes) and
// libbfd's architecture table refer to.
//
// Why they exist: in libbfd.a these routines live in the members bfd.o and
// libbfd.o, and bfd.o refers to the object-file targets (ELF, PE, PDB, the
// linker plug-in code, the DWARF readers), which bring in libsframe, zlib and
// zstd, none of which is on the decoding road. Defined here, they keep those
// members out of the link, so the plug-in needs nothing but the C library at
// run time and a host's dlopen works on a machine without binutils.
//
// Who refers to what, in binutils 2.40:
//   _bfd_error_handler         libopcodes' disassemble.o (opcodes_assert)
//   bfd_set_error              archures.o (bfd_default_set_arch_mach)
//   bfd_malloc                 archures.o (bfd_arch_list,
//                              bfd_arch_default_fill), cpu-i386.o (nop fills)
//   _bfd_bool_bfd_false_error  archures.o (_bfd_nowrite_set_arch_mach)
// and _bfd_abort is what libbfd's bfd_set_error calls. Normally none of them
// runs while decoding, though the printer's assertion path (opcodes_assert,
// then the error handler) can; each does what the library's does, in its
// words.
//
// When a new binutils release makes the link fail (an undefined symbol of
// libsframe, zlib or zstd, or a multiple definition of one of these): link
// libruvex.so with -Wl,-Map=ruvex.map, or -Wl,-y,SYMBOL, and read which member
// pulls in bfd.o or libbfd.o and for which symbol. Then either add a stand-in
// here that behaves as the library's routine does (read it in the release's
// bfd/bfd.c or bfd/libbfd.c, or its disassembly), or confirm that what refers
// to it is off the road and can be served the same way. Keep
// bfd_version_string in step with the release.
#include <bfd.h>
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Declared in libbfd's internal header libbfd.h, which is not installed.
extern "C" {
[[noreturn]] void _bfd_abort(const char *file, int line, const char *function);
void *bfd_malloc(bfd_size_type size);
bool _bfd_bool_bfd_false_error(bfd *ignored);
}

namespace {

// libbfd's BFD_VERSION_STRING (from bfdver.h, which binutils-dev does not
// install), as its abort message prints it.
constexpr char bfd_version_string[] = "(GNU Binutils for Debian) 2.40";

// The message catalogue libbfd's own messages are translated from.
constexpr char bfd_text_domain[] = "bfd";

}  // namespace

// libbfd's default error handler: "BFD: ", the message and a newline, on
// standard error (the library puts the program name in place of BFD once
// bfd_set_error_program_name is called, which nothing in the plug-in does).
// Standard output is flushed first, so that the message does not cut into
// output sent there.
// The library also knows %pA and %pB (a section and a file); they need a bfd,
// which the plug-in never has, so vfprintf formats all that can reach here.
extern "C" void _bfd_error_handler(const char *format, ...) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", "BFD");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// As libbfd's: two messages through the error handler, then _exit(1).
extern "C" void _bfd_abort(const char *file, int line, const char *function) {
  if (function != nullptr)
    _bfd_error_handler(
        dcgettext(bfd_text_domain,
                  "BFD %s internal error, aborting at %s:%d in %s\n",
                  LC_MESSAGES),
        bfd_version_string, file, line, function);
  else
    _bfd_error_handler(
        dcgettext(bfd_text_domain, "BFD %s internal error, aborting at %s:%d\n",
                  LC_MESSAGES),
        bfd_version_string, file, line);
  _bfd_error_handler(
      dcgettext(bfd_text_domain, "Please report this bug.\n", LC_MESSAGES));
  _exit(EXIT_FAILURE);
}

// As libbfd's: an error on input must be set with bfd_set_input_error, so
// one set here is an internal error. The library also keeps the value for
// bfd_get_error; nothing linked here asks for it, so nothing is kept between
// calls.
extern "C" void bfd_set_error(bfd_error_type error_tag) {
  if (error_tag >= bfd_error_on_input)
    _bfd_abort(__FILE_NAME__, __LINE__, __func__);
}

// As libbfd's: a size that does not fit, or a failed malloc, sets
// bfd_error_no_memory and returns null; a size of 0 gets one byte. Only the
// architecture list and the code-alignment fills call it, never the decoding.
extern "C" void *bfd_malloc(bfd_size_type size) {
  std::size_t byte_count = static_cast<std::size_t>(size);
  if (size != byte_count || static_cast<long>(byte_count) < 0) {
    bfd_set_error(bfd_error_no_memory);
    return nullptr;
  }
  void *memory = std::malloc(byte_count != 0 ? byte_count : 1);
  if (memory == nullptr) bfd_set_error(bfd_error_no_memory);
  return memory;
}

// As libbfd's: the operation is not supported.
extern "C" bool _bfd_bool_bfd_false_error(bfd *) {
  bfd_set_error(bfd_error_invalid_operation);
  return false;
}
