// A host that loads the built libruvex.so the way a real host does, and
// records everything the plug-in hands it, so that tests can compare one
// readable transcript.
#ifndef RUVEX_TESTS_PLUGIN_HOST_H
#define RUVEX_TESTS_PLUGIN_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "decode_api.h"

namespace ruvex_test {

// The plug-in's entry point, looked up once from the built library.
decode_instructions_fn plugin_entry();

struct HostRecord {
  enum Kind { kEvent, kText } kind;
  std::string text;    // event text, or the formatted text
  std::uintptr_t arg;  // event argument (events only)
  void *stream;        // the stream the plug-in handed back
};

// Records events and text of one or more calls. Addresses in transcripts are
// written relative to `base` (the start of the code under test), as +N.
struct RecordingHost {
  std::vector<HostRecord> records;
  bool answer_addr = false;  // answer "addr/" with non-null
  std::uintptr_t base = 0;
  void *event_stream = nullptr;  // passed to the plug-in as given
  void *text_stream = nullptr;
  // Off: pass a null callback, so that the plug-in's default stands in.
  bool use_event_callback = true;
  bool use_text_callback = true;

  static void *on_event(void *stream, const char *event, void *arg);
  static int on_text(void *stream, const char *format, ...);

  // Calls decode_instructions on [start, end) with this host's callbacks and
  // the two streams above, as they are.
  std::uintptr_t decode(const void *start, const void *end,
                        const char *options);
  std::uintptr_t decode(const std::vector<unsigned char> &code,
                        const char *options);

  // Events and text interleaved, e.g.
  //   <insns +0><mach i386:x86-64:intel><format 0x7><insn +0>push   rbp
  //   </insn +1>|\n|</insns +1>
  // Text runs appear as written, a lone "\n" text call as |\n|.
  std::string transcript() const;
  // All text, concatenated.
  std::string text() const;
  // Only the event texts, in order.
  std::vector<std::string> event_texts() const;
};

// The plug-in's text for some bytes, one line per instruction, with every
// "addr/" answered by printing 0x and the offset from the start, as objdump
// does for a raw binary.
std::string decode_lines(const std::vector<unsigned char> &code,
                         const char *options);

std::vector<unsigned char> hex_bytes(const char *hex);

// What a shell command prints on its standard output.
std::string command_output(const std::string &command);

// Captures what is written to a stdio stream's file descriptor while alive.
class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();
  std::string finish();

 private:
  int fd_;
  int saved_fd_;
  int capture_fd_;
  bool done_ = false;
  std::string captured_;
};

}  // namespace ruvex_test

#endif
