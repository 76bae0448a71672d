/* A stand-in plug-in for testing the host's side of the contract: it prints
 * each byte as "db 0xNN", reports the byte after it as a referenced address,
 * and stops, as a printer that cannot decode would, at the first 0xf4 byte. */
#include <stdint.h>

#define RUVEX_BUILDING_PLUGIN
#include "decode_api.h"

RUVEX_EXPORT void *decode_instructions(void *start, void *end,
                                       event_sink_fn event_sink,
                                       void *event_stream,
                                       text_printf_fn text_printf,
                                       void *text_stream, const char *options) {
  unsigned char *byte = start;
  (void)options;
  if (event_sink == 0 || text_printf == 0) return start;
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
