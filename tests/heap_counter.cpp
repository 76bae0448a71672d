#include "heap_counter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The C library's own allocator, under the names it exports beside malloc.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void *__libc_valloc(size_t);
extern "C" void *__libc_pvalloc(size_t);
extern "C" void __libc_free(void *);

namespace {

bool counting = false;
std::size_t allocations = 0;

}  // namespace

#ifndef RUVEX_SANITIZE
namespace {
void note_allocation() {
  if (counting) ++allocations;
}
}  // namespace

// Defined in the executable, these take the place of the C library's entry
// points for every object in the process, the dlopen'ed plug-in included.
extern "C" {
void *malloc(size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
void *realloc(void *old, size_t size) {
  note_allocation();
  return __libc_realloc(old, size);
}
void *memalign(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  note_allocation();
  void *block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
void *valloc(size_t size) {
  note_allocation();
  return __libc_valloc(size);
}
void *pvalloc(size_t size) {
  note_allocation();
  return __libc_pvalloc(size);
}
void free(void *block) { __libc_free(block); }
}
#endif

namespace ruvex_test {

void start_counting_allocations() {
  allocations = 0;
  counting = true;
}

std::size_t stop_counting_allocations() {
  counting = false;
  return allocations;
}

bool allocation_counter_works() {
  start_counting_allocations();
  // Through a library function, so that the compiler cannot fold the pair.
  char *probe = strdup("probe");
  std::size_t seen = stop_counting_allocations();
  std::free(probe);
  return seen == 1;
}

}  // namespace ruvex_test
