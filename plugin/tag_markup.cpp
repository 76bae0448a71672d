// Events written as tag mark-up to a stdio stream, for hosts that give an
// event stream and no event callback.
#include <cstdio>
#include <cstring>

#include "decode_state.h"

namespace ruvex {

void *print_event_as_tag(void *stream, const char *event, void *arg) {
  FILE *out = static_cast<FILE *>(stream);
  if (event[0] != '/') {
    // The event text is the format of its own argument ("mach name='%s'").
    std::fwrite("<dis:", 1, 5, out);
    std::fprintf(out, event, arg);
    std::fputc('>', out);
    return nullptr;
  }
  const char *word = event + 1;
  const char *blank = std::strchr(word, ' ');
  if (blank == nullptr) {
    std::fprintf(out, "</dis:%s>", word);
    return nullptr;
  }
  int word_length = static_cast<int>(blank - word);
  std::fprintf(out, "<dis:%.*s_done", word_length, word);
  std::fprintf(out, blank, arg);
  std::fprintf(out, "/></dis:%.*s>", word_length, word);
  return nullptr;
}

}  // namespace ruvex
