// ruvex_fuzz: a libFuzzer target that calls decode_instructions, compiled
// together with the plug-in's sources, on code placed right before (or right
// after) an inaccessible page, and checks the event protocol of every call.
//
// An input is:
//   byte 0        flags (the flag_* constants below)
//   bytes 1...    the options string, up to the first NUL byte (at most
//                 max_options_length bytes; no NUL means no more options)
//   the rest      the code
//
// Any violation of the protocol traps, after a message on standard error.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "decode_api.h"

namespace {

// Flag bits of the input's first byte.
// The plug-in's own callbacks (fprintf and tag mark-up, to /dev/null) in
// place of the checking host's.
constexpr std::uint8_t flag_default_callbacks = 0x01;
// Host callbacks: answer "addr/" with non-null. Defaults: give no event
// stream, so that the events are dropped instead of written as tags.
constexpr std::uint8_t flag_answer_addr_or_drop_events = 0x02;
// Host callbacks: pass null streams. Defaults: pass fprintf itself as the
// text callback instead of null.
constexpr std::uint8_t flag_null_streams_or_explicit_fprintf = 0x04;
// Pass a null options pointer when the options string is empty.
constexpr std::uint8_t flag_null_options = 0x08;
// Put the code right after an inaccessible page instead of right before one.
constexpr std::uint8_t flag_code_after_guard = 0x10;
// Swap start and end (an inverted range; nothing may be read).
constexpr std::uint8_t flag_inverted_range = 0x20;
// Call a second time with the checking host's callbacks: the same events and
// text again, and the same result as the first call.
constexpr std::uint8_t flag_repeat_call = 0x40;

// Longer options only repeat what the plug-in cuts at 255 characters.
constexpr std::size_t max_options_length = 1024;

constexpr char builtin_arch_name[] = "i386:x86-64:intel";
constexpr char rejected_arch_name[] = "unknown";
// The answer to "addr/" when the host claims to have printed the address.
void *const printed_it = reinterpret_cast<void *>(std::uintptr_t{1});

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format,
                                                             ...) {
  // Straight to the file descriptor: stderr's FILE * may be swapped out
  // during a call (see call_muffled).
  va_list args;
  va_start(args, format);
  dprintf(STDERR_FILENO, "ruvex_fuzz: protocol violation: ");
  vdprintf(STDERR_FILENO, format, args);
  dprintf(STDERR_FILENO, "\n");
  va_end(args);
  __builtin_trap();
}

// ---------------------------------------------------------------------------
// No heap: the plug-in promises a call allocates nothing in the C locale,
// which this process keeps (it never calls setlocale; under another locale
// the option summary's translated text may allocate). The sanitizer's
// allocator reports every allocation; only those made while the plug-in (or
// anything it calls) runs on the calling thread count, not those of this
// host's own callbacks.
thread_local bool heap_watched = false;

void on_malloc(const volatile void *, std::size_t size) {
  if (!heap_watched) return;
  heap_watched = false;  // fail() itself may allocate
  fail("heap allocation of %zu bytes during a call", size);
}
void on_free(const volatile void *) {}

// Lifts the heap watch for the duration of a host callback.
class heap_watch_pause {
 public:
  heap_watch_pause() : was_watched_(heap_watched) { heap_watched = false; }
  ~heap_watch_pause() { heap_watched = was_watched_; }
  heap_watch_pause(const heap_watch_pause &) = delete;
  heap_watch_pause &operator=(const heap_watch_pause &) = delete;

 private:
  bool was_watched_;
};

// ---------------------------------------------------------------------------
// Streams on /dev/null, fully buffered in static storage so that writing to
// them allocates nothing either.
FILE *open_null_stream(char *buffer, std::size_t size) {
  FILE *stream = std::fopen("/dev/null", "w");
  if (stream == nullptr) {
    std::perror("ruvex_fuzz: /dev/null");
    std::abort();
  }
  std::setvbuf(stream, buffer, _IOFBF, size);
  return stream;
}

char text_buffer[8192];
char event_buffer[8192];
char usage_buffer[8192];
FILE *null_text_stream;
FILE *null_event_stream;
// Stands in for stderr during a call: with a host text callback, "help" and
// a rejected name make the library print its (long) usage to stderr, which
// would flood the fuzzer's log. The sanitizers and fail() write to the file
// descriptor, not through this FILE *.
FILE *null_usage_stream;

std::size_t page_size;

