// ruvex-dis: the command-line host of the ruvex plug-in.
//
// Reads x86 machine code (hex arguments, a file, or a built-in sample),
// loads libruvex.so with dlopen, and has it print the code one instruction a
// line. The tool adds the address column and prints branch targets itself,
// counted from --base, so that its text matches objdump's for the same bytes.

#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "code_at_four_gigabytes.h"
#include "decode_api.h"

// Where an installation puts the library, relative to the executable's
// directory (set by the build from the install directories).
#ifndef RUVEX_LIBDIR_FROM_BINDIR
#define RUVEX_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

constexpr char usage_text[] =
    R"(Usage: ruvex-dis [OPTION]... [HEX]...
       ruvex-dis [OPTION]... -f FILE [--offset N] [--length N]
Disassemble x86 (i386 and x86-64) machine code with the ruvex plug-in, one
instruction a line.

Input, one of:
  HEX...          the bytes in hex: "55 48 89 e5" or "554889e5", or mixed,
                  in one argument or in several; blanks and tabs separate
                  groups of an even number of hex digits, each group
                  optionally prefixed 0x ("0x55 0x4889e5")
  -f FILE         the raw bytes of FILE; of a file that reports no size (a
                  pipe, a device, most files in /proc and /sys) at most
                  256 MiB are read, --offset included unless FILE can seek to
                  it (/proc/PID/mem can)
    --offset N    start N bytes into FILE (default 0)
    --length N    decode N bytes (default: up to the end of FILE)
  nothing         a built-in sample of x86-64 code, a small function (but
                  nothing after "-M help", which then prints only the list)

Options:
  --base ADDR     address of the first byte (default 0)
  -M OPTIONS      options for the plug-in, comma-separated, e.g. "att,suffix"
                  or "mach=i386" (default: 64-bit code in Intel syntax);
                  -M may be repeated; "-M help" lists all options
  --events        show the plug-in's own mark-up of its events instead of the
                  address column
  --plugin PATH   load the plug-in from PATH (a file name without a slash
                  means a file in the current directory)
  -h, --help      print this text and exit

Numbers are decimal, or hex when prefixed 0x.

Output: one line per instruction,
  ADDRESS:<tab>TEXT
with ADDRESS in hex, right-aligned in 8 columns: objdump's address column
without the raw bytes. ADDRESS is --base plus the instruction's offset in the
input. Branch targets and the targets of rip-relative operands are printed as
0x and hex, counted from --base as well, so TEXT reads as the text column of
  objdump -D -z -b binary -m i386:x86-64 -M intel --adjust-vma=ADDR
for the same bytes. Addresses wrap at 32 bits for mach=i386 and mach=i8086,
as objdump's do.

With --events the plug-in writes its events as tags (<dis:insn>...</dis:insn>)
between the pieces of text and prints every address itself, as the address
in ruvex-dis's memory; there is no address column. A final newline ends the
mark-up.

The plug-in prints through stdio to standard output, so its summary for
"help" and for an unknown machine comes out there, with the printer's own
list of options in its place. An unknown machine is bad input.

The plug-in is libruvex.so beside the ruvex-dis executable, or else where an
installation puts it, relative to the executable:
  )" RUVEX_LIBDIR_FROM_BINDIR R"(/libruvex.so

Exit status: 0 on success; 1 when decoding stopped before the end of the
input or the output could not be written; 2 for a bad command line, bad
input, or a plug-in that cannot be loaded.
)";

// A small function, as a compiler might emit it, chosen so that a
// conditional and an unconditional jump, a call to a function outside the
// buffer (at 0x60) and a rip-relative operand (a string at 0x40) all show
// their target addresses.
constexpr unsigned char sample_code[] = {
    0x55,                                      // push rbp
    0x48, 0x89, 0xe5,                          // mov rbp,rsp
    0x48, 0x83, 0xec, 0x10,                    // sub rsp,0x10
    0x89, 0x7d, 0xfc,                          // mov [rbp-0x4],edi
    0x83, 0x7d, 0xfc, 0x00,                    // cmp [rbp-0x4],0x0
    0x74, 0x13,                                // je 0x24
    0x48, 0x8d, 0x3d, 0x28, 0x00, 0x00, 0x00,  // lea rdi,[rip+0x28]
    0xe8, 0x43, 0x00, 0x00, 0x00,              // call 0x60
    0xb8, 0x01, 0x00, 0x00, 0x00,              // mov eax,0x1
    0xeb, 0x02,                                // jmp 0x26
    0x31, 0xc0,                                // xor eax,eax
    0xc9,                                      // leave
    0xc3,                                      // ret
};

