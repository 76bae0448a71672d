// Options as a host gives them: they change what the printer makes of the
// code, "help" prints the summary, and a name the lookup rejects is reported
// instead of decoded.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace {

using ruvex_test::captured_fd;
using ruvex_test::decode_lines;
using ruvex_test::hex_bytes;
using ruvex_test::plugin_entry;
using ruvex_test::recording_host;
using ruvex_test::summary_header;
using ruvex_test::summary_lines;

// The recording host receives the header and the lines back to back, because the library's usage
// that belongs between them never reaches its callback.
std::string summary_without_usage() {
  return std::string(summary_header) + summary_lines;
}

// Each row is decoded from scratch through decode_lines, so the text is exactly what the options
// make of the bytes.
TEST(PrinterOptions, ChangeSyntaxModeAndSuffix) {
  // The same bytes change meaning with the mode: in 64-bit code 48 is a prefix of the mov that
  // follows, so 55 48 89 e5 is two instructions, while under i386 it is an instruction of its own,
  // dec %eax, and three come out. Where two names are given, the later one wins, whether or not it
  // repeats "mach=". An empty "mach=" keeps the default, 64-bit Intel syntax. With data16 the
  // immediate of b8 shrinks to two bytes, so 34 12 reads as 0x1234.
  struct option_case {
    const char *options;
    const char *code;
    const char *text;
  } cases[] = {
      {"", "55 48 89 e5", "push   rbp\nmov    rbp,rsp\n"},
      {"att", "55 48 89 e5", "push   %rbp\nmov    %rsp,%rbp\n"},
      {"mach=i386", "55 48 89 e5",
       "push   %ebp\ndec    %eax\nmov    %esp,%ebp\n"},
      {"mach=i386:intel", "55 89 e5", "push   ebp\nmov    ebp,esp\n"},
      {"mach=i8086", "55 89 e5", "push   %bp\nmov    %sp,%bp\n"},
      {"mach=i386:x86-64", "48 89 e5", "mov    %rsp,%rbp\n"},
      {"mach=i386:x86-64,suffix", "48 89 e5", "movq   %rsp,%rbp\n"},
      {"mach=i386,x86-64", "48 89 e5", "mov    %rsp,%rbp\n"},
      {"mach=i386,mach=i386:x86-64:intel", "48 89 e5", "mov    rbp,rsp\n"},
      {"mach=I386:X86-64:INTEL", "48 89 e5", "mov    rbp,rsp\n"},
      {"mach=", "48 89 e5", "mov    rbp,rsp\n"},
      {"data16", "b8 34 12", "mov    ax,0x1234\n"},
      {"ruvex-anything,att", "48 89 e5", "mov    %rsp,%rbp\n"},
      {"att-mnemonic", "48 98", "cltq\n"},
  };
  for (const option_case &c : cases) {
    EXPECT_EQ(decode_lines(hex_bytes(c.code), c.options), c.text)
        << "options \"" << c.options << "\", code " << c.code;
  }
}

// Upper-case input comes back in lower case, which shows that the name sent is not an echo of the
// option string.
TEST(PrinterOptions, MachEventCarriesTheRecordsOwnName) {
  std::vector<unsigned char> code = hex_bytes("90");
  struct mach_case {
    const char *options;
    const char *mach;
  } cases[] = {{"", "i386:x86-64:intel"},
               {"mach=I386:X86-64:INTEL", "i386:x86-64:intel"},
               {"mach=i386", "i386"},
               {"mach=i8086", "i8086"},
               {"mach=i386:x64-32", "i386:x64-32"}};
  for (const mach_case &c : cases) {
    // A fresh host for each row keeps the records of one call out of the next transcript.
    recording_host host;
    host.decode(code, c.options);
    // Searching for both events as one string also demands that format follows mach directly, with
    // no text or event between them.
    EXPECT_NE(
        host.transcript().find(std::string("<mach ") + c.mach + "><format 7>"),
        std::string::npos)
        << "options \"" << c.options << "\": " << host.transcript();
  }
}

