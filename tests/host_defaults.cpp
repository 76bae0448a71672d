// What stands in for absent callbacks, streams and options.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace {

using ruvex_test::captured_fd;
using ruvex_test::hex_bytes;
using ruvex_test::plugin_entry;
using ruvex_test::recording_host;

// push rbp; call +0; ret
const std::vector<unsigned char> code = hex_bytes("55 e8 00 00 00 00 c3");

// The call is five bytes at offset 1 with displacement 0, so its target is 1 + 5 + 0 = 6, the ret.
// The target is an absolute address, so the expected text has to be built from wherever the
// vector's bytes lie at run time.
std::string expected_text(const std::vector<unsigned char> &bytes) {
  char text[128];
  std::snprintf(text, sizeof text, "push   rbp\ncall   0x%08lx\nret\n",
                reinterpret_cast<unsigned long>(bytes.data() + 6));
  return text;
}

// The entry point takes plain void pointers, hence the const_cast on the constant bytes.
void *start() { return const_cast<unsigned char *>(code.data()); }
void *end() { return const_cast<unsigned char *>(code.data() + code.size()); }

// Reads the whole stream from its beginning. The flush and rewind come first because the stream
// was just written to and stands at its end.
std::string read_all(FILE *stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string out;
  // An int, so that a 0xff byte stays distinct from EOF.
  int c;
  while ((c = std::fgetc(stream)) != EOF) out += static_cast<char>(c);
  return out;
}

// The capture of descriptor 1 has to be in place before the call, since the plug-in writes
// straight to stdout.
TEST(Defaults, NoCallbacksAtAllPrintToStandardOutput) {
  captured_fd out(1);
  plugin_entry()(start(), end(), nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(out.finish(), expected_text(code))
      << "text goes to stdout; no event reaches anyone; addresses are "
         "printed by the library";
}

// Stdout is captured as well as the stream, so text sent to both places would fail the first
// check.
TEST(Defaults, TextStreamWithoutCallbackGetsTheText) {
  FILE *stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  captured_fd out(1);
  plugin_entry()(start(), end(), nullptr, nullptr, nullptr, stream, "");
  EXPECT_EQ(out.finish(), "") << "nothing may go to stdout";
  EXPECT_EQ(read_all(stream), expected_text(code));
  std::fclose(stream);
}

TEST(Defaults, FprintfPassedExplicitlyBehavesLikeTheDefault) {
  FILE *stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  plugin_entry()(start(), end(), nullptr, nullptr,
                 reinterpret_cast<text_printf_fn>(&std::fprintf), stream, "");
  EXPECT_EQ(read_all(stream), expected_text(code));
  std::fclose(stream);
}

TEST(Defaults, FprintfPassedWithoutAStreamWritesToStandardOutput) {
  // fprintf cannot write to a null stream; a host's own callback would be
  // given the null it passed, but fprintf gets stdout, as by default.
  for (const char *options : {"", "help"}) {
    SCOPED_TRACE(std::string("options \"") + options + "\"");
    captured_fd out(1);
    plugin_entry()(start(), end(), nullptr, nullptr,
                   reinterpret_cast<text_printf_fn>(&std::fprintf), nullptr,
                   options);
    std::string printed = out.finish();
    std::string text = expected_text(code);
    // Guards the subtraction below: with less output than the expected text, the unsigned
    // difference would wrap and substr would throw instead of reporting a failure.
    ASSERT_GE(printed.size(), text.size()) << printed;
    // Compares only the tail, because with "help" the list of options is printed ahead of the
    // decoded text.
    EXPECT_EQ(printed.substr(printed.size() - text.size()), text);
    if (options[0] != '\0') {
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(printed.rfind(ruvex_test::summary_header, 0), 0u) << printed;
      EXPECT_NE(printed.find("i386/x86-64"), std::string::npos)
          << "the printer's list of options goes to stdout too: " << printed;
    }
  }
}

TEST(Defaults, HostCallbacksKeepTheirNullStreams) {
  recording_host host;  // both streams null
  host.decode(code, "");
  ASSERT_FALSE(host.records.empty());
  for (const auto &r : host.records)
    EXPECT_EQ(r.stream, nullptr)
        << (r.kind == ruvex_test::record_kind::event ? "event " : "text ")
        << r.text << " got a stream the host never gave";
}

TEST(Defaults, HostStreamsArriveUnchanged) {
  // The two variables are never read or written through the pointers; they only supply two
  // distinct addresses to recognise.
  int event_marker = 0, text_marker = 0;
  recording_host host;
  host.event_stream = &event_marker;
  host.text_stream = &text_marker;
  host.decode(code, "");
  int events = 0, text_calls = 0;
  for (const auto &r : host.records)
    ++(r.kind == ruvex_test::record_kind::event ? events : text_calls);
  // Without records of both kinds the check below would pass on nothing.
  ASSERT_GT(events, 0) << "no event reached the host callback";
  ASSERT_GT(text_calls, 0) << "no text reached the host callback";
  for (const auto &r : host.records)
    EXPECT_EQ(r.stream, r.kind == ruvex_test::record_kind::event
                            ? static_cast<void *>(&event_marker)
                            : static_cast<void *>(&text_marker))
        << r.text;
}

// Tag mark-up leaves "addr/" unanswered by returning null, so the library prints the target
// itself. An event with an argument after a slash becomes two tags: "/insn type='%s'" with jsr
// gives "<dis:insn_done type='jsr'/></dis:insn>", while a bare "/insn" gives just "</dis:insn>".
TEST(Defaults, EventStreamWithoutCallbackGetsTagMarkup) {
  FILE *events = std::tmpfile();
  ASSERT_NE(events, nullptr);
  recording_host host;
  host.use_event_callback = false;
  host.event_stream = events;
  host.decode(code, "");
  EXPECT_EQ(read_all(events),
            "<dis:insns><dis:mach name='i386:x86-64:intel'>"
            "<dis:format bytes-per-line='0x7'/>"
            "<dis:insn></dis:insn><dis:insn><dis:addr/>"
            "<dis:insn_done type='jsr'/></dis:insn><dis:insn></dis:insn>"
            "</dis:insns>");
  std::fclose(events);
  EXPECT_EQ(host.text(), expected_text(code))
      << "the addresses go out through the text callback";
}

TEST(Defaults, NullAndEmptyOptionsAreTheSame) {
  recording_host with_null, with_empty;
  with_null.decode(code, nullptr);
  with_empty.decode(code, "");
  EXPECT_EQ(with_null.transcript(), with_empty.transcript());
  // Equality alone would also hold if both calls chose the same wrong mode, so the default is
  // pinned by name.
  EXPECT_NE(with_null.transcript().find("<mach i386:x86-64:intel>"),
            std::string::npos);
}

// The first call selects AT&T syntax with suffixes, and the later two ask for the defaults in both
// spellings.
TEST(Defaults, NothingCarriesOverToTheNextCall) {
  std::vector<unsigned char> mov = hex_bytes("48 89 e5");
  recording_host first, second, fresh;
  first.decode(mov, "mach=i386:x86-64,suffix");
  second.decode(mov, nullptr);
  fresh.decode(mov, "");
  EXPECT_EQ(first.text(), "movq   %rsp,%rbp\n");
  EXPECT_EQ(second.transcript(), fresh.transcript());
  // The fresh host also decodes after the first call, so a leaked setting could alter both
  // transcripts alike; the literal Intel text rules that out.
  EXPECT_EQ(second.text(), "mov    rbp,rsp\n");
}

}  // namespace
