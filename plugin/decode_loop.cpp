// The decode loop and the events around the range and each instruction.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "decode_state.h"

namespace ruvex {
namespace {

// Type attribute texts by dis_insn_type; dis_nonbranch gets no attribute.
constexpr const char *insn_type_names[] = {
    "unknown",     // dis_noninsn
    nullptr,       // dis_nonbranch
    "branch",      // dis_branch
    "condbranch",  // dis_condbranch
    "jsr",         // dis_jsr
    "condjsr",     // dis_condjsr
    "dref",        // dis_dref
    "dref2",       // dis_dref2
};
constexpr std::size_t insn_type_count =
    sizeof insn_type_names / sizeof insn_type_names[0];

constexpr char closing_insn[] = "/insn";

// "/insn" + " type='condbranch'" + " dsize='-128'" + " delay='-128'" is the
// longest closing text: 49 characters.
constexpr std::size_t closing_text_size = 64;

void *as_arg(bfd_vma address) {
  return reinterpret_cast<void *>(static_cast<std::uintptr_t>(address));
}

char *append_text(char *end, const char *text) {
  std::size_t length = std::strlen(text);
  std::memcpy(end, text, length);
  return end + length;
}

// Appends " name='N'" with N in decimal.
char *append_number_attribute(char *end, const char *name_and_quote,
                              int value) {
  end = append_text(end, name_and_quote);
  if (value < 0) *end++ = '-';
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value)
                                 : static_cast<unsigned>(value);
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) *end++ = digits[--count];
  *end++ = '\'';
  return end;
}

// The closing event's text: "/insn", with attributes when the printer
// reported what kind of instruction it decoded.
const char *closing_text(const disassemble_info &info,
                         char (&buffer)[closing_text_size]) {
  if (info.insn_info_valid == 0) return closing_insn;
  // The library declares these as plain char; they are signed counts.
  int data_size = static_cast<signed char>(info.data_size);
  int delay = static_cast<signed char>(info.branch_delay_insns);
  // A printer may leave any value there, also one outside the enumeration,
  // which C++ may not read as the enumeration: read the bytes as a number.
  std::underlying_type_t<dis_insn_type> raw_type;
  static_assert(sizeof raw_type == sizeof info.insn_type);
  std::memcpy(&raw_type, &info.insn_type, sizeof raw_type);
  std::uint32_t type = static_cast<std::uint32_t>(raw_type);
  const char *type_name =
      type < insn_type_count ? insn_type_names[type] : insn_type_names[0];
  if (type_name == nullptr && data_size == 0 && delay == 0) return closing_insn;

  char *end = append_text(buffer, closing_insn);
  if (type_name != nullptr) {
    end = append_text(end, " type='");
    end = append_text(end, type_name);
    *end++ = '\'';
  }
  if (data_size != 0) end = append_number_attribute(end, " dsize='", data_size);
  if (delay != 0) end = append_number_attribute(end, " delay='", delay);
  *end = '\0';
  return buffer;
}

}  // namespace

bfd_vma run_decode_loop(decode_state *state) {
  disassemble_info *info = &state->printer_info;
  send_event(state, "insns", as_arg(state->range_start));
  send_event(state, "mach name='%s'",
             const_cast<char *>(state->active_arch_record->printable_name));
  if (info->bytes_per_line != 0) {
    send_event(state, "format bytes-per-line='%p'/",
               reinterpret_cast<void *>(
                   static_cast<std::intptr_t>(info->bytes_per_line)));
  }

  char closing_buffer[closing_text_size];
  bfd_vma address = state->range_start;
  while (address < state->range_end && state->stop_requested == 0) {
    send_event(state, "insn", as_arg(address));
    info->insn_info_valid = 0;
    info->branch_delay_insns = 0;
    info->data_size = 0;
    info->insn_type = dis_noninsn;
    int length = state->insn_printer(address, info);
    if (length > 0) {
      address += static_cast<bfd_vma>(length);
    } else {
      state->stop_requested = 1;
    }
    send_event(state, closing_text(*info, closing_buffer), as_arg(address));
    state->text_printf(state->text_printf_stream, "\n");
  }
  send_event(state, "/insns", as_arg(address));
  return address;
}

}  // namespace ruvex
