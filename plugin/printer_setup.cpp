// Set-up of the x86 printer for one call, the hooks through which it reads
// the host's code, prints text and hands back addresses, and its warm-up.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "decode_state.h"

// Exported by libbfd but left out of its public header: the record that
// stands in for a name the architecture lookup does not know.
extern "C" const bfd_arch_info_type bfd_default_arch_struct;

namespace ruvex {
namespace {

// Status a read hook returns for a read out of bounds (EIO); the library's
// memory-error hook reports it as such.
constexpr int read_out_of_bounds = 5;

decode_state *state_of(disassemble_info *info) {
  return static_cast<decode_state *>(info->application_data);
}

// Reads straight from the host's memory, refusing any read that would start
// below the range or reach past its end, so that nothing outside the range is
// ever read, whatever the printer asks. The test never forms address +
// length, which could wrap past the top of the address space.
int read_code_bytes(bfd_vma address, bfd_byte *destination, unsigned int length,
                    disassemble_info *info) {
  const decode_state *state = state_of(info);
  if (address < state->range_start || address > state->range_end ||
      length > state->range_end - address)
    return read_out_of_bounds;
  std::memcpy(
      destination,
      reinterpret_cast<const void *>(static_cast<std::uintptr_t>(address)),
      length);
  return 0;
}

void report_address(bfd_vma address, disassemble_info *info) {
  decode_state *state = state_of(info);
  void *answer = send_event(
      state, "addr/",
      reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)));
  if (answer == nullptr) generic_print_address(address, info);
}

// Adds copied text to the buffer. A fragment that does not fit behind the
// text gathered so far goes into a fresh buffer, so that a fragment is split
// only when it is longer than the whole buffer: then it is handed over in
// runs of the buffer's size, all of it.
void append_pending(decode_state *state, const char *text, std::size_t length) {
  if (length > pending_text_size - state->pending_length) {
    flush_pending_text(state);
    while (length > pending_text_size) {
      std::memcpy(state->pending_text, text, pending_text_size);
      state->pending_length = pending_text_size;
      flush_pending_text(state);
      text += pending_text_size;
      length -= pending_text_size;
    }
  }
  std::memcpy(state->pending_text + state->pending_length, text, length);
  state->pending_length += length;
}

// Gathers one fragment of printer text. The printer writes nearly all of its
// text as "%.*s", which is a plain copy and is never cut; anything else is
// formatted into the free space of the buffer.
void gather_text(decode_state *state, const char *format, va_list args) {
  if (format[0] == '%' && format[1] == '.' && format[2] == '*' &&
      format[3] == 's' && format[4] == '\0') {
    int precision = va_arg(args, int);
    const char *text = va_arg(args, const char *);
    // As printf would: stop at a NUL, and a negative precision means none.
    std::size_t length =
        precision < 0 ? std::strlen(text)
                      : strnlen(text, static_cast<std::size_t>(precision));
    append_pending(state, text, length);
    return;
  }
  va_list retry;
  va_copy(retry, args);
  std::size_t room = pending_text_size - state->pending_length;
  int length = std::vsnprintf(state->pending_text + state->pending_length,
                              room + 1, format, args);
  if (length >= 0 && static_cast<std::size_t>(length) > room) {
    // No room behind the text gathered so far: hand that over and format
    // again into the whole buffer. A formatted fragment longer than the whole
    // buffer keeps only its first pending_text_size characters, since a
    // va_list cannot be passed on to a variadic callback; the library formats
    // nothing but addresses and one-line messages, far shorter than that.
    flush_pending_text(state);
    length = std::vsnprintf(state->pending_text, pending_text_size + 1, format,
                            retry);
  }
  va_end(retry);
  if (length <= 0) return;  // nothing, or a format the C library refused
  state->pending_length += std::min(static_cast<std::size_t>(length),
                                    pending_text_size - state->pending_length);
}

// The printer's two text hooks; their stream is the call's record.
int forward_text(void *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  gather_text(static_cast<decode_state *>(stream), format, args);
  va_end(args);
  return 0;
}

