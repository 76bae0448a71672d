// The shared object as a host and a packager see it: what it exports, what it
// links against, and the header's use from C.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "plugin_host.h"

extern "C" int decode_nop_from_c(decode_instructions_fn decode);

namespace {

using ruvex_test::command_output;

TEST(SharedLibrary, ExportsOnlyTheEntryPoint) {
  std::string symbols = command_output(
      "nm -D --defined-only '" RUVEX_PLUGIN_PATH "' | awk '{print $3}'");
  EXPECT_EQ(symbols, "decode_instructions\n")
      << "libruvex.so must export decode_instructions and nothing else";
}

TEST(SharedLibrary, CarriesItsOwnDisassembler) {
  std::string libraries = command_output("ldd '" RUVEX_PLUGIN_PATH "'");
  ASSERT_FALSE(libraries.empty());
  EXPECT_EQ(libraries.find("libopcodes"), std::string::npos)
      << "libopcodes must be linked in statically, so that a host's own "
         "libopcodes is never bound instead:\n"
      << libraries;
  EXPECT_EQ(libraries.find("libbfd"), std::string::npos)
      << "libbfd must be linked in statically:\n"
      << libraries;
}

TEST(SharedLibrary, RegistersNoStaticConstructors) {
#ifdef RUVEX_SANITIZE
  GTEST_SKIP() << "sanitizer builds add constructors of their own";
#endif
  // A constructor would run inside the host when it loads the library. The
  // one entry the toolchain itself puts in .init_array is frame_dummy.
  std::string entries = command_output(
      "objcopy -O binary --only-section=.init_array '" RUVEX_PLUGIN_PATH
      "' /dev/stdout | od -An -v -tx8");
  std::string frame_dummy = command_output(
      "nm '" RUVEX_PLUGIN_PATH "' | awk '$3 == \"frame_dummy\" {print $1}'");
  ASSERT_FALSE(frame_dummy.empty());
  unsigned long frame_dummy_address = std::stoul(frame_dummy, nullptr, 16);
  std::istringstream words(entries);
  std::string word;
  int count = 0;
  while (words >> word) {
    ++count;
    EXPECT_EQ(std::stoul(word, nullptr, 16), frame_dummy_address)
        << "libruvex.so registers a constructor at 0x" << word;
  }
  EXPECT_EQ(count, 1);
}

TEST(PublicHeader, ServesAHostWrittenInC) {
  EXPECT_EQ(decode_nop_from_c(ruvex_test::plugin_entry()), 6);
}

}  // namespace
