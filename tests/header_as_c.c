/* Compiled as C: the public header must need nothing but itself. */
#include "decode_api.h"

#include <stddef.h>

static void *ignore_event(void *stream, const char *event, void *arg) {
  (void)stream;
  (void)event;
  return arg;
}

/* Returns non-zero when the header's declarations fit together in C. */
int header_compiles_as_c(void) {
  decode_instructions_fn entry = decode_instructions;
  event_sink_fn sink = ignore_event;
  text_printf_fn text = NULL;
  const char *symbol = DECODE_INSTRUCTIONS_SYMBOL;
  return entry != NULL && sink != NULL && text == NULL && symbol[0] == 'd';
}