int forward_styled_text(void *stream, enum disassembler_style,
                        const char *format, ...) {
  va_list args;
  va_start(args, format);
  gather_text(static_cast<decode_state *>(stream), format, args);
  va_end(args);
  return 0;
}

// The warm-up's hooks: no text, and zero bytes in place of the host's code.
int discard_text(void *, const char *, ...) { return 0; }

int discard_styled_text(void *, enum disassembler_style, const char *, ...) {
  return 0;
}

int read_zero_bytes(bfd_vma, bfd_byte *destination, unsigned int length,
                    disassemble_info *) {
  std::memset(destination, 0, length);
  return 0;
}

}  // namespace

void flush_pending_text(decode_state *state) {
  if (state->pending_length == 0) return;
  state->pending_text[state->pending_length] = '\0';
  if (state->text_printf == c_library_fprintf()) {
    std::fwrite(state->pending_text, 1, state->pending_length,
                static_cast<FILE *>(state->text_printf_stream));
  } else {
    state->text_printf(state->text_printf_stream, "%s", state->pending_text);
  }
  state->pending_length = 0;
}

void *send_event(decode_state *state, const char *event, void *arg) {
  flush_pending_text(state);
  return state->event_sink(state->event_sink_stream, event, arg);
}

void set_up_printer(decode_state *state) {
  state->active_arch_name = state->arch_name_buf[0] != '\0'
                                ? state->arch_name_buf
                                : builtin_arch_name;
  state->active_arch_record = bfd_scan_arch(state->active_arch_name);
  if (state->active_arch_record == nullptr)
    state->active_arch_record = &bfd_default_arch_struct;

  // A blank target description and a blank bfd: all the libraries need of
  // an object file is its architecture and byte order.
  bfd_target blank_target;
  std::memset(&blank_target, 0, sizeof blank_target);
  blank_target.byteorder = BFD_ENDIAN_LITTLE;
  bfd blank_bfd;
  std::memset(&blank_bfd, 0, sizeof blank_bfd);
  blank_bfd.xvec = &blank_target;
  blank_bfd.arch_info = state->active_arch_record;

  disassemble_info *info = &state->printer_info;
  init_disassemble_info(info, state, forward_text, forward_styled_text);
  info->flavour = blank_target.flavour;
  info->arch = bfd_get_arch(&blank_bfd);
  info->mach = bfd_get_mach(&blank_bfd);
  // The printer walks its option string before every instruction; an empty
  // one costs it about as much as a tenth of decoding the instruction, and
  // means exactly what no string means.
  info->disassembler_options = state->printer_options_buf[0] != '\0'
                                   ? state->printer_options_buf
                                   : nullptr;
  info->octets_per_byte = bfd_octets_per_byte(&blank_bfd, nullptr);
  info->skip_zeroes = 16;
  info->skip_zeroes_at_end = 7;
  info->disassembler_needs_relocs = false;
  info->endian = blank_target.byteorder;
  info->display_endian = blank_target.byteorder;
  disassemble_init_for_target(info);
  info->application_data = state;
  state->insn_printer = disassembler(info->arch, false, info->mach, &blank_bfd);
  info->print_address_func = report_address;
  info->read_memory_func = read_code_bytes;
}

// The printer sets its line geometry (bytes_per_line) only while it decodes,
// and the prologue's format event must carry it before the first instruction.
// So the printer decodes once at address 0, from zero bytes and into no
// text, before any event; the host sees nothing of it and no byte of its
// memory is read.
void warm_up_printer(decode_state *state) {
  disassemble_info *info = &state->printer_info;
  fprintf_ftype kept_text = info->fprintf_func;
  fprintf_styled_ftype kept_styled_text = info->fprintf_styled_func;
  info->read_memory_func = read_zero_bytes;
  info->fprintf_func = discard_text;
  info->fprintf_styled_func = discard_styled_text;
  state->insn_printer(0, info);
  info->fprintf_func = kept_text;
  info->fprintf_styled_func = kept_styled_text;
  info->read_memory_func = read_code_bytes;
}

}  // namespace ruvex