// ---------------------------------------------------------------------------
// The code under test, in pages of its own: [guard][code pages][guard], the
// guards inaccessible. The code sits at the end of the code pages, so that
// its last byte is followed by the guard (or, with flag_code_after_guard, at
// their start, right after the first guard); the rest of the code pages is
// poisoned, so that the sanitizer reports any read outside the code too.
class guarded_code {
 public:
  guarded_code(const std::uint8_t *code, std::size_t size, bool after_guard) {
    std::size_t code_pages = size == 0 ? 1 : (size + page_size - 1) / page_size;
    code_area_size_ = code_pages * page_size;
    mapping_size_ = code_area_size_ + 2 * page_size;
    void *mapping = mmap(nullptr, mapping_size_, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      std::perror("ruvex_fuzz: mmap");
      std::abort();
    }
    mapping_ = static_cast<std::uint8_t *>(mapping);
    code_area_ = mapping_ + page_size;
    begin_ = after_guard ? code_area_ : code_area_ + code_area_size_ - size;
    end_ = begin_ + size;
    if (mprotect(code_area_, code_area_size_, PROT_READ | PROT_WRITE) != 0) {
      std::perror("ruvex_fuzz: mprotect");
      std::abort();
    }
    if (size != 0) std::memcpy(begin_, code, size);
    // Read-only, as code is; a write would fault.
    if (mprotect(code_area_, code_area_size_, PROT_READ) != 0) {
      std::perror("ruvex_fuzz: mprotect");
      std::abort();
    }
    // The sanitizer poisons whole 8-byte granules before a range, exactly
    // after it.
    ASAN_POISON_MEMORY_REGION(code_area_, begin_ - code_area_);
    ASAN_POISON_MEMORY_REGION(end_, code_area_ + code_area_size_ - end_);
  }
  ~guarded_code() {
    ASAN_UNPOISON_MEMORY_REGION(code_area_, code_area_size_);
    munmap(mapping_, mapping_size_);
  }
  guarded_code(const guarded_code &) = delete;
  guarded_code &operator=(const guarded_code &) = delete;

  std::uint8_t *begin() const { return begin_; }
  std::uint8_t *end() const { return end_; }

 private:
  std::uint8_t *mapping_;
  std::size_t mapping_size_;
  std::uint8_t *code_area_;
  std::size_t code_area_size_;
  std::uint8_t *begin_;
  std::uint8_t *end_;
};

// ---------------------------------------------------------------------------
// Feedback from the text. The x86 printer sits in uninstrumented static
// libraries, so the fuzzer sees no coverage of it. Instead, each kind of
// instruction seen sets a flag that libFuzzer reads as extra coverage, so
// that inputs making new kinds are kept. A kind is the architecture, the
// mnemonic with its prefixes, whether the instruction had an "addr/" event,
// and its closing event: not the operands, whose registers and numbers would
// make nearly every input new and swamp the corpus.
constexpr std::size_t insn_kind_count = 1 << 14;
__attribute__((used, section("__libfuzzer_extra_counters")))
std::uint8_t insn_kind_seen[insn_kind_count];

constexpr std::uint32_t hash_basis = 2166136261u;

// FNV-1a.
std::uint32_t hash_text(std::uint32_t hash, const char *text,
                        std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    hash = (hash ^ static_cast<std::uint8_t>(text[i])) * 16777619u;
  return hash;
}

// Words the printer writes before a mnemonic.
bool is_prefix_word(const char *word, std::size_t length) {
  static const char *const prefix_words[] = {
      "lock",   "rep",    "repz",   "repnz",   "repe", "repne",    "data16",
      "data32", "addr16", "addr32", "notrack", "bnd",  "xacquire", "xrelease",
      "cs",     "ds",     "es",     "fs",      "gs",   "ss"};
  if (length >= 3 && std::strncmp(word, "rex", 3) == 0) return true;
  for (const char *prefix : prefix_words)
    if (std::strlen(prefix) == length &&
        std::strncmp(word, prefix, length) == 0)
      return true;
  return false;
}

class insn_kind {
 public:
  explicit insn_kind(std::uint32_t arch_hash = hash_basis)
      : arch_hash_(arch_hash) {}

  // Keeps the beginning of the text, where the mnemonic is.
  void add_text(const char *text) {
    std::size_t length =
        std::min(std::strlen(text), sizeof head_ - head_length_);
    std::memcpy(head_ + head_length_, text, length);
    head_length_ += length;
  }
  void add_addr() { had_addr_ = true; }