constexpr int exit_success = 0;
constexpr int exit_incomplete = 1;
constexpr int exit_bad_request = 2;

// A pipe or a device may never end (/dev/zero); this much of a file that
// reports no size is read, the --offset included where it is read and
// dropped. The usage text says the same.
constexpr uint64_t stream_limit = uint64_t{256} << 20;
constexpr char stream_limit_text[] = "256 MiB";
// The copy of a file that reports no size starts this big (what a pipe
// holds) and doubles as the input comes.
constexpr uint64_t first_stream_room = uint64_t{64} << 10;

// Where the plug-in is looked for, relative to the executable's directory:
// the build tree puts both side by side, an installation puts the library in
// its lib directory beside bin/.
constexpr const char *plugin_places[] = {
    "/libruvex.so", "/" RUVEX_LIBDIR_FROM_BINDIR "/libruvex.so"};

// Machines whose addresses are 64 bits wide; objdump wraps the addresses of
// all others (i386, i8086, iamcu) at 32 bits.
constexpr const char *wide_mach_prefixes[] = {"i386:x86-64", "i386:x64-32"};

// The events the tool reads; all others pass unanswered.
constexpr char insn_event[] = "insn";
constexpr char addr_event[] = "addr/";
constexpr char mach_event[] = "mach name='%s'";
// The machine name the plug-in reports when it knows none by the name given.
constexpr char unknown_mach[] = "unknown";

// getopt_long's values for the flags that have no one-letter form.
enum : int {
  flag_offset = 256,
  flag_length,
  flag_base,
  flag_plugin,
  flag_events
};

// The leading ':' keeps getopt quiet and makes it tell a missing argument
// from an unknown flag, so that every complaint is the tool's own one line.
constexpr char short_flags[] = ":hf:M:";
constexpr option long_flags[] = {
    {"help", no_argument, nullptr, 'h'},
    {"offset", required_argument, nullptr, flag_offset},
    {"length", required_argument, nullptr, flag_length},
    {"base", required_argument, nullptr, flag_base},
    {"plugin", required_argument, nullptr, flag_plugin},
    {"events", no_argument, nullptr, flag_events},
    {nullptr, 0, nullptr, 0},
};

// What the command line asks for; checked by parse_command_line.
struct tool_request {
  bool show_help = false;
  char **hex_begin = nullptr;  // the hex arguments, [hex_begin, hex_end)
  char **hex_end = nullptr;
  const char *file_path = nullptr;
  const char *offset_text = nullptr;  // as given, for messages; null: none
  uint64_t offset = 0;
  const char *length_text = nullptr;  // as given, for messages; null: none
  uint64_t length = 0;
  uint64_t base = 0;
  std::string options;                // the -M values joined by commas
  const char *plugin_path = nullptr;  // null: the default places
  bool show_events = false;
};

struct loaded_plugin {
  void *handle;
  decode_instructions_fn decode;
};

// The state of the address column for one decode call, reached through the
// event stream pointer; the machine's part comes from record_mach.
struct address_column {
  uintptr_t code_start;
  uint64_t base;
  uint64_t address_mask;
  bool mach_unknown;
};

// Says why the request cannot be done, in one line; always false.
bool refuse(const std::string &message) {
  std::fprintf(stderr, "ruvex-dis: %s\n", message.c_str());
  return false;
}

// The user's bytes as they can stand in a one-line message: control
// characters as C escapes, so that no newline breaks the line and no escape
// sequence reaches the terminal.
std::string escaped(std::string_view text) {
  std::string result;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\n' || c == '\t') {
      result += '\\';
      result += c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
    } else if (std::iscntrl(byte)) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      result += escape;
    } else {
      result += c;
    }
  }
  return result;
}

std::string quoted(std::string_view text) { return "'" + escaped(text) + "'"; }

// `text` without its 0x or 0X, if it has one.
std::string_view hex_digits_of(std::string_view text) {
  bool prefixed =
      text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  return prefixed ? text.substr(2) : text;
}

