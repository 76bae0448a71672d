// Decoding through the built library, as a host sees it: the events around
// the range and each instruction, the text between them, and the result.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace {

using ruvex_test::hex_bytes;
using ruvex_test::recording_host;

constexpr char prologue[] = "<insns +0><mach i386:x86-64:intel><format 7>";

struct transcript_case {
  const char *what;
  const char *code;
  const char *transcript;  // after the prologue
  unsigned long result;    // offset of the address reached
};

// Each "addr/" is answered by the host, which prints the offset itself.
const transcript_case transcript_cases[] = {
    {"plain instructions close with a bare /insn", "55 48 89 e5 c3",
     "<insn +0>push   rbp</insn +1>|\\n|<insn +1>mov    rbp,rsp</insn +4>|\\n|"
     "<insn +4>ret</insn +5>|\\n|</insns +5>",
     5},
    {"a direct call offers its target and closes as jsr", "e8 00 00 00 00",
     "<insn +0>call   <addr/ +5>0x5</insn type='jsr' +5>|\\n|</insns +5>", 5},
    {"a direct jump to itself closes as branch", "eb fe",
     "<insn +0>jmp    <addr/ +0>0x0</insn type='branch' +2>|\\n|</insns +2>",
     2},
    {"conditional jumps and loops close as condbranch", "74 00 e2 fe",
     "<insn +0>je     <addr/ +2>0x2</insn type='condbranch' +2>|\\n|"
     "<insn +2>loop   <addr/ +2>0x2</insn type='condbranch' +4>|\\n|"
     "</insns +4>",
     4},
    {"an indirect call carries no kind", "ff d0",
     "<insn +0>call   rax</insn +2>|\\n|</insns +2>", 2},
    {"a rip-relative operand offers the address it refers to",
     "48 8d 05 10 00 00 00",
     "<insn +0>lea    rax,[rip+0x10]        # <addr/ +23>0x17</insn +7>|\\n|"
     "</insns +7>",
     7},
    {"an immediate cut by the end leaves its opcode byte alone", "90 b8",
     "<insn +0>nop</insn +1>|\\n|<insn +1>.byte 0xb8</insn +2>|\\n|</insns +2>",
     2},
    {"a lone prefix comes out by its name", "66",
     "<insn +0>data16</insn +1>|\\n|</insns +1>", 1},
    {"a lone escape byte at the end comes out as a byte", "90 0f",
     "<insn +0>nop</insn +1>|\\n|<insn +1>.byte 0xf</insn +2>|\\n|</insns +2>",
     2},
    {"an instruction that ends exactly at the end is decoded whole",
     "c7 05 10 00 00 00 01 00 00 00",
     "<insn +0>mov    DWORD PTR [rip+0x10],0x1        # <addr/ +26>0x1a"
     "</insn +10>|\\n|</insns +10>",
     10},
};

TEST(DecodeTranscript, EventsAndTextInOrder) {
  for (const transcript_case &c : transcript_cases) {
    SCOPED_TRACE(c.what);
    recording_host host;
    host.answer_addr = true;
    std::vector<unsigned char> code = hex_bytes(c.code);
    std::uintptr_t result = host.decode(code, nullptr);
    EXPECT_EQ(host.transcript(), std::string(prologue) + c.transcript)
        << "code: " << c.code;
    EXPECT_EQ(result - host.base, c.result)
        << "address reached, code: " << c.code;
  }
}

TEST(DecodeTranscript, EmptyAndInvertedRangesSendOnlyTheRangeEvents) {
  std::vector<unsigned char> code = hex_bytes("55 c3");
  {
    recording_host host;
    std::uintptr_t result = host.decode(code.data(), code.data(), "");
    EXPECT_EQ(host.transcript(), std::string(prologue) + "</insns +0>");
    EXPECT_EQ(result, host.base);
  }
  {
    // The comparison is unsigned: start above end is simply empty.
    recording_host host;
    std::uintptr_t result = host.decode(code.data() + 2, code.data(), "");
    EXPECT_EQ(host.transcript(), std::string(prologue) + "</insns +0>");
    EXPECT_EQ(result, host.base);
  }
}

TEST(AddressEvent, UnansweredAddressIsPrintedByTheLibrary) {
  std::vector<unsigned char> code = hex_bytes("e8 00 00 00 00");
  recording_host host;
  host.answer_addr = false;
  host.decode(code, "");
  char expected[64];
  std::snprintf(expected, sizeof expected, "call   0x%08lx\n",
                static_cast<unsigned long>(host.base + 5));
  EXPECT_EQ(host.text(), expected);
}

TEST(AddressEvent, LibraryPrintsAtLeastEightDigits) {
  // The range sits at a low address when the host maps it there; use a
  // page of our own near the bottom of what the kernel allows.
  void *want = reinterpret_cast<void *>(0x10000);
  void *page = mmap(want, 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page != want) GTEST_SKIP() << "cannot map a page at 0x10000";
  const unsigned char call[] = {0xe8, 0xfb, 0x0f, 0x00, 0x00};  // to 0x11000
  std::memcpy(page, call, sizeof call);
  recording_host host;
  host.decode(page, static_cast<char *>(page) + sizeof call, "");
  EXPECT_EQ(host.text(), "call   0x00011000\n");
  munmap(page, 4096);
}

// The transcript with the text call right after each "addr/" (the address,
// whoever printed it) shown as <printed address>, and those texts apart.
struct split_transcript {
  std::string rest;
  std::vector<std::string> addresses;
};

split_transcript split_addresses(const recording_host &host) {
  recording_host others = host;
  split_transcript split;
  bool after_addr = false;
  for (ruvex_test::host_record &r : others.records) {
    if (after_addr && r.kind == ruvex_test::record_kind::text) {
      split.addresses.push_back(r.text);
      r.text = "<printed address>";
    }
    after_addr = r.kind == ruvex_test::record_kind::event && r.text == "addr/";
  }
  split.rest = others.transcript();
  return split;
}

