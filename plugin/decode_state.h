// The per-call record and the plug-in's internal interfaces. Nothing here is
// visible to hosts: the shared object exports decode_instructions alone.
#ifndef RUVEX_DECODE_STATE_H
#define RUVEX_DECODE_STATE_H

#include <dis-asm.h>

#include <cstddef>

#include "decode_api.h"

namespace ruvex {

// The architecture decoded when no "mach=" option names one: 64-bit code in
// Intel syntax. One object, so that its address tells it apart from a name
// held in arch_name_buf.
inline constexpr char builtin_arch_name[] = "i386:x86-64:intel";

inline constexpr std::size_t arch_name_size = 64;         // 63 characters kept
inline constexpr std::size_t printer_options_size = 256;  // 255 characters kept

// Text the printer writes is gathered here and handed to the host's text
// callback in runs, not fragment by fragment (the x86 printer writes five to
// seven fragments per instruction). Its fragments are single words: a
// mnemonic, a register, a number, an operand's punctuation, or an address as
// "0x%08lx"; the longest seen over all of libc's code and megabytes of random
// bytes, in every mode, has 19 characters, and the longest whole line about
// 100. So, in practice, one instruction's text goes out in one call. A "%.*s"
// fragment longer than the buffer is handed over whole, in runs of the
// buffer's size; only a formatted fragment longer than the buffer is cut to
// its size, since a va_list cannot be handed on to a variadic callback.
inline constexpr std::size_t pending_text_size = 1024;

struct decode_state {
  bfd_vma range_start;
  bfd_vma range_end;
  event_sink_fn event_sink;
  void *event_sink_stream;
  text_printf_fn text_printf;
  void *text_printf_stream;
  int stop_requested;
  const char *active_arch_name;
  const bfd_arch_info_type *active_arch_record;
  disassembler_ftype insn_printer;
  disassemble_info printer_info;
  char arch_name_buf[arch_name_size];
  char printer_options_buf[printer_options_size];
  // Printer text not yet handed to text_printf; one byte more for the
  // terminator written when it is handed over.
  std::size_t pending_length;
  char pending_text[pending_text_size + 1];
};

// The C library's fprintf as a text callback. Compared by identity: when the
// text callback is this very function, text may be written to the stream
// directly and the printer's usage text goes to the text stream.
text_printf_fn c_library_fprintf();

// Entry point and record (decode_instructions.cpp).
void *discard_event(void *stream, const char *event, void *arg);

// Options string (options.cpp): splits the options, prints the summary for
// "help", fills arch_name_buf and printer_options_buf.
void apply_options(decode_state *state, const char *options);

// Option summary and messages (options_help.cpp).
void print_options_help(text_printf_fn text_printf, void *text_stream,
                        const char *message, const char *message_arg);
// Reports an architecture without a printer and stops the call.
void report_unusable_arch(decode_state *state);

// Disassembler set-up and hooks (printer_setup.cpp).
void set_up_printer(decode_state *state);
void warm_up_printer(decode_state *state);
// Hands the gathered printer text to the host's text callback.
void flush_pending_text(decode_state *state);
// Hands over pending text, then sends one event.
void *send_event(decode_state *state, const char *event, void *arg);

// Decode loop and events (decode_loop.cpp). Sends the prologue, decodes,
// sends "/insns", and returns the address reached.
bfd_vma run_decode_loop(decode_state *state);

// Tag mark-up event sink (tag_markup.cpp).
void *print_event_as_tag(void *stream, const char *event, void *arg);

}  // namespace ruvex

#endif  // RUVEX_DECODE_STATE_H
