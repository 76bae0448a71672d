/* A host that links the plug-in at build time, as a project that adds this
   tree with add_subdirectory and links ruvex::ruvex does: the target alone
   brings the header and the library. */
#include <stdio.h>

#include "decode_api.h"

int decode_nop_from_c(decode_instructions_fn decode);

int main(void) {
  int events = decode_nop_from_c(decode_instructions);
  if (events != 6) {
    fprintf(stderr,
            "decode_instructions, linked through ruvex::ruvex, sent %d events "
            "for one nop (want 6: insns, mach, format, insn, /insn, "
            "/insns), or stopped short of the end\n",
            events);
    return 1;
  }
  return 0;
}