// Decimal, or hex after 0x; no sign, blanks or suffix, at most 64 bits.
bool parse_number(const char *flag_name, const char *text, uint64_t *value) {
  std::string_view digits = hex_digits_of(text);
  const char *end = digits.data() + digits.size();
  std::from_chars_result result = std::from_chars(
      digits.data(), end, *value, digits.data() != text ? 16 : 10);
  if (result.ec == std::errc() && result.ptr == end) return true;
  return refuse("bad number " + quoted(text) + " for " + flag_name +
                " (want decimal, or hex after 0x, at most 64 bits)");
}

// getopt_long's complaint (':' or '?'). optopt is the flag's value when its
// argument is missing or (--events=x) superfluous, 0 for an unknown long flag
// (whose word getopt has passed over), and the character of an unknown short
// flag.
bool refuse_flag(int complaint, char **argv) {
  const option *flag = long_flags;
  while (flag->name != nullptr && flag->val != optopt) ++flag;
  std::string name = flag->name != nullptr ? std::string("--") + flag->name
                     : optopt != 0
                         ? std::string("-") + static_cast<char>(optopt)
                         : std::string(argv[optind - 1]);
  if (complaint == ':')
    return refuse("option " + quoted(name) + " needs an argument");
  if (flag->name != nullptr)
    return refuse("option " + quoted(name) + " takes no argument");
  return refuse("unknown option " + quoted(name) + " (see ruvex-dis --help)");
}

bool apply_flag(int flag, const char *value, tool_request *request) {
  switch (flag) {
    case 'h':
      request->show_help = true;
      return true;
    case 'f':
      request->file_path = value;
      return true;
    case 'M':
      // Repeated -M values add up, as objdump's do.
      if (!request->options.empty()) request->options += ',';
      request->options += value;
      return true;
    case flag_offset:
      request->offset_text = value;
      return parse_number("--offset", value, &request->offset);
    case flag_length:
      request->length_text = value;
      return parse_number("--length", value, &request->length);
    case flag_base:
      return parse_number("--base", value, &request->base);
    case flag_plugin:
      request->plugin_path = value;
      return true;
    case flag_events:
      request->show_events = true;
      return true;
  }
  return true;
}

// The combinations of flags that cannot work, refused before any reading.
bool check_request(const tool_request &request) {
  if (request.file_path != nullptr && request.hex_begin != request.hex_end) {
    return refuse("give either hex bytes or -f FILE, not both (hex " +
                  quoted(*request.hex_begin) + " with -f " +
                  quoted(request.file_path) + ")");
  }
  if (request.file_path == nullptr &&
      (request.offset_text != nullptr || request.length_text != nullptr)) {
    return refuse(
        std::string(request.offset_text != nullptr ? "--offset" : "--length") +
        " works only with -f FILE");
  }
  if (request.length_text != nullptr &&
      request.length > UINT64_MAX - request.offset) {
    return refuse("--length " + std::string(request.length_text) +
                  " from offset " + std::to_string(request.offset) +
                  " runs past 64 bits");
  }
  return true;
}

// Parsing stops at --help, so that it works with anything after it. getopt
// moves the hex arguments behind the flags, so they may come anywhere.
bool parse_command_line(int argc, char **argv, tool_request *request) {
  int flag;
  while ((flag = getopt_long(argc, argv, short_flags, long_flags, nullptr)) !=
         -1) {
    if (flag == ':' || flag == '?') return refuse_flag(flag, argv);
    if (!apply_flag(flag, optarg, request)) return false;
    if (request->show_help) return true;
  }
  request->hex_begin = argv + optind;
  request->hex_end = argv + argc;
  return check_request(*request);
}

// Stores the bytes of one group of a hex argument (an optional 0x, then
// pairs of hex digits) at `out` and moves it on. `group` is the whole
// argument or one of its blank-separated parts, named in messages when it is
// a part.
bool store_hex_group(const char *argument, std::string_view group,
                     unsigned char **out) {
  std::string where =
      group.size() == std::strlen(argument) ? "" : " in " + quoted(group);
  std::string_view digits = hex_digits_of(group);
  if (digits.empty())
    return refuse("bad hex " + quoted(argument) + ": no hex digits" + where);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(digits[i])) == 0) {
      return refuse("bad hex " + quoted(argument) + ": " +
                    quoted(digits.substr(i, 1)) + " is not a hex digit");
    }
  }
  if (digits.size() % 2 != 0) {
    return refuse("bad hex " + quoted(argument) + ": odd number of hex digits" +
                  where + " (write each byte as two digits)");
  }
  for (size_t i = 0; i < digits.size(); i += 2)
    std::from_chars(digits.data() + i, digits.data() + i + 2, *(*out)++, 16);
  return true;
}