TEST(OptionSummary, HostCallbackGetsTheLinesAndStderrTheUsage) {
  std::vector<unsigned char> code = hex_bytes("90");
  recording_host host;
  captured_fd err(2);
  // Start and end are equal, so the one byte is never decoded and the transcript holds no insn
  // event.
  host.decode(code.data(), code.data(), "help");
  std::string usage = err.finish();
  EXPECT_EQ(host.text(), summary_without_usage());
  EXPECT_NE(usage.find("i386/x86-64"), std::string::npos)
      << "the library's own usage goes to stderr: " << usage;
  // The summary comes before every event.
  EXPECT_EQ(host.transcript(),
            summary_without_usage() +
                "<insns +0><mach i386:x86-64:intel><format 7></insns +0>");
}

// The usage text is the library's own, so the test does not spell it out: a first run with a
// recording host catches it on standard error, and that copy then becomes the middle part of what
// the stream must hold.
TEST(OptionSummary, FprintfStreamGetsEverythingInOrder) {
  std::vector<unsigned char> code = hex_bytes("90");
  std::string usage;
  {
    recording_host host;
    captured_fd err(2);
    host.decode(code.data(), code.data(), "help");
    usage = err.finish();
  }
  // Passing no callback and passing fprintf itself must give the same output, with the usage in
  // its place between header and lines.
  for (bool explicit_fprintf : {false, true}) {
    SCOPED_TRACE(explicit_fprintf ? "fprintf passed" : "default callback");
    FILE *stream = std::tmpfile();
    captured_fd err(2);
    // With neither an event callback nor an event stream no mark-up is written, so the file holds
    // the text alone.
    plugin_entry()(code.data(), code.data(), nullptr, nullptr,
                   explicit_fprintf
                       ? reinterpret_cast<text_printf_fn>(&std::fprintf)
                       : nullptr,
                   stream, "help");
    EXPECT_EQ(err.finish(), "") << "nothing goes to stderr";
    std::fflush(stream);
    // A stream open for both writing and reading has to be repositioned before the first read.
    std::rewind(stream);
    std::string written;
    // An int keeps EOF apart from a byte of value 0xff.
    int ch;
    while ((ch = std::fgetc(stream)) != EOF) written += static_cast<char>(ch);
    std::fclose(stream);
    EXPECT_EQ(written, summary_header + usage + summary_lines);
  }
}

// Callbacks and streams are all null here, and the rejected name is what brings up the summary.
TEST(OptionSummary, NoCallbackAtAllPrintsToStandardOutput) {
  std::vector<unsigned char> code = hex_bytes("90");
  captured_fd out(1);
  plugin_entry()(code.data(), code.data(), nullptr, nullptr, nullptr, nullptr,
                 "mach=x86-64");
  std::string printed = out.finish();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(printed.rfind("ruvex: bad mach=x86-64\nruvex output options:\n", 0),
            0u)
      << printed;
  EXPECT_NE(printed.find("i386/x86-64"), std::string::npos);
}

// The formats a host's text callback receives, unformatted.
std::vector<std::string> *received_formats = nullptr;
// Keeps the format and ignores the arguments. The callback has nowhere else to find its list, so
// received_formats must be set before the plug-in is called.
int record_format(void *, const char *format, ...) {
  received_formats->push_back(format);
  return 0;
}