  // Flags the finished instruction's kind and starts the next one.
  void finish(const char *closing_event) {
    std::uint32_t hash =
        hash_text(arch_hash_, closing_event, std::strlen(closing_event));
    hash ^= had_addr_ ? 1 : 0;
    std::size_t at = 0;
    while (at < head_length_) {
      std::size_t length = 0;
      while (at + length < head_length_ && head_[at + length] != ' ') ++length;
      hash = hash_text(hash_text(hash, head_ + at, length), " ", 1);
      if (!is_prefix_word(head_ + at, length)) break;
      at += length;
      while (at < head_length_ && head_[at] == ' ') ++at;
    }
    insn_kind_seen[hash % insn_kind_count] = 1;
    *this = insn_kind(arch_hash_);
  }

 private:
  std::uint32_t arch_hash_;
  char head_[48];
  std::size_t head_length_ = 0;
  bool had_addr_ = false;
};

// ---------------------------------------------------------------------------
// The checking host: follows one call's events and text through the
// protocol's states and traps on the first thing out of place.
class protocol_checker {
 public:
  protocol_checker(std::uintptr_t start, std::uintptr_t end, bool answer_addr,
                   void *event_stream, void *text_stream,
                   bool builtin_arch_expected, bool keep_transcript)
      : start_(start),
        end_(end),
        answer_addr_(answer_addr),
        event_stream_(event_stream),
        text_stream_(text_stream),
        builtin_arch_expected_(builtin_arch_expected),
        keep_transcript_(keep_transcript),
        next_address_(start) {}

  void *on_event(void *stream, const char *event, void *arg);
  void on_text(void *stream, const char *format, va_list args);
  // Checks the end of the call and its result.
  void finish(std::uintptr_t result) const;

  // Every event and all text, for comparing two calls.
  const std::string &transcript() const { return transcript_; }

 private:
  enum class call_phase {
    before_insns,  // only the plug-in's own messages so far
    after_insns,   // "mach" comes next
    after_mach,    // "format" may come, then as in between_insns
    between_insns,
    in_insn,
    line_end,  // after a closing event: the "\n" comes next
    finished,
  };

  void on_insn(std::uintptr_t address);
  void on_closing(const char *event, std::uintptr_t address);
  void on_end(std::uintptr_t address);
  void record(const char *kind, const char *text, std::uintptr_t arg);

  const std::uintptr_t start_;
  const std::uintptr_t end_;
  const bool answer_addr_;
  void *const event_stream_;
  void *const text_stream_;
  const bool builtin_arch_expected_;
  const bool keep_transcript_;

  call_phase phase_ = call_phase::before_insns;
  bool arch_rejected_ = false;
  bool stopped_ = false;  // a closing event at its instruction's address
  std::uintptr_t insn_address_ = 0;
  std::uintptr_t next_address_;  // where the next instruction begins
  std::uintptr_t reached_ = 0;   // the argument of "/insns"
  std::string transcript_;
  insn_kind current_kind_;  // of the instruction in progress
};

// The checker of the call in progress; calls never overlap.
protocol_checker *active_checker = nullptr;

bool is_closing_event(const char *event) {
  return std::strncmp(event, "/insn", 5) == 0 &&
         (event[5] == '\0' || event[5] == ' ');
}

// Reads "'N'" with N a non-zero decimal of a signed char, at text.
const char *skip_quoted_count(const char *text) {
  if (*text++ != '\'') return nullptr;
  if (*text == '-') ++text;
  if (*text < '1' || *text > '9') return nullptr;
  int magnitude = 0;
  while (*text >= '0' && *text <= '9') {
    magnitude = magnitude * 10 + (*text++ - '0');
    if (magnitude > 128) return nullptr;
  }
  if (*text++ != '\'') return nullptr;
  return text;
}

