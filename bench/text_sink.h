// Where the benchmark's text hooks put the text they receive: a small
// buffer, as a host writing into a line buffer would have. The floor's hooks
// and the host's copying callback share this one function, so that both do
// the same work per byte of text.
#ifndef RUVEX_BENCH_TEXT_SINK_H
#define RUVEX_BENCH_TEXT_SINK_H

#include <cstddef>
#include <cstring>

namespace ruvex_bench {

struct text_sink {
  char bytes[256];
  std::size_t used;
};

// Appends text; starts again at the front when it would not fit. Only the
// cost of the copy matters, not the text kept.
inline void append_to_sink(text_sink *sink, const char *text,
                           std::size_t length) {
  if (length > sizeof sink->bytes - sink->used) {
    sink->used = 0;
    if (length > sizeof sink->bytes) length = sizeof sink->bytes;
  }
  std::memcpy(sink->bytes + sink->used, text, length);
  sink->used += length;
}

}  // namespace ruvex_bench

#endif  // RUVEX_BENCH_TEXT_SINK_H
