// The report of an architecture without a printer, and the process-wide
// flag that lets the complaint about the built-in name out at most once.
// The flag lives as long as the process, so each scenario runs in a child
// process of its own, forked before this process ever touched the flag.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode_state.h"

namespace {

std::string printed;
int record_text(void *, const char *format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  printed += buffer;
  return 0;
}

const char summary[] =
    "ruvex output options:\n"
    "  mach=<arch>   select disassembly mode\n"
    "  mach=i386     select 32-bit mode\n"
    "  mach=i386:x86-64 select 64-bit mode\n"
    "  suffix        always print instruction suffix\n"
    "  help          print this message\n";

enum class NameFrom { builtin, mach_option };

// One call that found no printer: returns what it printed.
std::string report(NameFrom from) {
  ruvex::decode_state state;
  std::memset(&state, 0, sizeof state);
  state.text_printf = record_text;
  std::strcpy(state.arch_name_buf, "no-such-arch");
  state.active_arch_name = from == NameFrom::builtin ? ruvex::builtin_arch_name
                                                     : state.arch_name_buf;
  printed.clear();
  ruvex::report_unusable_arch(&state);
  if (state.stop_requested != 1) return "<stop_requested not set>";
  return printed;
}

const std::string native_complaint =
    std::string(
        "ruvex: bad native mach=i386:x86-64:intel; please port ruvex "
        "to this platform\n") +
    summary;
const std::string bad_mach =
    std::string("ruvex: bad mach=no-such-arch\n") + summary;

// Runs the calls in order and exits 0 when each printed what it should.
[[noreturn]] void run_scenario(
    std::initializer_list<std::pair<NameFrom, std::string>> calls) {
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
  EXPECT_EXIT(run_scenario({{NameFrom::builtin, native_complaint},
                            {NameFrom::builtin, ""},
                            {NameFrom::mach_option, bad_mach},
                            {NameFrom::mach_option, bad_mach},
                            {NameFrom::builtin, ""}}),
              ::testing::ExitedWithCode(0), "");
}

TEST(UnusableArchitecture, AFailedMachOptionSilencesTheBuiltinComplaint) {
  EXPECT_EXIT(run_scenario(
                  {{NameFrom::mach_option, bad_mach}, {NameFrom::builtin, ""}}),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
