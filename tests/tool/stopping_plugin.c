/* A stand-in plug-in for testing the host's side of the contract: it prints
 * each byte as "db 0xNN", reports the byte after it as a referenced address,
 * and stops, as a printer that cannot decode would, at the first 0xf4 byte.
 * Without a text callback it writes to the text stream (or stdout) as the
 * real plug-in's default fprintf does. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#define RUVEX_BUILDING_PLUGIN
#include "decode_api.h"

static int print_to_file(void *text_stream, const char *format, ...)
    RUVEX_PRINTF_LIKE(2, 3);

static int print_to_file(void *text_stream, const char *format, ...) {
  va_list args;
  int written;
  va_start(args, format);
  written =
      vfprintf(text_stream != 0 ? (FILE *)text_stream : stdout, format, args);
  va_end(args);
  return written;
}

RUVEX_EXPORT void *decode_instructions(void *start, void *end,
                                       event_sink_fn event_sink,
                                       void *event_stream,
                                       text_printf_fn text_printf,
                                       void *text_stream, const char *options) {
  unsigned char *byte = start;
  (void)options;
  if (event_sink == 0) return start;
  if (text_printf == 0) text_printf = print_to_file;
  event_sink(event_stream, "insns", start);
  event_sink(event_stream, "mach name='%s'", (void *)"i386:x86-64:intel");
  for (; (uintptr_t)byte < (uintptr_t)end && *byte != 0xf4; ++byte) {
    event_sink(event_stream, "insn", byte);
    text_printf(text_stream, "%s", "db ");
    text_printf(text_stream, "0x%02x -> ", *byte);
    if (event_sink(event_stream, "addr/", byte + 1) == 0) {
      text_printf(text_stream, "%s", "(unanswered)");
    }
    event_sink(event_stream, "/insn", byte + 1);
    text_printf(text_stream, "%s", "\n");
  }
  event_sink(event_stream, "/insns", byte);
  return byte;
}
