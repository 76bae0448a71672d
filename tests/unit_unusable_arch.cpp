// The report of an architecture without a printer, and the process-wide
// flag that lets the complaint about the built-in name out at most once.
// The flag lives as long as the process, so each scenario runs in a child
// process of its own, forked before this process ever touched the flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode_state.h"
#include "plugin_host.h"

namespace {

enum class name_from { builtin, mach_option };

// One call that found no printer: returns what it printed.
std::string report(name_from from) {
  ruvex::decode_state state;
  std::memset(&state, 0, sizeof state);
  state.text_printf = ruvex_test::recording_host::on_text;
  std::strcpy(state.arch_name_buf, "no-such-arch");
  state.active_arch_name = from == name_from::builtin ? ruvex::builtin_arch_name
                                                      : state.arch_name_buf;
  ruvex_test::recording_host host;
  host.start_recording();
  ruvex::report_unusable_arch(&state);
  ruvex_test::recording_host::stop_recording();
  if (state.stop_requested != 1) return "<stop_requested not set>";
  return host.text();
}

const std::string native_complaint =
    std::string(
        "ruvex: bad native mach=i386:x86-64:intel; please port ruvex "
        "to this platform\n") +
    ruvex_test::summary_header + ruvex_test::summary_lines;
const std::string bad_mach = std::string("ruvex: bad mach=no-such-arch\n") +
                             ruvex_test::summary_header +
                             ruvex_test::summary_lines;

// Runs the calls in order and exits 0 when each printed what it should.
[[noreturn]] void run_scenario(
    std::initializer_list<std::pair<name_from, std::string>> calls) {
  int step = 0;
  for (const auto &call : calls) {
    ++step;
    std::string got = report(call.first);
    if (got != call.second) {
      std::fprintf(stderr, "call %d printed:\n%s\nexpected:\n%s\n", step,
                   got.c_str(), call.second.c_str());
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

TEST(UnusableArchitecture, BuiltinNameComplainsOnceThenStaysQuiet) {
  EXPECT_EXIT(run_scenario({{name_from::builtin, native_complaint},
                            {name_from::builtin, ""},
                            {name_from::mach_option, bad_mach},
                            {name_from::mach_option, bad_mach},
                            {name_from::builtin, ""}}),
              ::testing::ExitedWithCode(0), "");
}

TEST(UnusableArchitecture, AFailedMachOptionSilencesTheBuiltinComplaint) {
  EXPECT_EXIT(run_scenario({{name_from::mach_option, bad_mach},
                            {name_from::builtin, ""}}),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
