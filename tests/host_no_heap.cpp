// A call with a host text callback allocates nothing: the process's
// allocator is replaced by a counting one (heap_counter.cpp) for the
// duration of the call. The process never calls setlocale, so it runs in the
// "C" locale, where the library's message translation allocates nothing.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "heap_counter.h"
#include "plugin_host.h"

namespace {

// A host that copies text and answers "addr/" without allocating itself.
char text_sink[256];
int copy_text(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(text_sink, sizeof text_sink, format, args);
  va_end(args);
  return 0;
}
void *answer_every_event(void *, const char *, void *arg) { return arg; }
void *answer_nothing(void *, const char *, void *) { return nullptr; }

TEST(NoHeap, DecodingAllocatesNothing) {
#ifdef RUVEX_SANITIZE
  GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
  decode_instructions_fn entry = ruvex_test::plugin_entry();
  std::vector<unsigned char> code = ruvex_test::hex_bytes(
      "55 48 89 e5 e8 00 00 00 00 74 02 48 8d 05 10 00 00 00 c5 fd 6f 04 24 "
      "62 f1 7c 48 10 84 24 00 01 00 00 c3 0f");
  struct call_case {
    const char *options;
    event_sink_fn sink;
  } cases[] = {{"", answer_every_event},
               {"", answer_nothing},
               {"mach=i386,suffix", answer_nothing},
               {"mach=i8086", answer_every_event},
               {"mach=no-such-arch", answer_nothing}};
  // The counter must see allocations made inside shared libraries.
  ASSERT_TRUE(ruvex_test::allocation_counter_works())
      << "the counting allocator is not in place";

  // The first call may set up the C library's own state; count from then on.
  entry(code.data(), code.data() + code.size(), answer_nothing, nullptr,
        copy_text, nullptr, "");
  // The rejected name prints the library's usage to stderr; keep it quiet.
  ruvex_test::captured_fd quiet_stderr(2);
  for (const call_case &c : cases) {
    ruvex_test::start_counting_allocations();
    entry(code.data(), code.data() + code.size(), c.sink, nullptr, copy_text,
          nullptr, c.options);
    EXPECT_EQ(ruvex_test::stop_counting_allocations(), 0u)
        << "heap allocations in a call with options \"" << c.options << "\"";
  }
}

}  // namespace
