// The decode loop and the printer hooks, driven by a stand-in printer that
// reports what the x86 printer of this library never does (data sizes,
// delay slots, failures) and reads and prints exactly what a test asks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "decode_state.h"

namespace {

using ruvex::decode_state;

struct LoopHost {
  std::vector<std::string> log;  // "event +N" or "text:..."
  bfd_vma base = 0;
  bool answer_addr = false;
};
LoopHost *host = nullptr;

void *record_event(void *, const char *event, void *arg) {
  if (std::strcmp(event, "mach name='%s'") == 0) {
    host->log.push_back(std::string("mach ") + static_cast<const char *>(arg));
    return nullptr;
  }
  host->log.push_back(
      std::string(event) + " +" +
      std::to_string(reinterpret_cast<std::uintptr_t>(arg) - host->base));
  if (std::strcmp(event, "addr/") == 0 && host->answer_addr) return host;
  return nullptr;
}

int record_text(void *, const char *format, ...) {
  char buffer[8192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  host->log.push_back(std::string("text:") + buffer);
  return 0;
}

// One printer call's script: what it does with the info record.
using PrinterStep = std::function<int(bfd_vma, disassemble_info *)>;
std::vector<PrinterStep> *printer_script = nullptr;
std::size_t printer_calls = 0;

int stand_in_printer(bfd_vma address, disassemble_info *info) {
  PrinterStep &step = (*printer_script)[printer_calls++];
  return step(address, info);
}

class DecodeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &host_;
    printer_script = &script_;
    printer_calls = 0;
  }
  void TearDown() override {
    host = nullptr;
    printer_script = nullptr;
  }

  // A record as a call sets it up, with the stand-in in place of the x86
  // printer; the range is fake unless a step reads it.
  decode_state &prepare(bfd_vma start, bfd_vma end) {
    std::memset(&state_, 0, sizeof state_);
    state_.range_start = start;
    state_.range_end = end;
    state_.event_sink = record_event;
    state_.text_printf = record_text;
    ruvex::apply_options(&state_, nullptr);
    ruvex::set_up_printer(&state_);
    state_.insn_printer = stand_in_printer;
    host_.base = start;
    return state_;
  }

  bfd_vma run() { return ruvex::run_decode_loop(&state_); }

  LoopHost host_;
  std::vector<PrinterStep> script_;
  decode_state state_;
};

struct InsnInfo {
  char valid;
  int type;
  signed char data_size;
  signed char delay;
};

PrinterStep reports(InsnInfo reported, int length = 1) {
  return [reported, length](bfd_vma, disassemble_info *info) {
    info->insn_info_valid = reported.valid;
    // Stored as bytes: values outside the enumeration are what a printer
    // might leave there, and C++ has no enumeration value for them.
    auto raw_type =
        static_cast<std::underlying_type_t<dis_insn_type>>(reported.type);
    std::memcpy(&info->insn_type, &raw_type, sizeof raw_type);
    info->data_size = static_cast<char>(reported.data_size);
    info->branch_delay_insns = static_cast<char>(reported.delay);
    return length;
  };
}