// A closing text is "/insn" alone, or followed by " type='NAME'",
// " dsize='N'" and " delay='N'", in that order, each at most once.
bool is_well_formed_closing(const char *event) {
  static const char *const type_names[] = {
      "branch", "condbranch", "jsr", "condjsr", "dref", "dref2", "unknown"};
  const char *rest = event + 5;
  if (*rest == '\0') return true;
  bool any = false;
  if (std::strncmp(rest, " type='", 7) == 0) {
    rest += 7;
    const char *quote = std::strchr(rest, '\'');
    if (quote == nullptr) return false;
    std::size_t length = static_cast<std::size_t>(quote - rest);
    bool known = false;
    for (const char *name : type_names)
      known = known || (std::strlen(name) == length &&
                        std::strncmp(rest, name, length) == 0);
    if (!known) return false;
    rest = quote + 1;
    any = true;
  }
  if (std::strncmp(rest, " dsize=", 7) == 0) {
    rest = skip_quoted_count(rest + 7);
    if (rest == nullptr) return false;
    any = true;
  }
  if (std::strncmp(rest, " delay=", 7) == 0) {
    rest = skip_quoted_count(rest + 7);
    if (rest == nullptr) return false;
    any = true;
  }
  return any && *rest == '\0';
}

void protocol_checker::record(const char *kind, const char *text,
                              std::uintptr_t arg) {
  if (!keep_transcript_) return;
  char number[32];
  std::snprintf(number, sizeof number, " %#jx\n",
                static_cast<std::uintmax_t>(arg));
  transcript_ += kind;
  transcript_ += text;
  transcript_ += number;
}

void *protocol_checker::on_event(void *stream, const char *event, void *arg) {
  if (stream != event_stream_)
    fail("event stream %p, not the %p passed", stream, event_stream_);
  if (event == nullptr) fail("null event text");
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(arg);

  switch (phase_) {
    case call_phase::before_insns:
      if (std::strcmp(event, "insns") != 0)
        fail("first event \"%s\", not \"insns\"", event);
      if (address != start_)
        fail("\"insns\" at %#jx, not at the start %#jx",
             static_cast<std::uintmax_t>(address),
             static_cast<std::uintmax_t>(start_));
      phase_ = call_phase::after_insns;
      break;

    case call_phase::after_insns: {
      if (std::strcmp(event, "mach name='%s'") != 0)
        fail("second event \"%s\", not \"mach name='%%s'\"", event);
      const char *name = static_cast<const char *>(arg);
      if (name == nullptr) fail("\"mach\" without a name");
      arch_rejected_ = std::strcmp(name, rejected_arch_name) == 0;
      if (builtin_arch_expected_ && std::strcmp(name, builtin_arch_name) != 0)
        fail("no \"mach=\" item, yet the architecture is '%s'", name);
      current_kind_ = insn_kind(hash_text(hash_basis, name, std::strlen(name)));
      record("mach ", name, 0);
      phase_ = call_phase::after_mach;
      return nullptr;
    }

    case call_phase::after_mach:
      if (std::strcmp(event, "format bytes-per-line='%p'/") == 0) {
        if (arch_rejected_) fail("\"format\" for a rejected architecture");
        if (address == 0 || address > 64)
          fail("bytes per line %#jx", static_cast<std::uintmax_t>(address));
        phase_ = call_phase::between_insns;
        break;
      }
      [[fallthrough]];
    case call_phase::between_insns:
      if (std::strcmp(event, "insn") == 0) {
        on_insn(address);
      } else if (std::strcmp(event, "/insns") == 0) {
        on_end(address);
      } else {
        fail("event \"%s\" outside an instruction", event);
      }
      break;

    case call_phase::in_insn:
      if (std::strcmp(event, "addr/") == 0) {
        current_kind_.add_addr();
        record("event ", event, address);
        return answer_addr_ ? printed_it : nullptr;
      }
      if (!is_closing_event(event))
        fail("event \"%s\" inside the instruction at %#jx", event,
             static_cast<std::uintmax_t>(insn_address_));
      on_closing(event, address);
      break;

    case call_phase::line_end:
      fail("event \"%s\" before the \"\\n\" that ends the line", event);

    case call_phase::finished:
      fail("event \"%s\" after \"/insns\"", event);
  }
  record("event ", event, address);
  return nullptr;
}

void protocol_checker::on_insn(std::uintptr_t address) {
  if (arch_rejected_) fail("\"insn\" for a rejected architecture");
  if (stopped_) fail("\"insn\" after decoding failed");
  if (address != next_address_)
    fail("\"insn\" at %#jx, not where the last one closed (%#jx)",
         static_cast<std::uintmax_t>(address),
         static_cast<std::uintmax_t>(next_address_));
  if (address < start_ || address >= end_)
    fail("\"insn\" at %#jx, outside [%#jx, %#jx)",
         static_cast<std::uintmax_t>(address),
         static_cast<std::uintmax_t>(start_),
         static_cast<std::uintmax_t>(end_));
  insn_address_ = address;
  phase_ = call_phase::in_insn;
}

