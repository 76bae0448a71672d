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
#include "plugin_host.h"

namespace {

using ruvex::decode_state;
using ruvex_test::record_kind;
using ruvex_test::recording_host;

// One printer call's script: what it does with the info record.
using printer_step = std::function<int(bfd_vma, disassemble_info *)>;
std::vector<printer_step> *printer_script = nullptr;
std::size_t printer_calls = 0;

int stand_in_printer(bfd_vma address, disassemble_info *info) {
  printer_step &step = (*printer_script)[printer_calls++];
  return step(address, info);
}

class DecodeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.start_recording();
    printer_script = &script_;
    printer_calls = 0;
  }
  void TearDown() override {
    recording_host::stop_recording();
    printer_script = nullptr;
  }

  // A record as a call sets it up, with the stand-in in place of the x86
  // printer; the range is fake unless a step reads it.
  decode_state &prepare(bfd_vma start, bfd_vma end) {
    std::memset(&state_, 0, sizeof state_);
    state_.range_start = start;
    state_.range_end = end;
    state_.event_sink = recording_host::on_event;
    state_.text_printf = recording_host::on_text;
    ruvex::apply_options(&state_, nullptr);
    ruvex::set_up_printer(&state_);
    state_.insn_printer = stand_in_printer;
    host_.base = start;
    return state_;
  }

  bfd_vma run() { return ruvex::run_decode_loop(&state_); }

  recording_host host_;
  std::vector<printer_step> script_;
  decode_state state_;
};

struct reported_info {
  char valid;
  int type;
  signed char data_size;
  signed char delay;
};

printer_step reports(reported_info reported, int length = 1) {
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
  struct closing_case {
    reported_info info;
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
  for (const closing_case &c : cases) script_.push_back(reports(c.info));
  prepare(0x1000, 0x1000 + std::size(cases));
  run();
  std::vector<std::string> closings;
  for (const ruvex_test::host_record &r : host_.records)
    if (r.kind == record_kind::event && r.text.rfind("/insn", 0) == 0 &&
        r.text != "/insns")
      closings.push_back(r.text + " +" + std::to_string(r.arg - host_.base));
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
    host_.records.clear();
    printer_calls = 0;
    script_ = {reports({0, 0, 0, 0}, 3),
               [failure](bfd_vma, disassemble_info *) { return failure; }};
    prepare(0x1000, 0x1010);
    bfd_vma reached = run();
    EXPECT_EQ(reached, 0x1003u);
    EXPECT_EQ(printer_calls, 2u) << "nothing is decoded after a failure";
    EXPECT_EQ(host_.transcript(),
              "<insns +0><mach i386:x86-64:intel>"
              "<insn +0></insn +3>|\\n|<insn +3></insn +3>|\\n|</insns +3>")
        << "the failed instruction closes at its own address, and its line "
           "is ended";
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
    host_.records.clear();
    host_.answer_addr = answer;
    printer_calls = 0;
    prepare(0x1000, 0x1002);
    run();
    // Gathered text goes out before each event, in runs: the host prints the
    // address where it belongs.
    const char *address = answer ? "0x40" : "0x00001040";
    EXPECT_EQ(host_.transcript(),
              std::string("<insns +0><mach i386:x86-64:intel><insn +0>call   "
                          "<addr/ +64>") +
                  address + " after 42-plain</insn +2>|\\n|</insns +2>");
    std::vector<std::string> runs = {"call   "};
    if (answer) {
      runs.insert(runs.end(), {"0x40", " after 42-plain"});
    } else {
      runs.push_back("0x00001040 after 42-plain");
    }
    runs.push_back("\n");
    EXPECT_EQ(host_.text_calls(), runs);
  }
}

TEST_F(DecodeLoop, CopiedTextIsNeverCutWhateverItsLength) {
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
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "abcde";
  expected += long_fragment + "ab" + "whole" + "\n";
  EXPECT_EQ(host_.text().size(), expected.size());
  EXPECT_EQ(host_.text(), expected);
}

