// The exported entry point: one call, from the record's birth to its result.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "decode_api.h"
#include "decode_state.h"

namespace ruvex {

text_printf_fn c_library_fprintf() {
  return reinterpret_cast<text_printf_fn>(&std::fprintf);
}

void *discard_event(void *, const char *, void *) { return nullptr; }

}  // namespace ruvex

extern "C" void *decode_instructions(void *start, void *end,
                                     event_sink_fn event_sink,
                                     void *event_stream,
                                     text_printf_fn text_printf,
                                     void *text_stream, const char *options) {
  using namespace ruvex;
  decode_state state;
  std::memset(&state, 0, sizeof state);
  state.range_start = reinterpret_cast<std::uintptr_t>(start);
  state.range_end = reinterpret_cast<std::uintptr_t>(end);
  state.event_sink = event_sink;
  state.event_sink_stream = event_stream;
  state.text_printf = text_printf;
  state.text_printf_stream = text_stream;

  // A host's own callback always keeps the stream passed beside it, null
  // included. The C library's fprintf, by default or passed explicitly,
  // cannot write to a null stream: it gets stdout in place of a missing one.
  if (state.text_printf == nullptr) state.text_printf = c_library_fprintf();
  if (state.text_printf == c_library_fprintf() &&
      state.text_printf_stream == nullptr)
    state.text_printf_stream = stdout;
  if (state.event_sink == nullptr) {
    state.event_sink =
        state.event_sink_stream != nullptr ? print_event_as_tag : discard_event;
  }

  apply_options(&state, options);
  set_up_printer(&state);
  if (state.insn_printer != nullptr) {
    warm_up_printer(&state);
  } else {
    report_unusable_arch(&state);
  }
  bfd_vma reached = run_decode_loop(&state);
  return reinterpret_cast<void *>(static_cast<std::uintptr_t>(reached));
}
