// The shared object as a host and a packager see it: what it exports, what it
// links against, and the header's use from C.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// Libraries the plug-in may name as NEEDED: the C library and the dynamic
// loader are on every machine a host runs on. A sanitizer build's link adds
// the sanitizers' run-times and the C++ run-time they are linked with, though
// the plug-in's own code refers to nothing in them.
constexpr const char *allowed_needed_prefixes[] = {
    "libc.so.",    "ld-linux",
#ifdef RUVEX_SANITIZE
    "libasan.so.", "libubsan.so.", "libstdc++.so.", "libm.so.", "libgcc_s.so.",
#endif
};

bool is_allowed_needed(const std::string &library) {
  for (const char *prefix : allowed_needed_prefixes)
    if (library.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(SharedLibrary, NeedsNothingButTheCLibrary) {
  std::string dynamic_section =
      command_output("readelf -d '" RUVEX_PLUGIN_PATH "'");
  ASSERT_NE(dynamic_section.find("(NEEDED)"), std::string::npos)
      << "readelf -d shows no NEEDED entry for libruvex.so:\n"
      << dynamic_section;
  std::istringstream lines(dynamic_section);
  std::string line;
  std::string extra;
  while (std::getline(lines, line)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    std::size_t open = line.find('[');
    std::size_t close = line.rfind(']');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos &&
                open < close)
        << "unexpected NEEDED line from readelf -d: " << line;
    std::string library = line.substr(open + 1, close - open - 1);
    if (!is_allowed_needed(library)) extra += " " + library;
  }
  EXPECT_TRUE(extra.empty())
      << "libruvex.so needs" << extra
      << " at run time besides the C library: on a machine without them a "
         "host's dlopen of the plug-in fails with \"cannot open shared "
         "object file\"";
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

// What a packager gets from `cmake --install BUILD --strip`, in a fresh
// directory.
TEST(InstalledLibrary, IsStrippedAndSmall) {
  char prefix[] = "/tmp/ruvex-install-XXXXXX";
  ASSERT_NE(mkdtemp(prefix), nullptr);
  std::string install_log =
      command_output("'" RUVEX_CMAKE_COMMAND "' --install '" RUVEX_BUILD_DIR
                     "' --strip --prefix '" +
                     std::string(prefix) + "' 2>&1");
  std::string library =
      std::string(prefix) + "/" RUVEX_INSTALL_LIBDIR "/libruvex.so";
  std::string header =
      std::string(prefix) + "/" RUVEX_INSTALL_INCLUDEDIR "/ruvex/decode_api.h";
  std::string debug_sections = command_output(
      "readelf -S -W '" + library + "' | grep -o '\\.debug_[a-z_.]*'");
  std::string size = command_output("stat -c %s '" + library + "'");
  if (!size.empty() && size.back() == '\n') size.pop_back();
  std::string header_found =
      command_output("test -f '" + header + "' && echo yes");
  command_output("rm -rf '" + std::string(prefix) + "'");

  ASSERT_FALSE(size.empty())
      << "cmake --install --strip installed no " << library << ":\n"
      << install_log;
  EXPECT_EQ(debug_sections, "")
      << "the libruvex.so installed with --strip still has debug sections:\n"
      << debug_sections;
#ifndef RUVEX_SANITIZE
  // The plug-in with its printer and architecture table is about 0.9 MB;
  // much more means something else came into the link.
  EXPECT_LT(std::stoul(size), 1300000UL)
      << "the libruvex.so installed with --strip has " << size
      << " bytes, more than 1.3 MB";
#endif
  EXPECT_EQ(header_found, "yes\n")
      << "cmake --install put no decode_api.h at " << header;
}

TEST(PublicHeader, ServesAHostWrittenInC) {
  EXPECT_EQ(decode_nop_from_c(ruvex_test::plugin_entry()), 6);
}

}  // namespace