TEST_F(DecodeLoop, ClosingEventNamesWhatThePrinterReported) {
  struct Case {
    InsnInfo info;
    const char *closing;
  } cases[] = {
      {{0, dis_branch, 4, 1}, "/insn"},  // not marked valid: nothing shown
      {{1, dis_nonbranch, 0, 0}, "/insn"},
      {{1, dis_branch, 4, 1}, "/insn type='branch' dsize='4' delay='1'"},
      {{1, dis_condbranch, 0, 0}, "/insn type='condbranch'"},
      {{1, dis_jsr, 0, 0}, "/insn type='jsr'"},
      {{1, dis_condjsr, 0, 0}, "/insn type='condjsr'"},
      {{1, dis_dref, 8, 0}, "/insn type='dref' dsize='8'"},
      {{1, dis_dref2, 0, 0}, "/insn type='dref2'"},
      {{1, dis_noninsn, 0, 0}, "/insn type='unknown'"},
      {{1, 9, 0, 0}, "/insn type='unknown'"},
      {{1, -1, 0, 0}, "/insn type='unknown'"},
      {{1, dis_nonbranch, 2, 0}, "/insn dsize='2'"},
      {{1, dis_nonbranch, 0, 3}, "/insn delay='3'"},
      {{1, dis_nonbranch, static_cast<signed char>(0xF8), 0},
       "/insn dsize='-8'"},
      {{1, dis_condbranch, -128, -128},
       "/insn type='condbranch' dsize='-128' delay='-128'"},
  };
  for (const Case &c : cases) script_.push_back(reports(c.info));
  prepare(0x1000, 0x1000 + std::size(cases));
  run();
  std::vector<std::string> closings;
  for (const std::string &line : host_.log)
    if (line.rfind("/insn ", 0) == 0 || line.rfind("/insn", 0) == 0)
      if (line.rfind("/insns", 0) != 0) closings.push_back(line);
  ASSERT_EQ(closings.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(closings[i],
              std::string(cases[i].closing) + " +" + std::to_string(i + 1))
        << "instruction " << i;
}

TEST_F(DecodeLoop, InstructionResultsAreClearedBeforeEachInstruction) {
  auto expect_cleared = [](bfd_vma, disassemble_info *info) {
    EXPECT_EQ(info->insn_info_valid, 0);
    EXPECT_EQ(info->branch_delay_insns, 0);
    EXPECT_EQ(info->data_size, 0);
    EXPECT_EQ(info->insn_type, dis_noninsn);
    return 1;
  };
  script_ = {reports({1, dis_branch, 4, 1}), expect_cleared};
  prepare(0x1000, 0x1002);
  run();
  EXPECT_EQ(printer_calls, 2u);
}

TEST_F(DecodeLoop, PrinterFailureStopsAtTheFailedInstruction) {
  for (int failure : {0, -1}) {
    SCOPED_TRACE("printer returns " + std::to_string(failure));
    host_.log.clear();
    printer_calls = 0;
    script_ = {reports({0, 0, 0, 0}, 3),
               [failure](bfd_vma, disassemble_info *) { return failure; }};
    prepare(0x1000, 0x1010);
    bfd_vma reached = run();
    EXPECT_EQ(reached, 0x1003u);
    EXPECT_EQ(printer_calls, 2u) << "nothing is decoded after a failure";
    std::vector<std::string> expected = {"insns +0", "mach i386:x86-64:intel",
                                         "insn +0",  "/insn +3",
                                         "text:\n",  "insn +3",
                                         "/insn +3", "text:\n",
                                         "/insns +3"};
    EXPECT_EQ(host_.log, expected);
  }
}

TEST_F(DecodeLoop, TextReachesTheHostInOrderAroundAddressEvents) {
  script_ = {[](bfd_vma, disassemble_info *info) {
    info->fprintf_styled_func(info->stream, dis_style_mnemonic, "%.*s", 4,
                              "call");
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s", 3, "   ");
    info->print_address_func(0x1040, info);
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s", 6,
                              " after");
    info->fprintf_func(info->stream, " %d-%s", 42, "plain");
    return 2;
  }};
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "host prints the address" : "library prints it");
    host_.log.clear();
    host_.answer_addr = answer;
    printer_calls = 0;
    prepare(0x1000, 0x1002);
    run();
    std::vector<std::string> expected = {"insn +0", "text:call   ",
                                         "addr/ +64"};
    if (!answer)
      expected.push_back("text:0x00001040 after 42-plain");
    else
      expected.push_back("text: after 42-plain");
    expected.insert(expected.end(), {"/insn +2", "text:\n", "/insns +2"});
    std::vector<std::string> seen(host_.log.begin() + 2, host_.log.end());
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(DecodeLoop, NoTextIsCutWhateverItsLength) {
  std::string long_fragment(3000, 'x');
  script_ = {[&long_fragment](bfd_vma, disassemble_info *info) {
    // Many short fragments that overflow the gathering buffer, one longer
    // than the buffer, a NUL inside the precision, and no precision.
    for (int i = 0; i < 300; ++i)
      info->fprintf_styled_func(info->stream, dis_style_text, "%.*s", 5,
                                "abcde");
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s",
                              static_cast<int>(long_fragment.size()),
                              long_fragment.c_str());
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s", 10,
                              "ab\0cdefghij");
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s", -1,
                              "whole");
    return 1;
  }};
  prepare(0x1000, 0x1001);
  run();
  std::string text;
  for (const std::string &line : host_.log)
    if (line.rfind("text:", 0) == 0 && line != "text:\n")
      text += line.substr(5);
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "abcde";
  expected += long_fragment + "ab" + "whole";
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(text, expected);
}

TEST_F(DecodeLoop, ReadsStopAtTheEndOfTheRange) {
  unsigned char code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  bfd_vma start = reinterpret_cast<std::uintptr_t>(code);
  script_ = {[start](bfd_vma, disassemble_info *info) {
    bfd_byte buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(info->read_memory_func(start, buffer, 8, info), 0)
        << "a read that ends exactly at the end succeeds";
    EXPECT_EQ(buffer[7], 8);
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(info->read_memory_func(start + 1, buffer, 8, info), 5)
        << "a read one byte past the end is refused";
    EXPECT_EQ(buffer[0], 0xEE) << "a refused read copies nothing";
    EXPECT_EQ(info->read_memory_func(start + 8, buffer, 1, info), 5);
    EXPECT_EQ(info->read_memory_func(start + 9, buffer, 0, info), 5);
    return 8;
  }};
  prepare(start, start + 8);
  EXPECT_EQ(run(), start + 8);
}

TEST_F(DecodeLoop, ReadsThatWouldWrapPastTheTopOfMemoryAreRefused) {
  // address + length wraps to a small number below the end of the range;
  // none of these may reach memory.
  constexpr bfd_vma top = ~static_cast<bfd_vma>(0);
  script_ = {[](bfd_vma, disassemble_info *info) {
    bfd_byte buffer[64];
    EXPECT_EQ(info->read_memory_func(top - 0x17, buffer, 0x20, info), 5);
    EXPECT_EQ(info->read_memory_func(top - 0x7, buffer, 0x10, info), 5);
    EXPECT_EQ(info->read_memory_func(top - 0xF, buffer, 0xFFFFFFFF, info), 5);
    return -1;
  }};
  prepare(top - 0x1F, top - 0xF);
  EXPECT_EQ(run(), top - 0x1F);
}

}  // namespace
