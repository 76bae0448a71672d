// The plug-in's text against objdump's for the same bytes, line for line:
// both print through the same library, so any difference is the bridge's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "code_at_four_gigabytes.h"
#include "plugin_host.h"

namespace {

using ruvex_test::command_output;

// The instruction column of objdump's listing: lines "addr:\tbytes\ttext";
// lines with bytes alone continue a long instruction.
std::vector<std::string> objdump_lines(const std::string &file,
                                       const char *machine,
                                       const char *options) {
  // -b binary reads the file as raw bytes starting at address 0, and -z keeps runs of zero bytes
  // listed in full, where objdump would otherwise shorten them and the line counts would part.
  std::string command = std::string("objdump -D -z -b binary -m ") + machine;
  if (options[0] != '\0') command += std::string(" -M ") + options;
  command += " '" + file + "'";
  std::istringstream listing(command_output(command));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(listing, line)) {
    // Keeps only lines whose first tab follows a colon, which drops headings. The test for 0 comes
    // before the index, so line[first_tab - 1] stays in bounds. For example, "0:\t55\tpush   rbp"
    // yields "push   rbp".
    std::size_t first_tab = line.find('\t');
    if (first_tab == std::string::npos || first_tab == 0 ||
        line[first_tab - 1] != ':')
      continue;
    std::size_t second_tab = line.find('\t', first_tab + 1);
    if (second_tab == std::string::npos) continue;
    lines.push_back(line.substr(second_tab + 1));
  }
  return lines;
}

// What an objdump-like host gathers: the text, and the code's start, from
// which it counts the targets (see code_at_four_gigabytes.h).
struct objdump_like_host {
  std::string text;
  std::uintptr_t base = 0;
};
// The recorder of the call in progress. The callbacks reach it here and ignore their stream
// argument; plugin_lines sets it before the call and clears it after, so neither callback may run
// outside that span.
objdump_like_host *host = nullptr;

// Appends one piece of text and, like fprintf, returns its length, or a negative value on failure.
// A line may arrive in several pieces, so splitting waits until the call is over.
int gather_text(void *, const char *format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  bool formatted = ruvex_test::format_text(&text, format, args);
  va_end(args);
  if (!formatted) {
    ADD_FAILURE() << "the plug-in passed a format the C library refuses: \""
                  << format << "\"";
    return -1;
  }
  host->text += text;
  return static_cast<int>(text.size());
}

// Prints targets as objdump does for code at address 0. Subtracting the base turns base + 0x1234
// into 0x1234. A target below 4 GiB is printed unchanged: the code starts at a multiple of 4 GiB,
// so an address cut to 32 bits already equals the offset. Returning arg, which is non-null for a
// non-zero target, marks the address as answered; null leaves other events alone.
void *print_address_as_objdump(void *, const char *event, void *arg) {
  if (std::strcmp(event, "addr/") != 0) return nullptr;
  std::uintptr_t target = reinterpret_cast<std::uintptr_t>(arg);
  std::uintptr_t offset =
      target < (std::uintptr_t{1} << 32) ? target : target - host->base;
  char printed[32];
  std::snprintf(printed, sizeof printed, "0x%lx",
                static_cast<unsigned long>(offset));
  host->text += printed;
  return arg;
}

