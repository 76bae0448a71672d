// The tag mark-up sink on its own: exactly these pieces for each event.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "decode_state.h"

namespace {

std::string markup_of(const char *event, void *arg) {
  char *buffer = nullptr;
  std::size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  void *answer = ruvex::print_event_as_tag(stream, event, arg);
  std::fclose(stream);
  std::string out(buffer, size);
  std::free(buffer);
  EXPECT_EQ(answer, nullptr) << "the sink answers null to \"" << event << "\"";
  return out;
}

void *number(long value) { return reinterpret_cast<void *>(value); }

TEST(TagMarkup, EveryEventForm) {
  static char name[] = "i386:x86-64:intel";
  struct markup_case {
    const char *event;
    void *arg;
    const char *markup;
  } cases[] = {
      {"insns", number(0x1000), "<dis:insns>"},
      {"mach name='%s'", name, "<dis:mach name='i386:x86-64:intel'>"},
      {"format bytes-per-line='%p'/", number(7),
       "<dis:format bytes-per-line='0x7'/>"},
      {"insn", number(0x1000), "<dis:insn>"},
      {"addr/", number(0x2000), "<dis:addr/>"},
      {"/insn", number(0x1005), "</dis:insn>"},
      {"/insn type='jsr'", number(0x1005),
       "<dis:insn_done type='jsr'/></dis:insn>"},
      // Only the first blank splits; the rest belongs to the attributes.
      {"/insn type='branch' dsize='4' delay='1'", number(0x1005),
       "<dis:insn_done type='branch' dsize='4' delay='1'/></dis:insn>"},
      {"/insns", number(0x1005), "</dis:insns>"},
      {"/", number(1), "</dis:>"},
      {"", number(1), "<dis:>"},
      // A "%" in a closing word is written as it stands.
      {"/a%sb", number(1), "</dis:a%sb>"},
      // Other white space is part of the tag word; nothing is escaped.
      {"/in\tsn x='<&>'", number(1), "<dis:in\tsn_done x='<&>'/></dis:in\tsn>"},
      {"open with blank", number(1), "<dis:open with blank>"},
  };
  for (const markup_case &c : cases)
    EXPECT_EQ(markup_of(c.event, c.arg), c.markup)
        << "event \"" << c.event << "\"";
}

}  // namespace