TEST_F(DecodeLoop, LongCopiedTextGoesOutInStringRunsOfTheBufferSize) {
  // A fragment several times the gathering buffer, after some gathered
  // text: the host gets that text, then the fragment in runs no longer than
  // the buffer, every one of them as "%s" with one string argument.
  const std::size_t buffer_size = ruvex::pending_text_size;
  std::string before(100, 'b');
  std::string long_fragment;
  for (std::size_t i = 0; i < 4 * buffer_size + 300; ++i)
    long_fragment += static_cast<char>('a' + i % 26);
  script_ = {[&](bfd_vma, disassemble_info *info) {
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s",
                              static_cast<int>(before.size()), before.c_str());
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s",
                              static_cast<int>(long_fragment.size()),
                              long_fragment.c_str());
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s", 5, "after");
    return 1;
  }};
  prepare(0x1000, 0x1001);
  run();
  std::vector<std::string> expected_runs = {before};
  for (std::size_t at = 0; at < 4 * buffer_size; at += buffer_size)
    expected_runs.push_back(long_fragment.substr(at, buffer_size));
  expected_runs.push_back(long_fragment.substr(4 * buffer_size) + "after");
  expected_runs.push_back("\n");
  EXPECT_EQ(host_.text_calls(), expected_runs);
  for (const ruvex_test::host_record &r : host_.records) {
    if (r.kind != record_kind::text || r.text == "\n") continue;
    EXPECT_EQ(r.format, "%s") << "a run of " << r.text.size()
                              << " characters came with another format";
  }
}

TEST_F(DecodeLoop, FormattedTextIsCutOnlyPastTheWholeBuffer) {
  const std::size_t buffer_size = ruvex::pending_text_size;
  std::string gathered(buffer_size - 10, 'g');
  std::string fits(buffer_size - 2, 'f');
  std::string too_long(buffer_size + 500, 'z');
  script_ = {[&](bfd_vma, disassemble_info *info) {
    // Text gathered first leaves too little room: the formatted fragment
    // goes into the buffer on its own, whole.
    info->fprintf_styled_func(info->stream, dis_style_text, "%.*s",
                              static_cast<int>(gathered.size()),
                              gathered.c_str());
    info->fprintf_func(info->stream, "<%s>", fits.c_str());
    // Longer than the whole buffer: kept up to the buffer's size.
    info->fprintf_func(info->stream, "%s!", too_long.c_str());
    return 1;
  }};
  prepare(0x1000, 0x1001);
  run();
  std::vector<std::string> expected = {gathered, "<" + fits + ">",
                                       too_long.substr(0, buffer_size), "\n"};
  EXPECT_EQ(host_.text_calls(), expected);
}

TEST_F(DecodeLoop, ReadsStayInsideTheRange) {
  unsigned char memory[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The range is memory[1] to memory[9]: one byte on each side is outside.
  bfd_vma start = reinterpret_cast<std::uintptr_t>(memory + 1);
  script_ = {[start](bfd_vma, disassemble_info *info) {
    bfd_byte buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(info->read_memory_func(start, buffer, 8, info), 0)
        << "a read that ends exactly at the end succeeds";
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[7], 8);
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(info->read_memory_func(start + 1, buffer, 8, info), 5)
        << "a read one byte past the end is refused";
    EXPECT_EQ(buffer[0], 0xEE) << "a refused read copies nothing";
    EXPECT_EQ(info->read_memory_func(start + 8, buffer, 1, info), 5);
    EXPECT_EQ(info->read_memory_func(start + 9, buffer, 0, info), 5);
    EXPECT_EQ(info->read_memory_func(start - 1, buffer, 2, info), 5)
        << "a read that starts one byte below the start is refused";
    EXPECT_EQ(info->read_memory_func(start - 1, buffer, 0, info), 5);
    EXPECT_EQ(buffer[0], 0xEE) << "a refused read copies nothing";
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