TEST(AddressEvent, AnswerChangesOnlyTheAddressText) {
  // Both instructions end with their address, so the address is the whole
  // text between "addr/" and "/insn" either way.
  std::vector<unsigned char> code =
      hex_bytes("e8 00 00 00 00 48 8d 05 10 00 00 00");
  recording_host answered, unanswered;
  answered.answer_addr = true;
  answered.decode(code, "");
  unanswered.decode(code, "");
  split_transcript by_host = split_addresses(answered);
  split_transcript by_library = split_addresses(unanswered);
  EXPECT_EQ(by_host.rest, by_library.rest)
      << "events and the text around the addresses";
  EXPECT_EQ(by_host.rest,
            std::string(prologue) +
                "<insn +0>call   <addr/ +5><printed address></insn type='jsr' "
                "+5>|\\n|<insn +5>lea    rax,[rip+0x10]        # <addr/ "
                "+28><printed address></insn +12>|\\n|</insns +12>");
  EXPECT_EQ(by_host.addresses, (std::vector<std::string>{"0x5", "0x1c"}));
  char library_form[2][32];
  std::snprintf(library_form[0], sizeof library_form[0], "0x%08lx",
                static_cast<unsigned long>(unanswered.base + 5));
  std::snprintf(library_form[1], sizeof library_form[1], "0x%08lx",
                static_cast<unsigned long>(unanswered.base + 28));
  EXPECT_EQ(by_library.addresses,
            (std::vector<std::string>{library_form[0], library_form[1]}));
}

// A range followed by an inaccessible page: no read may pass the end.
class GuardedRange : public ::testing::Test {
 protected:
  void SetUp() override {
    page_size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page_size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    base_ = static_cast<unsigned char *>(map);
    ASSERT_EQ(mprotect(base_ + page_size_, page_size_, PROT_NONE), 0);
  }
  void TearDown() override { munmap(base_, 2 * page_size_); }

  // Copies code so that its last byte is the last readable byte.
  unsigned char *place(const unsigned char *code, std::size_t length) {
    unsigned char *start = guard() - length;
    std::memcpy(start, code, length);
    return start;
  }
  unsigned char *guard() { return base_ + page_size_; }

  std::size_t page_size_ = 0;
  unsigned char *base_ = nullptr;
};

TEST_F(GuardedRange, InstructionsCutByTheEndNeverReadPastIt) {
  // Every prefix of a long instruction, ending right at the guard page.
  std::vector<unsigned char> code = hex_bytes(
      "62 f1 7c 48 10 84 24 00 01 00 00 48 b8 88 77 66 55 44 33 22 "
      "11 0f 0b");
  for (std::size_t length = 1; length <= code.size(); ++length) {
    unsigned char *start = place(code.data(), length);
    recording_host host;
    std::uintptr_t result = host.decode(start, guard(), "");
    EXPECT_EQ(result, reinterpret_cast<std::uintptr_t>(guard()))
        << "for the first " << length << " bytes";
  }
}

TEST_F(GuardedRange, RandomBytesNeverReadPastTheEnd) {
  std::mt19937 random(20261221);
  unsigned char bytes[64];
  for (int round = 0; round < 400; ++round) {
    std::size_t length = 1 + random() % sizeof bytes;
    for (std::size_t i = 0; i < length; ++i)
      bytes[i] = static_cast<unsigned char>(random());
    unsigned char *start = place(bytes, length);
    recording_host host;
    std::uintptr_t result =
        host.decode(start, guard(), round % 2 ? "" : "mach=i386");
    // Only a lone 0x0f could stop short, and this library prints it.
    EXPECT_EQ(result, reinterpret_cast<std::uintptr_t>(guard()))
        << "round " << round;
  }
}

TEST_F(GuardedRange, EmptyRangeOnAnInaccessiblePageReadsNothing) {
  recording_host host;
  std::uintptr_t result = host.decode(guard(), guard(), "");
  EXPECT_EQ(result, reinterpret_cast<std::uintptr_t>(guard()));
  EXPECT_EQ(host.transcript(), std::string(prologue) + "</insns +0>");
}

TEST(DecodeResult, EqualsTheArgumentOfTheClosingRangeEvent) {
  const char *codes[] = {"", "55", "48 8d 05", "e8 00 00 00 00 c3", "0f"};
  for (const char *hex : codes) {
    std::vector<unsigned char> code = hex_bytes(hex);
    code.reserve(1);  // a valid pointer even when empty
    recording_host host;
    std::uintptr_t result = host.decode(code, "");
    ASSERT_FALSE(host.records.empty());
    const ruvex_test::host_record &last = host.records.back();
    EXPECT_EQ(last.text, "/insns") << "code: " << hex;
    EXPECT_EQ(last.arg, result) << "code: " << hex;
  }
}

TEST(DecodeResult, NoWarmUpTraceBeforeTheFirstEvent) {
  // The printer is primed with one silent call; the host sees none of it.
  std::vector<unsigned char> code = hex_bytes("e8 00 00 00 00");
  for (const char *options : {"", "mach=i386", "mach=i8086", "att,suffix"}) {
    recording_host host;
    host.decode(code, options);
    ASSERT_FALSE(host.records.empty());
    EXPECT_EQ(host.records.front().kind, ruvex_test::record_kind::event);
    EXPECT_EQ(host.records.front().text, "insns") << "options: " << options;
    int addr_events = 0;
    for (const auto &r : host.records) addr_events += r.text == "addr/";
    EXPECT_EQ(addr_events, 1) << "options: " << options;
  }
}

}  // namespace