void protocol_checker::on_closing(const char *event, std::uintptr_t address) {
  if (!is_well_formed_closing(event)) fail("closing event \"%s\"", event);
  if (address < insn_address_ || address > end_)
    fail("\"%s\" at %#jx for the instruction at %#jx, range end %#jx", event,
         static_cast<std::uintmax_t>(address),
         static_cast<std::uintmax_t>(insn_address_),
         static_cast<std::uintmax_t>(end_));
  stopped_ = address == insn_address_;
  next_address_ = address;
  current_kind_.finish(event);
  phase_ = call_phase::line_end;
}

void protocol_checker::on_end(std::uintptr_t address) {
  if (address != next_address_)
    fail("\"/insns\" at %#jx, not where the last instruction closed (%#jx)",
         static_cast<std::uintmax_t>(address),
         static_cast<std::uintmax_t>(next_address_));
  // A usable architecture decodes a non-empty range to its end, unless the
  // printer failed on an instruction.
  if (!arch_rejected_ && !stopped_ && start_ < end_ && address != end_)
    fail("\"/insns\" at %#jx, before the end %#jx, without a failure",
         static_cast<std::uintmax_t>(address),
         static_cast<std::uintmax_t>(end_));
  reached_ = address;
  phase_ = call_phase::finished;
}

void protocol_checker::on_text(void *stream, const char *format, va_list args) {
  if (stream != text_stream_)
    fail("text stream %p, not the %p passed", stream, text_stream_);
  if (format == nullptr) fail("null text format");

  switch (phase_) {
    case call_phase::before_insns: {
      // The plug-in's own messages, in formats of their own.
      char message[1024];
      std::vsnprintf(message, sizeof message, format, args);
      record("message ", message, 0);
      return;
    }
    case call_phase::in_insn: {
      if (std::strcmp(format, "%s") != 0)
        fail("instruction text in format \"%s\", not \"%%s\"", format);
      const char *text = va_arg(args, const char *);
      if (text == nullptr) fail("null instruction text");
      if (std::strchr(text, '\n') != nullptr)
        fail("a newline inside the text of the instruction at %#jx",
             static_cast<std::uintmax_t>(insn_address_));
      current_kind_.add_text(text);
      record("text ", text, 0);
      return;
    }
    case call_phase::line_end:
      if (std::strcmp(format, "\n") != 0)
        fail("text \"%s\" after a closing event, not \"\\n\"", format);
      record("text ", "\\n", 0);
      phase_ = call_phase::between_insns;
      return;
    default:
      fail("text in format \"%s\" outside an instruction", format);
  }
}

void protocol_checker::finish(std::uintptr_t result) const {
  if (phase_ != call_phase::finished)
    fail("the call returned without \"/insns\"");
  if (result != reached_)
    fail("result %#jx, but \"/insns\" said %#jx",
         static_cast<std::uintmax_t>(result),
         static_cast<std::uintmax_t>(reached_));
}

void *check_event(void *stream, const char *event, void *arg) {
  heap_watch_pause pause;
  if (active_checker == nullptr) fail("event \"%s\" outside a call", event);
  return active_checker->on_event(stream, event, arg);
}

int check_text(void *stream, const char *format, ...) {
  heap_watch_pause pause;
  if (active_checker == nullptr) fail("text outside a call");
  va_list args;
  va_start(args, format);
  active_checker->on_text(stream, format, args);
  va_end(args);
  return 0;
}

// ---------------------------------------------------------------------------
// One call, with the heap watched and stderr's FILE * on /dev/null.
std::uintptr_t call_muffled(void *start, void *end, event_sink_fn event_sink,
                            void *event_stream, text_printf_fn text_printf,
                            void *text_stream, const char *options) {
  FILE *real_stderr = stderr;
  stderr = null_usage_stream;
  heap_watched = true;
  void *result = decode_instructions(start, end, event_sink, event_stream,
                                     text_printf, text_stream, options);
  heap_watched = false;
  stderr = real_stderr;
  return reinterpret_cast<std::uintptr_t>(result);
}

// True when no item of the options begins with "mach=": then the plug-in
// must use its built-in architecture.
bool names_no_arch(const char *options) {
  if (options == nullptr) return true;
  for (const char *item = options;;) {
    if (std::strncmp(item, "mach=", 5) == 0) return false;
    item = std::strchr(item, ',');
    if (item == nullptr) return true;
    ++item;
  }
}

