// The plug-in's stand-ins for libbfd's error handler, error setter, abort
// hook and allocator: what can be seen of them is what the library's own
// show (its words on standard error, its exit status, its null results).
#include <bfd.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugin_host.h"

extern "C" void *bfd_malloc(bfd_size_type size);
extern "C" bool _bfd_bool_bfd_false_error(bfd *ignored);

namespace {

TEST(BfdSupport, ErrorHandlerWritesOneLineToStandardError) {
  ruvex_test::captured_fd err(2);
  _bfd_error_handler("cannot %s %d things", "read", 7);
  EXPECT_EQ(err.finish(), "BFD: cannot read 7 things\n");
}

TEST(BfdSupport, AnInternalErrorExitsInTheLibrarysWords) {
  EXPECT_EXIT(bfd_set_error(bfd_error_on_input), ::testing::ExitedWithCode(1),
              "^BFD: BFD \\(GNU Binutils for Debian\\) 2\\.40 internal error, "
              "aborting at [^:]+:[0-9]+ in bfd_set_error\n\n"
              "BFD: Please report this bug\\.\n\n$");
}

TEST(BfdSupport, OrdinaryErrorsAreOnlySet) {
  ruvex_test::captured_fd err(2);
  bfd_set_error(bfd_error_no_memory);
  EXPECT_FALSE(_bfd_bool_bfd_false_error(nullptr));
  EXPECT_EQ(err.finish(), "") << "setting an ordinary error prints nothing";
}

TEST(BfdSupport, AllocatorRefusesWhatCannotBeAllocated) {
  EXPECT_EQ(bfd_malloc(~static_cast<bfd_size_type>(0)), nullptr)
      << "a size past what malloc can take";
  EXPECT_EQ(bfd_malloc(static_cast<bfd_size_type>(INTPTR_MAX) + 1), nullptr)
      << "a size that would be negative";
  void *one_byte = bfd_malloc(0);
  EXPECT_NE(one_byte, nullptr) << "a size of 0 still gets a block";
  std::free(one_byte);
}

}  // namespace
