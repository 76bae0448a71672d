// The option summary, the plug-in's messages, and the report of an
// architecture that has no instruction printer.
#include <cstdio>

#include "decode_state.h"

namespace ruvex {
namespace {

constexpr char message_intro[] = "ruvex: ";
constexpr char summary_header[] = "ruvex output options:\n";
constexpr const char *summary_lines[] = {
    "  mach=<arch>   select disassembly mode\n",
    "  mach=i386     select 32-bit mode\n",
    "  mach=i386:x86-64 select 64-bit mode\n",
    "  suffix        always print instruction suffix\n",
    "  help          print this message\n",
};

// The lines above reach the text callback as the format itself, with no
// argument, as hosts have always received them; so none may hold a '%'.
constexpr bool holds_no_conversion(const char *text) {
  for (; *text != '\0'; ++text)
    if (*text == '%') return false;
  return true;
}
constexpr bool summary_lines_hold_no_conversion() {
  for (const char *line : summary_lines)
    if (!holds_no_conversion(line)) return false;
  return true;
}
static_assert(holds_no_conversion(message_intro) &&
              holds_no_conversion(summary_header) &&
              summary_lines_hold_no_conversion());

constexpr char bad_mach_message[] = "bad mach=%s";
constexpr char bad_native_mach_message[] =
    "bad native mach=%s; please port ruvex to this platform";

// Set by every call that finds no printer; silences the complaint about the
// built-in name from then on, for as long as the library stays loaded.
int native_arch_complained = 0;

}  // namespace

void print_options_help(text_printf_fn text_printf, void *text_stream,
                        const char *message, const char *message_arg) {
  if (message != nullptr) {
    text_printf(text_stream, message_intro);
    text_printf(text_stream, message, message_arg);
    text_printf(text_stream, "\n");
  }
  text_printf(text_stream, summary_header);
  // The library writes its usage to a stdio stream: the text stream is one
  // only when the callback is fprintf itself.
  FILE *usage_stream = text_printf == c_library_fprintf()
                           ? static_cast<FILE *>(text_stream)
                           : stderr;
  disassembler_usage(usage_stream);
  for (const char *line : summary_lines) {
    // A fixed line of the table above, checked to hold no conversion; the
    // compiler sees only a pointer, and -Wformat-security would reject it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    text_printf(text_stream, line);
#pragma GCC diagnostic pop
  }
}

void report_unusable_arch(decode_state *state) {
  if (state->active_arch_name == state->arch_name_buf) {
    print_options_help(state->text_printf, state->text_printf_stream,
                       bad_mach_message, state->active_arch_name);
  } else if (native_arch_complained == 0) {
    print_options_help(state->text_printf, state->text_printf_stream,
                       bad_native_mach_message, state->active_arch_name);
  }
  native_arch_complained = 1;
  state->stop_requested = 1;
}

}  // namespace ruvex