// Stores the bytes of one hex argument at `out` and moves it on. Blanks and
// tabs separate it into groups, as pasted from a dump, each read as an
// argument of its own would be; an argument of blanks alone has no digits.
bool store_hex_bytes(const char *argument, unsigned char **out) {
  constexpr char blanks[] = " \t";
  std::string_view rest = argument;
  if (rest.find_first_not_of(blanks) == std::string_view::npos)
    return refuse("bad hex " + quoted(argument) + ": no hex digits");
  while (true) {
    size_t group_start = rest.find_first_not_of(blanks);
    if (group_start == std::string_view::npos) return true;
    rest.remove_prefix(group_start);
    std::string_view group = rest.substr(0, rest.find_first_of(blanks));
    if (!store_hex_group(argument, group, out)) return false;
    rest.remove_prefix(group.size());
  }
}

bool refuse_no_room(uint64_t size) {
  return refuse("cannot find memory for " + std::to_string(size) +
                " bytes of code: " + std::strerror(errno));
}

// Maps room for `size` bytes at an address that agrees with --base in its low
// 32 bits (see code_at_four_gigabytes.h).
bool place_code(const tool_request &request, uint64_t size,
                code_at_four_gigabytes *placed) {
  return placed->map(size, request.base) || refuse_no_room(size);
}

