// The options string: comma-separated items, routed to the option summary,
// the architecture name or the x86 printer's own option string.
#include <cstring>

#include "decode_state.h"

namespace ruvex {
namespace {

constexpr char help_item[] = "help";
constexpr std::size_t help_length = sizeof help_item - 1;
constexpr char mach_prefix[] = "mach=";
constexpr std::size_t mach_prefix_length = sizeof mach_prefix - 1;
// Items of the plug-in's own, reserved for later use; the printer would pass
// over them anyway.
constexpr char own_prefix[] = "ruvex-";
constexpr std::size_t own_prefix_length = sizeof own_prefix - 1;
// Longer items are either the plug-in's own or the printer's long words.
constexpr std::size_t short_item_length = 6;

bool begins_with(const char *item, std::size_t length, const char *prefix,
                 std::size_t prefix_length) {
  return length >= prefix_length &&
         std::memcmp(item, prefix, prefix_length) == 0;
}

// Copies a name into arch_name_buf, cut to the 63 characters it holds.
void take_arch_name(decode_state *state, const char *name, std::size_t length) {
  if (length > arch_name_size - 1) length = arch_name_size - 1;
  std::memcpy(state->arch_name_buf, name, length);
  state->arch_name_buf[length] = '\0';
}

// Appends an item to printer_options_buf: a comma first once the buffer holds
// anything, then as much of the item as fits in its 255 characters. The
// record was zeroed, so the bytes behind what is written end the string.
void append_printer_option(decode_state *state, std::size_t *used,
                           const char *item, std::size_t length) {
  constexpr std::size_t limit = printer_options_size - 1;
  if (*used > 0 && *used < limit) state->printer_options_buf[(*used)++] = ',';
  std::size_t room = limit - *used;
  if (length > room) length = room;
  std::memcpy(state->printer_options_buf + *used, item, length);
  *used += length;
}

}  // namespace

void apply_options(decode_state *state, const char *options) {
  if (options == nullptr) return;
  std::size_t used = 0;
  const char *item = options;
  for (;;) {
    const char *comma = std::strchr(item, ',');
    std::size_t length = comma != nullptr
                             ? static_cast<std::size_t>(comma - item)
                             : std::strlen(item);
    if (length == help_length && std::memcmp(item, help_item, length) == 0) {
      print_options_help(state->text_printf, state->text_printf_stream, nullptr,
                         nullptr);
    } else if (begins_with(item, length, mach_prefix, mach_prefix_length)) {
      take_arch_name(state, item + mach_prefix_length,
                     length - mach_prefix_length);
    } else if (length > short_item_length &&
               begins_with(item, length, own_prefix, own_prefix_length)) {
      // Dropped without a word.
    } else {
      append_printer_option(state, &used, item, length);
    }
    if (comma == nullptr) break;
    item = comma + 1;
  }
}

}  // namespace ruvex
