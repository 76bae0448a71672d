// A host that gives an event stream and no event callback gets every event
// as tag mark-up on that stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace {

using ruvex_test::captured_fd;
using ruvex_test::hex_bytes;
using ruvex_test::plugin_entry;

// Collects a stdio stream in memory. The buffer and size come before the stream because
// open_memstream is given their addresses, which also means the object must stay where it is while
// the stream is open.
struct memory_stream {
  char *buffer = nullptr;
  std::size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  // May be called once only, since it closes the stream and frees the buffer. The close has to
  // come first: buffer and size are valid only after a flush or a close.
  std::string close() {
    std::fclose(stream);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
  }
};

// Events to a stream of their own, text to another.
std::string markup(const std::vector<unsigned char> &code, const char *options,
                   std::string *text = nullptr) {
  memory_stream events, printed;
  captured_fd quiet_usage(2);
  // A null event callback together with a stream is what selects the mark-up.
  plugin_entry()(const_cast<unsigned char *>(code.data()),
                 const_cast<unsigned char *>(code.data() + code.size()),
                 nullptr, events.stream, nullptr, printed.stream, options);
  // Closed even if the caller does not want the text, because closing is what frees the buffer.
  std::string printed_text = printed.close();
  if (text != nullptr) *text = printed_text;
  return events.close();
}

// The mach tag is left open, unlike the format tag.
const char prologue[] =
    "<dis:insns><dis:mach name='i386:x86-64:intel'>"
    "<dis:format bytes-per-line='0x7'/>";

TEST(TagMarkupCall, InstructionsWithAndWithoutAddresses) {
  std::string text;
  EXPECT_EQ(markup(hex_bytes("55 e8 00 00 00 00"), "", &text),
            std::string(prologue) +
                "<dis:insn></dis:insn>"
                "<dis:insn><dis:addr/><dis:insn_done type='jsr'/></dis:insn>"
                "</dis:insns>");
  // Only the beginning is compared, since the call's target depends on where the vector lies in
  // memory.
  EXPECT_EQ(text.rfind("push   rbp\ncall   0x", 0), 0u)
      << "the address is printed through the text stream: " << text;
}

// An empty vector still gets the whole prologue, followed at once by the closing tag.
TEST(TagMarkupCall, EmptyRange) {
  std::vector<unsigned char> none;
  EXPECT_EQ(markup(none, ""), std::string(prologue) + "</dis:insns>");
}

TEST(TagMarkupCall, RejectedName) {
  std::string text;
  // One byte was offered, yet neither a format tag nor an insn tag appears.
  EXPECT_EQ(markup(hex_bytes("90"), "mach=x86-64", &text),
            "<dis:insns><dis:mach name='unknown'></dis:insns>");
  EXPECT_EQ(text.rfind("ruvex: bad mach=x86-64\n", 0), 0u)
      << "the message goes to the text stream, not the event stream";
}

// With one stream for both, the order of tags and text becomes visible: the line break falls after
// the closing insn tag, and the addr tag comes just before the address.
TEST(TagMarkupCall, OneStreamForEventsAndText) {
  std::vector<unsigned char> code = hex_bytes("55 48 8d 05 00 00 00 00");
  memory_stream both;
  plugin_entry()(code.data(), code.data() + code.size(), nullptr, both.stream,
                 nullptr, both.stream, "");
  char expected[512];
  // The push takes one byte and the lea seven, so rip+0 is the address 8 bytes past the start.
  std::snprintf(expected, sizeof expected,
                "%s<dis:insn>push   rbp</dis:insn>\n"
                "<dis:insn>lea    rax,[rip+0x0]        # <dis:addr/>0x%08lx"
                "</dis:insn>\n</dis:insns>",
                prologue, reinterpret_cast<unsigned long>(code.data() + 8));
  EXPECT_EQ(both.close(), expected);
}

}  // namespace
