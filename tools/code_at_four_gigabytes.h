// Room for a host's own copy of the code at an address that agrees with the
// user's base address in its low 32 bits, for hosts whose text must read as
// objdump's for the same bytes (ruvex-dis, and the objdump comparison among
// the tests).
//
// Why: in 16- and 32-bit code, and for near branches with a 16-bit operand
// size in any mode, the printer wraps a branch target to 16 or 32 bits of
// the host address. objdump's code starts at the base, so with the copy at a
// multiple of 4 GiB plus the base's low 32 bits every such wrap keeps the
// same bits as objdump's: a target below 4 GiB is already the address that
// objdump prints. Any other target lies near the copy, far above 4 GiB, and
// its distance from the copy's start is its distance from the base.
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
    if (mapping_ != nullptr) munmap(mapping_, mapped_size_);
  }
  code_at_four_gigabytes(const code_at_four_gigabytes &) = delete;
  code_at_four_gigabytes &operator=(const code_at_four_gigabytes &) = delete;

  // Maps room for `size` writable bytes whose first byte's address agrees
  // with `base` in its low 32 bits: the pages go at a multiple of 4 GiB plus
  // the page that holds `base` within its 4 GiB, and the code starts at the
  // offset of `base` within its page. At least that one page is mapped, so
  // that empty code has a valid address too. Call it once.
  bool map(std::size_t size, std::uint64_t base = 0) {
    std::size_t page = page_size();
    std::uintptr_t low_bits = static_cast<std::uintptr_t>(base) & 0xffffffff;
    std::size_t offset_in_page = low_bits & (page - 1);
    std::size_t mapped_size;
    if (!pages_for(offset_in_page, size, &mapped_size)) return false;
    unsigned char *mapping =
        map_at_free_place(low_bits - offset_in_page, mapped_size);
    if (mapping == nullptr) return false;
    mapping_ = mapping;
    mapped_size_ = mapped_size;
    start_ = mapping + offset_in_page;
    return true;
  }

  // Makes room for `size` bytes from start(), keeping the bytes there and
  // the low 32 bits of start()'s address: the mapping grows in place when
  // the pages after it are free; or else the whole room is mapped at the
  // lowest free place of the kind that map() chooses, and the old pages are
  // moved onto its beginning, so that the move replaces nothing of anyone
  // else's. start() may change. Returns false with errno set, and the copy
  // as it was, when there is no room.
  bool grow(std::size_t size) {
    std::size_t offset_in_page = static_cast<std::size_t>(start_ - mapping_);
    std::size_t mapped_size;
    if (!pages_for(offset_in_page, size, &mapped_size)) return false;
    if (mapped_size <= mapped_size_) return true;
    void *grown = mremap(mapping_, mapped_size_, mapped_size, 0);
    if (grown == MAP_FAILED) {
      std::uintptr_t page_bits =
          reinterpret_cast<std::uintptr_t>(mapping_) & 0xffffffff;
      unsigned char *place = map_at_free_place(page_bits, mapped_size);
      if (place == nullptr) return false;
      grown = mremap(mapping_, mapped_size_, mapped_size_,
                     MREMAP_MAYMOVE | MREMAP_FIXED, place);
      if (grown == MAP_FAILED) {
        int error_number = errno;
        munmap(place, mapped_size);
        errno = error_number;
        return false;
      }
    }
    mapping_ = static_cast<unsigned char *>(grown);
    mapped_size_ = mapped_size;
    start_ = mapping_ + offset_in_page;
    return true;
  }

  unsigned char *start() const { return start_; }  // null: not mapped
  // The bytes from start() to the end of the mapping.
  std::size_t room() const {
    return mapped_size_ - static_cast<std::size_t>(start_ - mapping_);
  }

 private:
  static std::size_t page_size() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  }

  // The whole pages that hold `size` bytes from `offset_in_page`, and at
  // least one; false (ENOMEM) when that does not fit in a size_t.
  static bool pages_for(std::size_t offset_in_page, std::size_t size,
                        std::size_t *mapped_size) {
    std::size_t page = page_size();
    if (size > SIZE_MAX - offset_in_page - page) {
      errno = ENOMEM;
      return false;
    }
    std::size_t end = offset_in_page + (size == 0 ? 1 : size);
    *mapped_size = (end + page - 1) / page * page;
    return true;
  }

  // Maps `mapped_size` writable bytes at the lowest free multiple of 4 GiB
  // plus `page_bits` from 64 GiB, above the executable and its heap, up to
  // 64 TiB, well inside the 128 TiB of a 4-level page table. Returns null
  // with errno set when there is no room: ENOMEM (also under a memory limit)
  // ends the search at once, since higher addresses cannot help; only a
  // place already taken (EEXIST) moves it on, so it makes at most 16368
  // attempts.
  static unsigned char *map_at_free_place(std::uintptr_t page_bits,
                                          std::size_t mapped_size) {
    constexpr std::uintptr_t four_gigabytes = std::uintptr_t{1} << 32;
    constexpr std::uintptr_t first = std::uintptr_t{1} << 36;
    constexpr std::uintptr_t last = std::uintptr_t{1} << 46;
    for (std::uintptr_t at = first + page_bits; at < last;
         at += four_gigabytes) {
      void *want = reinterpret_cast<void *>(at);
      void *got =
          mmap(want, mapped_size, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == want) return static_cast<unsigned char *>(got);
      // Kernels before 4.17 take the address as a hint and map elsewhere.
      if (got != MAP_FAILED) {
        munmap(got, mapped_size);
      } else if (errno != EEXIST) {
        return nullptr;
      }
    }
    errno = ENOMEM;
    return nullptr;
  }

  unsigned char *mapping_ = nullptr;  // the first page
  std::size_t mapped_size_ = 0;
  unsigned char *start_ = nullptr;  // the code's first byte, in that page
};

#endif  // RUVEX_TOOLS_CODE_AT_FOUR_GIGABYTES_H
