/*
 * Drives the plug-in through its C entry point and turns what it sends back into strings that a
 * test can compare. A recording_host makes itself the current host for the length of a decode
 * call, the callbacks append events and text to its records in order of arrival, and the readers
 * such as transcript() and text() build their strings from those records afterwards. The current
 * host is a single global pointer, so only one host can record at a time. captured_fd works beside
 * this on file descriptors and catches output that does not pass through the callbacks.
 */
#include "plugin_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ruvex_test {

// The static is initialised on the first call and the library is never closed, so the pointer
// stays valid until the process ends. A failed load aborts, as no test could go on without the
// entry.
decode_instructions_fn plugin_entry() {
  static decode_instructions_fn entry = [] {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
    void *handle = dlopen(RUVEX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", RUVEX_PLUGIN_PATH,
                   dlerror());
      std::abort();
    }
    auto found = reinterpret_cast<decode_instructions_fn>(
        dlsym(handle, DECODE_INSTRUCTIONS_SYMBOL));
    if (found == nullptr) {
      std::fprintf(stderr, "%s lacks %s\n", RUVEX_PLUGIN_PATH,
                   DECODE_INSTRUCTIONS_SYMBOL);
      std::abort();
    }
    return found;
  }();
  return entry;
}

namespace {
// Null outside start_recording() and stop_recording(). The callbacks use it unchecked, so they may
// run only between the two.
recording_host *current_host = nullptr;

// What the argument means depends on the event: a string for mach, a plain number for format, an
// address for the rest. The mach name is read only now, so the string must outlive the decode
// call.
std::string format_event(const host_record &r, std::uintptr_t base) {
  std::string word = r.text;
  if (r.text == "mach name='%s'")
    return "<mach " + std::string(reinterpret_cast<const char *>(r.arg)) + ">";
  if (r.text == "format bytes-per-line='%p'/")
    return "<format " + std::to_string(static_cast<long>(r.arg)) + ">";
  char address[64];
  // The subtraction is unsigned and wraps for an address below the base, which the signed view
  // then reveals: with base 0x1000, 0xffe gives -2.
  std::uintptr_t offset = r.arg - base;
  if (static_cast<std::intptr_t>(offset) < 0)
    std::snprintf(address, sizeof address, "-%lu",
                  static_cast<unsigned long>(0 - offset));
  else
    std::snprintf(address, sizeof address, "+%lu",
                  static_cast<unsigned long>(offset));
  return "<" + word + " " + address + ">";
}
}  // namespace

void *recording_host::on_event(void *stream, const char *event, void *arg) {
  recording_host *host = current_host;
  host->records.push_back({record_kind::event, event,
                           reinterpret_cast<std::uintptr_t>(arg), stream, ""});
  // The address goes in as a text record, so it appears in text() where the plug-in wanted it.
  // Returning non-null, here simply the host, tells the plug-in that it was answered.
  if (std::strcmp(event, "addr/") == 0 && host->answer_addr) {
    char printed[32];
    std::snprintf(printed, sizeof printed, "0x%lx",
                  static_cast<unsigned long>(
                      reinterpret_cast<std::uintptr_t>(arg) - host->base));
    host->records.push_back({record_kind::text, printed, 0, stream, ""});
    return host;
  }
  return nullptr;
}

bool format_text(std::string *text, const char *format, va_list args) {
  text->clear();
  va_list measuring;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // real one.
  va_copy(measuring, args);
  int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length < 0) return false;
  // One byte more for the terminator vsnprintf writes.
  text->resize(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(&(*text)[0], text->size(), format, args);
  text->pop_back();
  return true;
}

// Returns the length as printf does, or -1 for a refused format.
int recording_host::on_text(void *stream, const char *format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  bool formatted = format_text(&text, format, args);
  va_end(args);
  // A refused format shows in the transcript instead of passing unseen.
  if (!formatted) text = std::string("<format refused: ") + format + ">";
  current_host->records.push_back({record_kind::text, text, 0, stream, format});
  return formatted ? static_cast<int>(text.size()) : -1;
}

