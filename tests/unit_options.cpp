// Splitting the options string: what reaches the printer, the architecture
// name, and how often the summary is printed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decode_state.h"
#include "plugin_host.h"

namespace {

struct split_result {
  std::string printer_options;
  std::string arch_name;
  int summaries;
};

split_result split(const char *options) {
  ruvex::decode_state state;
  std::memset(&state, 0, sizeof state);
  state.text_printf = ruvex_test::recording_host::on_text;
  ruvex_test::recording_host host;
  host.start_recording();
  {
    ruvex_test::captured_fd quiet_usage(2);  // the library's usage goes there
    ruvex::apply_options(&state, options);
  }
  ruvex_test::recording_host::stop_recording();
  EXPECT_EQ(state.printer_options_buf[ruvex::printer_options_size - 1], '\0')
      << "the last byte of the printer options is never written";
  int summaries = 0;
  for (const std::string &text : host.text_calls())
    summaries += text == ruvex_test::summary_header;
  return {state.printer_options_buf, state.arch_name_buf, summaries};
}

std::string repeat(const std::string &item, int times, const char *separator) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? separator : "") + item;
  return out;
}

TEST(OptionsString, SplitsIntoPrinterOptionsNameAndHelp) {
  const std::string name295(295, 'n');
  const std::string name63(63, 'm');
  const std::string forty_suffixes = repeat("suffix", 40, ",");
  const std::string thirty_six = repeat("suffix", 36, ",");
  struct split_case {
    std::string options;
    std::string printer_options;
    std::string arch_name;
    int summaries;
  } cases[] = {
      {"", "", "", 0},
      {",", "", "", 0},
      {",,", "", "", 0},
      {",,att", "att", "", 0},
      {"att,", "att,", "", 0},
      {"att,,intel", "att,,intel", "", 0},
      {"help,mach=i386,att", "att", "i386", 1},
      {"help,help", "", "", 2},
      {"mach=i386,mach=", "", "", 0},
      {"mach=i386,mach=i8086", "", "i8086", 0},
      {"mach=x", "", "x", 0},
      {"mach=" + name295, "", name295.substr(0, 63), 0},
      {"mach=" + name63, "", name63, 0},
      {"mach,machin,HELP, att", "mach,machin,HELP, att", "", 0},
      {"x86-64,addr32,data16,i8086,intel,att,suffix,i386",
       "x86-64,addr32,data16,i8086,intel,att,suffix,i386", "", 0},
      // The plug-in's own reserved items are dropped; the printer's long
      // words reach it.
      {"ruvex-reserved,att-mnemonic,ruvex-,intel-mnemonic",
       "att-mnemonic,ruvex-,intel-mnemonic", "", 0},
      {"ruvex-x", "", "", 0},
      // 36 words and 35 commas are 251 characters; the 37th adds a comma and
      // "suf", which fills the 255.
      {forty_suffixes, thirty_six + ",suf", "", 0},
      // 254 after the two-letter item: "att" only gets its comma in.
      {thirty_six + ",ab,att", thirty_six + ",ab,", "", 0},
      // A full buffer still lets "help" and "mach=" act.
      {forty_suffixes + ",help,mach=i386", thirty_six + ",suf", "i386", 1},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE("options \"" + c.options + "\"");
    split_result got = split(c.options.c_str());
    EXPECT_EQ(got.printer_options, c.printer_options);
    EXPECT_EQ(got.arch_name, c.arch_name);
    EXPECT_EQ(got.summaries, c.summaries);
  }
}

TEST(OptionsString, NullIsNeverRead) {
  split_result got = split(nullptr);
  EXPECT_EQ(got.printer_options, "");
  EXPECT_EQ(got.arch_name, "");
  EXPECT_EQ(got.summaries, 0);
}

}  // namespace
