// A host that loads the built libruvex.so the way a real host does, and
// records everything the plug-in hands it, so that tests can compare one
// readable transcript.
#ifndef RUVEX_TESTS_PLUGIN_HOST_H
#define RUVEX_TESTS_PLUGIN_HOST_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "decode_api.h"

namespace ruvex_test {

// The option summary as a host's own text callback receives it: the
// printer's list of options, which stands between the header and the lines,
// goes to standard error for any callback but fprintf.
inline constexpr char summary_header[] = "ruvex output options:\n";
inline constexpr char summary_lines[] =
    "  mach=<arch>   select disassembly mode\n"
    "  mach=i386     select 32-bit mode\n"
    "  mach=i386:x86-64 select 64-bit mode\n"
    "  suffix        always print instruction suffix\n"
    "  help          print this message\n";

// The plug-in's entry point, looked up once from the built library.
decode_instructions_fn plugin_entry();

enum class record_kind { event, text };

struct host_record {
  record_kind kind;
  std::string text;    // event text, or the formatted text
  std::uintptr_t arg;  // event argument (events only)
  void *stream;        // the stream the plug-in handed back
  std::string format;  // the format as the plug-in passed it (text calls)
};

// The whole text a printf-style format and its arguments make, however long.
// False (and `text` empty) when the C library refuses the format.
bool format_text(std::string *text, const char *format, va_list args);

// Records events and text of one or more calls. Addresses in transcripts are
// written relative to `base` (the start of the code under test), as +N.
struct recording_host {
  std::vector<host_record> records;
  bool answer_addr = false;  // answer "addr/" by printing 0x and the offset
  std::uintptr_t base = 0;
  void *event_stream = nullptr;  // passed to the plug-in as given
  void *text_stream = nullptr;
  // Off: pass a null callback, so that the plug-in's default stands in.
  bool use_event_callback = true;
  bool use_text_callback = true;

  // The callbacks record into the host that is recording at the time: the
  // streams are the host's to choose, so they cannot carry it.
  static void *on_event(void *stream, const char *event, void *arg);
  static int on_text(void *stream, const char *format, ...);
  // Makes this the recording host until stop_recording(). decode() does this
  // itself; tests that call the plug-in's internals do it around them.
  void start_recording();
  static void stop_recording();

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
  // The text of each text call (and of each address the host printed), in
  // order.
  std::vector<std::string> text_calls() const;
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
class captured_fd {
 public:
  explicit captured_fd(int fd);
  ~captured_fd();
  captured_fd(const captured_fd &) = delete;
  captured_fd &operator=(const captured_fd &) = delete;
  // Stops capturing and returns what was written.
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
