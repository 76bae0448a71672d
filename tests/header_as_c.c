/* A host written in C: the public header must need nothing but itself. */
#include <stddef.h>
#include <string.h>

#include "decode_api.h"

static int events_seen;
static int texts_seen;

static void *count_event(void *stream, const char *event, void *arg) {
  (void)stream;
  (void)arg;
  (void)event;
  ++events_seen;
  return NULL;
}

static int count_text(void *stream, const char *format, ...) {
  (void)stream;
  (void)format;
  ++texts_seen;
  return 0;
}

/* Decodes one nop through the given entry point; returns the number of
   events it sent (6: insns, mach, format, insn, /insn, /insns), or -1 when
   the result is not the end of the range or no text arrived. */
int decode_nop_from_c(decode_instructions_fn decode) {
  static unsigned char nop[] = {0x90};
  void *reached;
  events_seen = 0;
  texts_seen = 0;
  reached =
      decode(nop, nop + sizeof nop, count_event, NULL, count_text, NULL, NULL);
  if (reached != (void *)(nop + sizeof nop) || texts_seen == 0) return -1;
  return events_seen;
}
