// Room for a host's own copy of the code at a multiple of 4 GiB, for hosts
// whose text must read as objdump's for the same bytes (ruvex-dis, and the
// objdump comparison among the tests).
//
// Why 4 GiB: in 16- and 32-bit code (and with addr32) the printer wraps a
// branch target to 16 or 32 bits of the host address. With the first byte at
// a multiple of 4 GiB, the wrapped value has lost exactly the code's own
// address and is already the offset from the start, as it is for objdump,
// whose code starts at 0. Any other target lies in the code's 4 GiB or above
// it, and its offset is the difference from the start.
#ifndef RUVEX_TOOLS_CODE_AT_FOUR_GIGABYTES_H
#define RUVEX_TOOLS_CODE_AT_FOUR_GIGABYTES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

static_assert(sizeof(void *) == 8, "the code is placed above 4 GiB");

class code_at_four_gigabytes {
 public:
  code_at_four_gigabytes() = default;
  ~code_at_four_gigabytes() {
    if (start_ != nullptr) munmap(start_, mapped_size_);
  }
  code_at_four_gigabytes(const code_at_four_gigabytes &) = delete;
  code_at_four_gigabytes &operator=(const code_at_four_gigabytes &) = delete;

  // Maps `size` writable bytes (at least a page, so that empty code has a
  // valid address too) at the lowest free multiple of 4 GiB from 64 GiB,
  // above the executable and its heap, up to 64 TiB, well inside the 128 TiB
  // of a 4-level page table. Returns false with errno set when there is no
  // room: ENOMEM (also under a memory limit) ends the search at once, since
  // higher addresses cannot help; only a place already taken (EEXIST) moves
  // it on, so it makes at most 4080 attempts. Call it once.
  bool map(std::size_t size) {
    constexpr std::uintptr_t four_gigabytes = std::uintptr_t{1} << 32;
    constexpr std::uintptr_t first = std::uintptr_t{1} << 36;
    constexpr std::uintptr_t last = std::uintptr_t{1} << 46;
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) {
      errno = ENOMEM;
      return false;
    }
    std::size_t mapped_size =
        size == 0 ? page : (size + page - 1) / page * page;
    for (std::uintptr_t at = first; at < last; at += four_gigabytes) {
      void *want = reinterpret_cast<void *>(at);
      void *got =
          mmap(want, mapped_size, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == want) {
        start_ = static_cast<unsigned char *>(got);
        mapped_size_ = mapped_size;
        return true;
      }
      // Kernels before 4.17 take the address as a hint and map elsewhere.
      if (got != MAP_FAILED) {
        munmap(got, mapped_size);
      } else if (errno != EEXIST) {
        return false;
      }
    }
    errno = ENOMEM;
    return false;
  }

  unsigned char *start() const { return start_; }  // null: not mapped

 private:
  unsigned char *start_ = nullptr;
  std::size_t mapped_size_ = 0;
};

#endif  // RUVEX_TOOLS_CODE_AT_FOUR_GIGABYTES_H
