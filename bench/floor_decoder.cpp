#include "floor_decoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ruvex_bench {
namespace {

constexpr char floor_arch_name[] = "i386:x86-64:intel";

bfd_vma address_of(const unsigned char *byte) {
  return reinterpret_cast<std::uintptr_t>(byte);
}

// The x86 printer writes its text as "%.*s" fragments; this is tested by
// hand, as a bridge would, rather than with a library call.
bool is_plain_copy(const char *format) {
  return format[0] == '%' && format[1] == '.' && format[2] == '*' &&
         format[3] == 's' && format[4] == '\0';
}

void copy_fragment(text_sink *sink, const char *format, va_list args) {
  if (is_plain_copy(format)) {
    int precision = va_arg(args, int);
    const char *text = va_arg(args, const char *);
    std::size_t length =
        precision < 0 ? std::strlen(text)
                      : strnlen(text, static_cast<std::size_t>(precision));
    append_to_sink(sink, text, length);
    return;
  }
  // Other formats come only with a memory error (bytes cut off at the end
  // of the range); they are formatted so that the text stays right.
  char formatted[128];
  int length = std::vsnprintf(formatted, sizeof formatted, format, args);
  if (length > 0) {
    std::size_t kept = static_cast<std::size_t>(length);
    if (kept >= sizeof formatted) kept = sizeof formatted - 1;
    append_to_sink(sink, formatted, kept);
  }
}

int floor_text(void *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  copy_fragment(static_cast<text_sink *>(stream), format, args);
  va_end(args);
  return 0;
}

int floor_styled_text(void *stream, enum disassembler_style, const char *format,
                      ...) {
  va_list args;
  va_start(args, format);
  copy_fragment(static_cast<text_sink *>(stream), format, args);
  va_end(args);
  return 0;
}

// The host prints addresses itself, or not at all: nothing to do here.
void ignore_address(bfd_vma, disassemble_info *) {}

// Status for a read past the range (EIO); the library's memory-error hook
// reports it as such.
constexpr int read_out_of_bounds = 5;

// Reads straight from the range, refusing reads past its end: the least a
// bridge reading the host's memory does (the library's buffer_read_memory
// does more, for targets with several octets per byte).
int read_range(bfd_vma address, bfd_byte *destination, unsigned int length,
               disassemble_info *info) {
  const bfd_vma end = info->buffer_vma + info->buffer_length;
  if (address > end || length > end - address) return read_out_of_bounds;
  std::memcpy(
      destination,
      reinterpret_cast<const void *>(static_cast<std::uintptr_t>(address)),
      length);
  return 0;
}

// The listing's hooks count fragments instead of copying them.
int count_text(void *stream, const char *, ...) {
  ++*static_cast<std::size_t *>(stream);
  return 0;
}

int count_styled_text(void *stream, enum disassembler_style, const char *,
                      ...) {
  ++*static_cast<std::size_t *>(stream);
  return 0;
}

void set_up_printer(disassemble_info *info, disassembler_ftype *print_insn,
                    void *stream, fprintf_ftype text,
                    fprintf_styled_ftype styled_text) {
  const bfd_arch_info_type *arch = bfd_scan_arch(floor_arch_name);
  init_disassemble_info(info, stream, text, styled_text);
  info->arch = arch->arch;
  info->mach = arch->mach;
  info->endian = BFD_ENDIAN_LITTLE;
  info->display_endian = BFD_ENDIAN_LITTLE;
  info->print_address_func = ignore_address;
  info->read_memory_func = read_range;
  // Left null: no printer options to parse for each instruction.
  info->disassembler_options = nullptr;
  disassemble_init_for_target(info);
  *print_insn = disassembler(arch->arch, false, arch->mach, nullptr);
}

// The range, kept where the library's buffer reader would look for it.
void set_range(disassemble_info *info, const unsigned char *start,
               const unsigned char *end) {
  info->buffer = const_cast<bfd_byte *>(start);
  info->buffer_vma = address_of(start);
  info->buffer_length = static_cast<std::size_t>(end - start);
}

}  // namespace

void set_up_floor_printer(floor_printer *printer, text_sink *sink) {
  set_up_printer(&printer->info, &printer->print_insn, sink, floor_text,
                 floor_styled_text);
}

std::size_t floor_decode(floor_printer *printer, const unsigned char *start,
                         const unsigned char *end) {
  disassemble_info *info = &printer->info;
  set_range(info, start, end);
  bfd_vma address = address_of(start);
  const bfd_vma stop = address_of(end);
  std::size_t count = 0;
  while (address < stop) {
    int length = printer->print_insn(address, info);
    if (length <= 0) break;
    address += static_cast<bfd_vma>(length);
    ++count;
  }
  return count;
}

instruction_listing list_instructions(const unsigned char *start,
                                      const unsigned char *end) {
  std::size_t fragments = 0;
  disassemble_info info;
  disassembler_ftype print_insn;
  set_up_printer(&info, &print_insn, &fragments, count_text, count_styled_text);
  set_range(&info, start, end);

  instruction_listing listing;
  const unsigned char *at = start;
  while (at < end) {
    int length = print_insn(address_of(at), &info);
    if (length <= 0) break;
    listing.starts.push_back(static_cast<std::uint32_t>(at - start));
    at += length;
  }
  listing.fragments_per_instruction =
      listing.starts.empty() ? 0.0
                             : static_cast<double>(fragments) /
                                   static_cast<double>(listing.starts.size());
  return listing;
}

}  // namespace ruvex_bench