TEST(OptionSummary, FixedLinesArriveAsTheFormatItself) {
  // Hosts that print the format alone, or hand it to their own printf, see
  // the summary's lines as they are; only the name given to "mach=" is an
  // argument.
  std::vector<std::string> formats;
  received_formats = &formats;
  captured_fd quiet_usage(2);
  unsigned char nothing = 0;
  plugin_entry()(&nothing, &nothing, nullptr, nullptr, record_format, nullptr,
                 "mach=nope");
  // The list is local to this test, so the pointer must not outlive it.
  received_formats = nullptr;
  // The message comes in three calls, and the name is left out of the second because it travels as
  // the argument of %s.
  const std::vector<std::string> expected = {
      "ruvex: ",
      "bad mach=%s",
      "\n",
      "ruvex output options:\n",
      "  mach=<arch>   select disassembly mode\n",
      "  mach=i386     select 32-bit mode\n",
      "  mach=i386:x86-64 select 64-bit mode\n",
      "  suffix        always print instruction suffix\n",
      "  help          print this message\n",
  };
  EXPECT_EQ(formats, expected);
}

// A rejected name on a range nobody may read: the plug-in must not touch it.
class RejectedName : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any read of a PROT_NONE page faults, so a plug-in that looked at the code would crash the
    // test, not merely fail a comparison.
    page_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page_, MAP_FAILED);
  }
  void TearDown() override { munmap(page_, 4096); }
  void *page_ = nullptr;
};

TEST_F(RejectedName, IsReportedAndNothingIsDecoded) {
  // In a transcript the message's own line break, a text call of its own,
  // shows as |\n|.
  struct rejected_case {
    // These are std::string, not pointers, because several rows are put together at run time.
    std::string options;
    std::string text;
  } cases[] = {
      {"mach=x86-64", "ruvex: bad mach=x86-64|\\n|" + summary_without_usage()},
      {"mach=amd64", "ruvex: bad mach=amd64|\\n|" + summary_without_usage()},
      {"mach=%d", "ruvex: bad mach=%d|\\n|" + summary_without_usage()},
      {"mach=%s%n%s", "ruvex: bad mach=%s%n%s|\\n|" + summary_without_usage()},
      {"mach=" + std::string(295, 'q'),
       "ruvex: bad mach=" + std::string(63, 'q') + "|\\n|" +
           summary_without_usage()},
      {"help,mach=nope", summary_without_usage() + "ruvex: bad mach=nope|\\n|" +
                             summary_without_usage()},
      {"mach=nope,help", summary_without_usage() + "ruvex: bad mach=nope|\\n|" +
                             summary_without_usage()},
  };
  // The rows with percent signs show that the name is printed as data, not as a format. Of the 295
  // q's only 63 appear in the message. With "help" and a bad name together, the order makes no
  // difference: the summary for help comes first, then the message with a summary of its own.
  for (const rejected_case &c : cases) {
    SCOPED_TRACE("options \"" + c.options + "\"");
    // An empty range and a whole page must give the same result.
    for (std::size_t length : {std::size_t{0}, std::size_t{4096}}) {
      recording_host host;
      captured_fd quiet_usage(2);
      char *start = static_cast<char *>(page_);
      std::uintptr_t result =
          host.decode(start, start + length, c.options.c_str());
      // Getting the start back means that no byte was consumed.
      EXPECT_EQ(result, reinterpret_cast<std::uintptr_t>(start));
      // After a rejected name there is no format event, and /insns still stands at +0.
      EXPECT_EQ(host.transcript(),
                c.text + "<insns +0><mach unknown></insns +0>");
    }
  }
}

// The complaint is not limited to the first call: three calls in one process each give the full
// message and summary.
TEST_F(RejectedName, IsReportedAgainAtEveryCall) {
  for (int call = 0; call < 3; ++call) {
    recording_host host;
    captured_fd quiet_usage(2);
    host.decode(page_, static_cast<char *>(page_) + 16, "mach=i486");
    // text() leaves the lone line break as it is, without the bars that transcript() puts round
    // it.
    EXPECT_EQ(host.text(), "ruvex: bad mach=i486\n" + summary_without_usage())
        << "call " << call;
  }
  // And a usable name afterwards decodes as usual.
  EXPECT_EQ(decode_lines(hex_bytes("90"), ""), "nop\n");
}

}  // namespace
