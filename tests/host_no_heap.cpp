// A call with a host text callback allocates nothing: the process's
// allocator is replaced by a counting one for the duration of the call.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plugin_host.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void __libc_free(void *);

namespace {
bool counting = false;
int allocations = 0;
}  // namespace

#ifndef RUVEX_SANITIZE
extern "C" {
void *malloc(size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(count, size);
}
void *realloc(void *old, size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(old, size);
}
void *memalign(size_t alignment, size_t size) {
  if (counting) ++allocations;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  if (counting) ++allocations;
  *out = __libc_memalign(alignment, size);
  return *out != nullptr ? 0 : 12;
}
void *aligned_alloc(size_t alignment, size_t size) {
  if (counting) ++allocations;
  return __libc_memalign(alignment, size);
}
void free(void *block) { __libc_free(block); }
}
#endif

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
  struct Case {
    const char *options;
    event_sink_fn sink;
  } cases[] = {{"", answer_every_event},
               {"", answer_nothing},
               {"mach=i386,suffix", answer_nothing},
               {"mach=i8086", answer_every_event},
               {"mach=no-such-arch", answer_nothing}};
  // The counter must see allocations made inside shared libraries.
  counting = true;
  void *probe = strdup("probe");
  counting = false;
  free(probe);
  ASSERT_EQ(allocations, 1) << "the counting allocator is not in place";

  // The first call may set up the C library's own state; count from then on.
  entry(code.data(), code.data() + code.size(), answer_nothing, nullptr,
        copy_text, nullptr, "");
  // The rejected name prints the library's usage to stderr; keep it quiet.
  ruvex_test::CapturedFd quiet_stderr(2);
  for (const Case &c : cases) {
    allocations = 0;
    counting = true;
    entry(code.data(), code.data() + code.size(), c.sink, nullptr, copy_text,
          nullptr, c.options);
    counting = false;
    EXPECT_EQ(allocations, 0) << "options \"" << c.options << "\"";
  }
}

}  // namespace