// Reads until `count` bytes are in or the input ends.
bool read_up_to(int fd, unsigned char *buffer, uint64_t count, uint64_t *got) {
  *got = 0;
  while (*got < count) {
    size_t want = std::min<uint64_t>(count - *got, size_t{1} << 30);
    ssize_t n = read(fd, buffer + *got, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the end of the input
    *got += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads and drops the --offset bytes of a pipe or a device.
bool skip_input(int fd, uint64_t count, uint64_t *skipped) {
  unsigned char scratch[65536];
  *skipped = 0;
  while (*skipped < count) {
    uint64_t want = std::min<uint64_t>(count - *skipped, sizeof scratch);
    uint64_t got;
    if (!read_up_to(fd, scratch, want, &got)) return false;
    *skipped += got;
    if (got < want) break;
  }
  return true;
}

bool refuse_read(const char *path) {
  return refuse("cannot read " + quoted(path) + ": " + std::strerror(errno));
}

// Reads up to `most` bytes, or up to the end of the input, into the placed
// copy, which doubles whenever it is full, up to `most`.
bool read_growing(int fd, const char *path, uint64_t most,
                  code_at_four_gigabytes *placed, uint64_t *got) {
  *got = 0;
  while (true) {
    uint64_t room = std::min<uint64_t>(placed->room(), most);
    uint64_t got_now;
    if (!read_up_to(fd, placed->start() + *got, room - *got, &got_now))
      return refuse_read(path);
    *got += got_now;
    if (*got < room || room == most) return true;
    uint64_t wanted = std::min(most, 2 * room);
    if (!placed->grow(wanted)) return refuse_no_room(wanted);
  }
}

// Checks --offset and --length against a file of `file_size` bytes.
bool check_range(const tool_request &request, uint64_t file_size) {
  std::string file_text =
      quoted(request.file_path) + " (" + std::to_string(file_size) + " bytes)";
  if (request.offset > file_size) {
    return refuse("--offset " + std::string(request.offset_text) +
                  " is past the end of " + file_text);
  }
  if (request.length_text != nullptr &&
      request.length > file_size - request.offset) {
    return refuse("--length " + std::string(request.length_text) +
                  " from offset " + std::to_string(request.offset) +
                  " runs past the end of " + file_text);
  }
  return true;
}

// The limit for a file that reports no size: a pipe or a device, or a
// regular file that reports its size as 0 (as in /proc and /sys).
bool refuse_past_stream_limit(const char *path, bool regular, bool seeked) {
  return refuse(quoted(path) +
                (regular ? " reports no size" : " is not a regular file") +
                ", and ruvex-dis reads at most " + stream_limit_text +
                " of such input" + (seeked ? "" : ", --offset included"));
}

// Moves to `offset` where the file can seek to it: lseek must land there
// (on /dev/zero it succeeds but stays at 0).
bool seek_to(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return false;
  off_t position = static_cast<off_t>(offset);
  return lseek(fd, position, SEEK_SET) == position;
}

// Whether the file goes on up to `offset` (> 0) after a read there found
// nothing: it does when the byte before the offset is there.
bool reaches(int fd, const char *path, uint64_t offset, bool *reached) {
  unsigned char before;
  ssize_t n = pread(fd, &before, 1, static_cast<off_t>(offset - 1));
  if (n < 0) return refuse_read(path);
  *reached = n == 1;
  return true;
}

// The range of an open file, read straight into the placed copy. A regular
// file that reports its size has the range checked first, and only it is
// read. Any other file (a pipe, a device, a file in /proc or /sys that
// reports a size of 0) is read as it comes, to its end, up to stream_limit
// bytes, so that an endless one (/dev/zero) is refused instead of filling
// the memory; its copy starts small and grows with it, so that a short one
// fits under a tight memory limit. --offset seeks where the file can seek;
// where it cannot, the bytes before it are read and dropped, and count
// toward the limit.
bool read_range(int fd, const tool_request &request,
                code_at_four_gigabytes *placed, uint64_t *size) {
  const char *path = request.file_path;
  struct stat file_status;
  if (fstat(fd, &file_status) != 0) return refuse_read(path);
  bool regular = S_ISREG(file_status.st_mode);
  bool sized = regular && file_status.st_size > 0;
  bool has_length = request.length_text != nullptr;
  bool seeked;
  uint64_t room;
  if (sized) {
    uint64_t file_size = static_cast<uint64_t>(file_status.st_size);
    if (!check_range(request, file_size)) return false;
    seeked = seek_to(fd, request.offset);
    if (!seeked) return refuse_read(path);
    room = has_length ? request.length : file_size - request.offset;
    if (!place_code(request, room, placed)) return false;
  } else {
    seeked = seek_to(fd, request.offset);
    uint64_t skip = seeked ? 0 : request.offset;
    if (skip > stream_limit ||
        (has_length && request.length > stream_limit - skip))
      return refuse_past_stream_limit(path, regular, seeked);
    room = has_length ? request.length : stream_limit - skip;
    if (!place_code(request, std::min(room, first_stream_room), placed))
      return false;
    uint64_t skipped;
    if (!skip_input(fd, skip, &skipped)) return refuse_read(path);
    if (skipped < skip) return check_range(request, skipped);
  }
  uint64_t got;
  if (!read_growing(fd, path, room, placed, &got)) return false;
  if (!sized && seeked && got == 0 && request.offset > 0) {
    // Nothing at the offset: the end is there, or before it, and then no
    // size is known.
    bool reached = false;
    if (!reaches(fd, path, request.offset, &reached)) return false;
    if (!reached) {
      return refuse("--offset " + std::string(request.offset_text) +
                    " is past the end of " + quoted(path));
    }
  }
  // Short: the end of a file that reports no size, or of one that shrank
  // while being read.
  if (has_length && got < room)
    return check_range(request, request.offset + got);
  unsigned char more;
  uint64_t more_got = 0;
  if (!sized && !has_length && got == room &&
      read_up_to(fd, &more, 1, &more_got) && more_got != 0)
    return refuse_past_stream_limit(path, regular, seeked);
  *size = got;
  return true;
}

bool read_file(const tool_request &request, code_at_four_gigabytes *placed,
               uint64_t *size) {
  int fd = open(request.file_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return refuse("cannot open " + quoted(request.file_path) + ": " +
                  std::strerror(errno));
  }
  bool read_well = read_range(fd, request, placed, size);
  close(fd);
  return read_well;
}

// True when "help" is an item of the comma-separated options.
bool asks_for_help(const tool_request &request) {
  return ("," + request.options + ",").find(",help,") != std::string::npos;
}

// The bytes of the hex arguments, placed at room for the most they can hold,
// so that parsing and storing is one pass.
bool place_hex_arguments(const tool_request &request,
                         code_at_four_gigabytes *placed, uint64_t *size) {
  uint64_t most = 0;
  for (char **argument = request.hex_begin; argument != request.hex_end;
       ++argument) {
    most += std::strlen(*argument) / 2;
  }
  if (!place_code(request, most, placed)) return false;
  unsigned char *out = placed->start();
  for (char **argument = request.hex_begin; argument != request.hex_end;
       ++argument) {
    if (!store_hex_bytes(*argument, &out)) return false;
  }
  *size = static_cast<uint64_t>(out - placed->start());
  return true;
}

// The code to decode, in its placed copy; `size` may be 0.
bool gather_code(const tool_request &request, code_at_four_gigabytes *placed,
                 uint64_t *size) {
  *size = 0;
  if (request.file_path != nullptr) return read_file(request, placed, size);
  if (request.hex_begin == request.hex_end) {
    // "ruvex-dis -M help" is asking for the list, not for the sample.
    if (!asks_for_help(request)) *size = sizeof sample_code;
    if (!place_code(request, *size, placed)) return false;
    std::memcpy(placed->start(), sample_code, *size);
    return true;
  }
  return place_hex_arguments(request, placed, size);
}

bool find_default_plugin(std::string *path) {
  char executable[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", executable, sizeof executable);
  if (length <= 0 || static_cast<size_t>(length) == sizeof executable) {
    return refuse(
        "cannot find the plug-in: /proc/self/exe does not name this program "
        "(use --plugin PATH)");
  }
  std::string directory(executable, static_cast<size_t>(length));
  directory.erase(directory.rfind('/'));
  for (const char *place : plugin_places) {
    *path = directory + place;
    if (access(path->c_str(), F_OK) == 0) return true;
  }
  return refuse("cannot find the plug-in: neither " +
                escaped(directory + plugin_places[0]) + " nor " +
                escaped(directory + plugin_places[1]) +
                " exists (use --plugin PATH)");
}

bool load_plugin(const tool_request &request, loaded_plugin *plugin) {
  std::string path;
  if (request.plugin_path == nullptr) {
    if (!find_default_plugin(&path)) return false;
  } else {
    path = request.plugin_path;
    // Without a slash dlopen would search the library path instead.
    if (path.find('/') == std::string::npos) path = "./" + path;
  }
  plugin->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin->handle == nullptr) {
    // dlerror's reason names the file as the user wrote it.
    const char *reason = dlerror();
    return refuse("cannot load the plug-in: " +
                  escaped(reason != nullptr ? reason : path));
  }
  plugin->decode = reinterpret_cast<decode_instructions_fn>(
      dlsym(plugin->handle, DECODE_INSTRUCTIONS_SYMBOL));
  if (plugin->decode == nullptr) {
    dlclose(plugin->handle);
    return refuse("the plug-in " + quoted(path) + " has no entry point " +
                  quoted(DECODE_INSTRUCTIONS_SYMBOL));
  }
  return true;
}

// Takes the machine's address width, and whether the plug-in knew its name,
// from the "mach" event.
void *record_mach(void *event_stream, const char *event, void *arg) {
  if (std::strcmp(event, mach_event) != 0) return nullptr;
  address_column *column = static_cast<address_column *>(event_stream);
  const char *mach_name = static_cast<const char *>(arg);
  column->mach_unknown = std::strcmp(mach_name, unknown_mach) == 0;
  column->address_mask = UINT32_MAX;
  for (const char *prefix : wide_mach_prefixes) {
    if (std::strncmp(mach_name, prefix, std::strlen(prefix)) == 0)
      column->address_mask = UINT64_MAX;
  }
  return nullptr;
}

// Which machine the options select, asked before the real call when it runs
// with --events: the plug-in's mark-up sink, not the tool, then sees the real
// call's "mach" event. The probe decodes an empty range, and its text (a
// report and the summary for an unknown machine, the summary for "help")
// goes through the default fprintf to /dev/null, so the printer's list goes
// there too: the real call prints them all.
bool probe_mach(const loaded_plugin &plugin, const char *options,
                address_column *column) {
  FILE *nowhere = std::fopen("/dev/null", "w");
  if (nowhere == nullptr)
    return refuse(std::string("cannot open /dev/null: ") +
                  std::strerror(errno));
  unsigned char nothing = 0;
  plugin.decode(&nothing, &nothing, record_mach, column, nullptr, nowhere,
                options);
  std::fclose(nowhere);
  return true;
}

// A host address inside (or near) the code, as the user counts it.
uint64_t display_address(const address_column &column, const void *address) {
  uint64_t offset = reinterpret_cast<uintptr_t>(address) - column.code_start;
  return (column.base + offset) & column.address_mask;
}

// A branch or operand target as the user counts it. The code's address
// agrees with --base in its low 32 bits, far above 4 GiB (see
// code_at_four_gigabytes.h), so a target below 4 GiB is one that the printer
// wrapped to 16 or 32 bits, and is already the address that objdump prints.
uint64_t display_target(const address_column &column, const void *target) {
  uintptr_t value = reinterpret_cast<uintptr_t>(target);
  if (value < (uintptr_t{1} << 32)) return value;
  return display_address(column, target);
}

// The line prefix goes out on "insn", before the instruction's first text;
// targets are printed in place on "addr/". The "mach" event, which comes
// before both, sets the address width.
void *on_event(void *event_stream, const char *event, void *arg) {
  address_column *column = static_cast<address_column *>(event_stream);
  if (std::strcmp(event, insn_event) == 0) {
    std::printf("%8" PRIx64 ":\t", display_address(*column, arg));
  } else if (std::strcmp(event, addr_event) == 0) {
    std::printf("0x%" PRIx64, display_target(*column, arg));
    return column;
  }
  return record_mach(event_stream, event, arg);
}

// Flushes standard output: 0, or the errno of a write that failed.
int flush_output() {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

int output_lost(int error_number) {
  std::fprintf(stderr, "ruvex-dis: cannot write the output: %s\n",
               std::strerror(error_number));
  return exit_incomplete;
}

// One call for the whole input, even an empty one (the options are applied,
// and "help" prints). The plug-in's default fprintf writes the text to
// standard output: only with it does the printer's option list go there too,
// in order. Returns the exit status.
int disassemble(const loaded_plugin &plugin, const tool_request &request,
                unsigned char *start, uint64_t size) {
  const char *options = request.options.c_str();
  address_column column = {reinterpret_cast<uintptr_t>(start), request.base,
                           UINT64_MAX, false};
  unsigned char *end = start + size;
  void *reached;
  if (request.show_events) {
    if (!probe_mach(plugin, options, &column)) return exit_bad_request;
    // The plug-in's tag mark-up, on the same stream as the text; it ends
    // with the closing tag of the range, not with a newline.
    reached =
        plugin.decode(start, end, nullptr, stdout, nullptr, stdout, options);
    std::fputc('\n', stdout);
  } else {
    reached =
        plugin.decode(start, end, on_event, &column, nullptr, stdout, options);
  }
  // What the plug-in printed comes before any complaint.
  int write_error = flush_output();
  if (column.mach_unknown) {
    refuse("-M " + quoted(options) +
           ": the plug-in knows no such machine (see ruvex-dis -M help)");
    return exit_bad_request;
  }
  int status = exit_success;
  uintptr_t reached_address = reinterpret_cast<uintptr_t>(reached);
  uintptr_t end_address = reinterpret_cast<uintptr_t>(end);
  if (reached_address < end_address) {
    std::fprintf(stderr,
                 "ruvex-dis: decoding stopped at 0x%" PRIx64 ", %" PRIu64
                 " of %" PRIu64 " bytes not decoded\n",
                 display_address(column, reached),
                 static_cast<uint64_t>(end_address - reached_address), size);
    status = exit_incomplete;
  }
  if (write_error != 0) status = output_lost(write_error);
  return status;
}

int run(int argc, char **argv) {
  tool_request request;
  if (!parse_command_line(argc, argv, &request)) return exit_bad_request;
  if (request.show_help) {
    std::fputs(usage_text, stdout);
    int write_error = flush_output();
    return write_error == 0 ? exit_success : output_lost(write_error);
  }
  code_at_four_gigabytes placed;
  uint64_t size;
  loaded_plugin plugin;
  if (!gather_code(request, &placed, &size) || !load_plugin(request, &plugin))
    return exit_bad_request;
  int status = disassemble(plugin, request, placed.start(), size);
  dlclose(plugin.handle);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // The input goes into its own mapping, so only a message can run out.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fputs("ruvex-dis: out of memory\n", stderr);
    return exit_bad_request;
  }
}