void recording_host::start_recording() { current_host = this; }

void recording_host::stop_recording() { current_host = nullptr; }

std::uintptr_t recording_host::decode(const void *start, const void *end,
                                      const char *options) {
  start_recording();
  // Set only when still 0, so later calls on the same host keep measuring from the first start.
  if (base == 0) base = reinterpret_cast<std::uintptr_t>(start);
  void *result = plugin_entry()(
      const_cast<void *>(start), const_cast<void *>(end),
      use_event_callback ? on_event : nullptr, event_stream,
      use_text_callback ? on_text : nullptr, text_stream, options);
  stop_recording();
  return reinterpret_cast<std::uintptr_t>(result);
}

std::uintptr_t recording_host::decode(const std::vector<unsigned char> &code,
                                      const char *options) {
  // Replaces the base each time. Earlier event records are then shown relative to the new one,
  // because transcript() works out offsets when it is called.
  base = reinterpret_cast<std::uintptr_t>(code.data());
  return decode(code.data(), code.data() + code.size(), options);
}

std::string recording_host::transcript() const {
  std::string out;
  for (const host_record &r : records) {
    if (r.kind == record_kind::event)
      out += format_event(r, base);
    else if (r.text == "\n")
      out += "|\\n|";
    else
      out += r.text;
  }
  return out;
}

std::string recording_host::text() const {
  std::string out;
  for (const host_record &r : records)
    if (r.kind == record_kind::text) out += r.text;
  return out;
}

std::vector<std::string> recording_host::text_calls() const {
  std::vector<std::string> out;
  for (const host_record &r : records)
    if (r.kind == record_kind::text) out.push_back(r.text);
  return out;
}

std::vector<std::string> recording_host::event_texts() const {
  std::vector<std::string> out;
  for (const host_record &r : records)
    if (r.kind == record_kind::event) out.push_back(r.text);
  return out;
}

std::string decode_lines(const std::vector<unsigned char> &code,
                         const char *options) {
  recording_host host;
  host.answer_addr = true;
  host.decode(code, options);
  return host.text();
}

// Every character that is not a hex digit is skipped, and digits pair up across the gaps: "48 e5"
// gives 0x48 and 0xe5. An odd digit at the end is dropped.
std::vector<unsigned char> hex_bytes(const char *hex) {
  std::vector<unsigned char> bytes;
  unsigned value = 0;
  int digits = 0;
  for (const char *p = hex; *p != '\0'; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9')
      digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      digit = *p - 'A' + 10;
    else
      continue;
    value = value * 16 + static_cast<unsigned>(digit);
    if (++digits == 2) {
      bytes.push_back(static_cast<unsigned char>(value));
      value = 0;
      digits = 0;
    }
  }
  return bytes;
}

// Gives an empty string if the pipe cannot be opened, and does not pass on the command's exit
// status.
std::string command_output(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

captured_fd::captured_fd(int fd) : fd_(fd) {
  // Sends text buffered before the capture to its old destination, or it would turn up in the
  // captured file.
  std::fflush(nullptr);
  char path[] = "/tmp/ruvex-capture-XXXXXX";
  capture_fd_ = mkstemp(path);
  // The file lives on through its descriptor, and nothing is left behind in /tmp.
  unlink(path);
  saved_fd_ = dup(fd_);
  dup2(capture_fd_, fd_);
}

captured_fd::~captured_fd() { finish(); }

std::string captured_fd::finish() {
  // The destructor calls this too, so a second call must return the saved text without touching
  // the descriptors again.
  if (done_) return captured_;
  done_ = true;
  // Must come before the descriptor is restored, so that text still in stdio buffers lands in the
  // capture.
  std::fflush(nullptr);
  dup2(saved_fd_, fd_);
  close(saved_fd_);
  // The duplicated descriptors share one file offset, which the writes have left at the end.
  lseek(capture_fd_, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(capture_fd_, buffer, sizeof buffer)) > 0)
    captured_.append(buffer, static_cast<std::size_t>(n));
  close(capture_fd_);
  return captured_;
}

}  // namespace ruvex_test