struct call_setup {
  void *start;
  void *end;
  const char *options;
  bool answer_addr;
  bool null_streams;
};

// Stream tokens for the checking host: never dereferenced, only compared.
char event_stream_token;
char text_stream_token;

// A call with the checking host's callbacks; returns its transcript when
// asked to keep one.
std::string call_checked(const call_setup &call, bool keep_transcript,
                         std::uintptr_t *result) {
  void *event_stream = call.null_streams ? nullptr : &event_stream_token;
  void *text_stream = call.null_streams ? nullptr : &text_stream_token;
  protocol_checker checker(reinterpret_cast<std::uintptr_t>(call.start),
                           reinterpret_cast<std::uintptr_t>(call.end),
                           call.answer_addr, event_stream, text_stream,
                           names_no_arch(call.options), keep_transcript);
  active_checker = &checker;
  *result = call_muffled(call.start, call.end, check_event, event_stream,
                         check_text, text_stream, call.options);
  active_checker = nullptr;
  checker.finish(*result);
  return checker.transcript();
}

// A call with the plug-in's default callbacks, to /dev/null. Only the result
// can be checked.
std::uintptr_t call_with_defaults(const call_setup &call, bool drop_events,
                                  bool explicit_fprintf) {
  text_printf_fn text_printf =
      explicit_fprintf ? reinterpret_cast<text_printf_fn>(&std::fprintf)
                       : nullptr;
  std::uintptr_t result = call_muffled(
      call.start, call.end, nullptr, drop_events ? nullptr : null_event_stream,
      text_printf, null_text_stream, call.options);
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(call.start);
  std::uintptr_t end = reinterpret_cast<std::uintptr_t>(call.end);
  bool in_range =
      start < end ? result >= start && result <= end : result == start;
  if (!in_range)
    fail("result %#jx for the range [%#jx, %#jx)",
         static_cast<std::uintmax_t>(result),
         static_cast<std::uintmax_t>(start), static_cast<std::uintmax_t>(end));
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  null_text_stream = open_null_stream(text_buffer, sizeof text_buffer);
  null_event_stream = open_null_stream(event_buffer, sizeof event_buffer);
  null_usage_stream = open_null_stream(usage_buffer, sizeof usage_buffer);
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t flags = data[0];
  const char *options_begin = reinterpret_cast<const char *>(data + 1);
  std::size_t options_length =
      strnlen(options_begin, std::min(size - 1, max_options_length));
  std::string options(options_begin, options_length);
  // The NUL that ends the options, when there is one, belongs to them.
  std::size_t code_offset = 1 + options_length;
  if (code_offset < size && data[code_offset] == '\0') ++code_offset;

  guarded_code code(data + code_offset, size - code_offset,
                    (flags & flag_code_after_guard) != 0);
  call_setup call;
  call.start = code.begin();
  call.end = code.end();
  if ((flags & flag_inverted_range) != 0) std::swap(call.start, call.end);
  call.options = options.empty() && (flags & flag_null_options) != 0
                     ? nullptr
                     : options.c_str();
  call.answer_addr = (flags & flag_answer_addr_or_drop_events) != 0;
  call.null_streams = (flags & flag_null_streams_or_explicit_fprintf) != 0;

  std::uintptr_t result = 0;
  std::string transcript;
  if ((flags & flag_default_callbacks) != 0) {
    result = call_with_defaults(
        call, (flags & flag_answer_addr_or_drop_events) != 0,
        (flags & flag_null_streams_or_explicit_fprintf) != 0);
    call.answer_addr = false;
    call.null_streams = false;
  } else {
    transcript = call_checked(call, (flags & flag_repeat_call) != 0, &result);
  }

  if ((flags & flag_repeat_call) != 0) {
    std::uintptr_t repeated_result = 0;
    std::string repeated = call_checked(call, true, &repeated_result);
    if (repeated_result != result)
      fail("a second call stopped at %#jx, the first at %#jx",
           static_cast<std::uintmax_t>(repeated_result),
           static_cast<std::uintmax_t>(result));
    if (!transcript.empty() && repeated != transcript)
      fail("a second call sent other events or text:\n%s\n--- then ---\n%s",
           transcript.c_str(), repeated.c_str());
  }
  return 0;
}