// Decodes a copy of the code and splits the gathered text into lines. If mapping fails, the
// message is returned as the only line, so it shows up in the comparison as the first difference.
std::vector<std::string> plugin_lines(const std::vector<unsigned char> &code,
                                      const char *options) {
  code_at_four_gigabytes placed;
  if (!placed.map(code.size())) {
    return {std::string("cannot map the code at a multiple of 4 GiB: ") +
            std::strerror(errno)};
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!code.empty()) std::memcpy(placed.start(), code.data(), code.size());
  objdump_like_host recorder;
  recorder.base = reinterpret_cast<std::uintptr_t>(placed.start());
  host = &recorder;
  ruvex_test::plugin_entry()(placed.start(), placed.start() + code.size(),
                             print_address_as_objdump, nullptr, gather_text,
                             nullptr, options);
  host = nullptr;
  std::vector<std::string> lines;
  std::istringstream text(recorder.text);
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

// Creates a uniquely named file, which the caller must unlink. The loop is there because write may
// accept fewer bytes than asked; an error or a zero count ends it early.
std::string write_temp(const std::vector<unsigned char> &bytes) {
  char path[] = "/tmp/ruvex-objdump-XXXXXX";
  int fd = mkstemp(path);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

// Returns an empty vector when the file cannot be opened, so callers check the size.
std::vector<unsigned char> read_file(const std::string &path) {
  std::vector<unsigned char> bytes;
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  unsigned char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);
  return bytes;
}

// Reports the first line that differs, with its neighbours.
void expect_same_lines(const std::vector<std::string> &ours,
                       const std::vector<std::string> &theirs) {
  // Without a floor, two nearly empty listings would agree and the test would pass on nothing.
  ASSERT_GT(theirs.size(), 1000u) << "objdump listed next to nothing";
  std::size_t common = std::min(ours.size(), theirs.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (ours[i] == theirs[i]) continue;
    ADD_FAILURE() << "instruction " << i << " differs:\n  ruvex:   \""
                  << ours[i] << "\"\n  objdump: \"" << theirs[i] << "\""
                  << (i > 0 ? "\n  after:   \"" + theirs[i - 1] + "\"" : "");
    // Stops at the first difference: once one instruction is decoded with another length, the
    // lines after it no longer correspond.
    return;
  }
  // Reached when the common part agrees, so this catches one listing being a mere prefix of the
  // other.
  EXPECT_EQ(ours.size(), theirs.size()) << "number of instructions";
}

TEST(Objdump, LibcTextInTheDefaultMode) {
  // The empty file only reserves a name, which objcopy then overwrites with the section's bytes.
  std::string text_file = write_temp({});
  // The C library the build found (RUVEX_LIBC).
  std::string libc = RUVEX_LIBC;
  ASSERT_EQ(std::system(("objcopy -O binary --only-section=.text '" + libc +
                         "' '" + text_file + "'")
                            .c_str()),
            0)
      << "cannot take .text out of " << libc;
  std::vector<unsigned char> code = read_file(text_file);
  ASSERT_GT(code.size(), 100000u);
  // objdump reads the same file that was loaded into code, so it must run before the unlink.
  std::vector<std::string> theirs =
      objdump_lines(text_file, "i386:x86-64", "intel");
  std::vector<std::string> ours = plugin_lines(code, "");
  unlink(text_file.c_str());
  expect_same_lines(ours, theirs);
}

// One mode in both vocabularies. The plug-in takes machine and syntax in a single string, objdump
// as two switches: "mach=i386:intel" pairs with -m i386 and -M intel.
struct mode_case {
  const char *what;
  const char *options;      // ours
  const char *machine;      // objdump's -m
  const char *objdump_opt;  // objdump's -M
};

TEST(Objdump, RandomBytesInEveryMode) {
  const mode_case modes[] = {
      {"64-bit AT&T", "mach=i386:x86-64", "i386:x86-64", ""},
      {"32-bit", "mach=i386", "i386", ""},
      {"16-bit", "mach=i8086", "i8086", ""},
      {"64-bit AT&T with suffixes", "mach=i386:x86-64,suffix", "i386:x86-64",
       "suffix"},
      {"64-bit Intel", "", "i386:x86-64", "intel"},
      {"32-bit Intel", "mach=i386:intel", "i386", "intel"},
  };
  // A fixed seed gives the same bytes on each run, so a reported instruction number can be found
  // again.
  std::mt19937 random(4096);
  std::vector<unsigned char> code(256 * 1024);
  for (unsigned char &byte : code) byte = static_cast<unsigned char>(random());
  // The modes share this one file, so it is removed only after the loop.
  std::string file = write_temp(code);
  for (const mode_case &mode : modes) {
    SCOPED_TRACE(mode.what);
    expect_same_lines(plugin_lines(code, mode.options),
                      objdump_lines(file, mode.machine, mode.objdump_opt));
  }
  unlink(file.c_str());
}

}  // namespace
