// The floor: the plug-in's printer (the static libopcodes it links) driven
// by a bare loop, with text hooks that only copy each fragment into a
// text_sink, a read hook that only checks the bound and copies, and an
// address hook that prints nothing. No bridge of this printer can do less
// per instruction.
#ifndef RUVEX_BENCH_FLOOR_DECODER_H
#define RUVEX_BENCH_FLOOR_DECODER_H

#include <dis-asm.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text_sink.h"

namespace ruvex_bench {

struct floor_printer {
  disassemble_info info;
  disassembler_ftype print_insn;
};

// Sets up the printer for "i386:x86-64:intel" (the plug-in's default), with
// its text going to *sink. Done once, outside any measured region.
void set_up_floor_printer(floor_printer *printer, text_sink *sink);

// Decodes [start, end) and returns the number of instructions decoded; stops
// early at bytes that do not decode.
std::size_t floor_decode(floor_printer *printer, const unsigned char *start,
                         const unsigned char *end);

// Where each instruction of [start, end) begins, as offsets from start, and
// how many text fragments the printer writes per instruction. Not timed.
struct instruction_listing {
  std::vector<std::uint32_t> starts;
  double fragments_per_instruction;
};
instruction_listing list_instructions(const unsigned char *start,
                                      const unsigned char *end);

}  // namespace ruvex_bench

#endif  // RUVEX_BENCH_FLOOR_DECODER_H
