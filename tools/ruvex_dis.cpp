// ruvex-dis: the command-line host of the ruvex plug-in.
//
// Reads x86 machine code (hex arguments, a file, or a built-in sample),
// loads libruvex.so with dlopen, and has it print the code one instruction a
// line. The tool adds the address column and prints branch targets itself,
// counted from --base, so that its text matches objdump's for the same bytes.

#include <dlfcn.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "decode_api.h"

namespace {

constexpr char usage_text[] =
    R"(Usage: ruvex-dis [OPTION]... [HEX]...
       ruvex-dis [OPTION]... -f FILE [--offset N] [--length N]
Disassemble x86 (i386 and x86-64) machine code with the ruvex plug-in, one
instruction a line.

Input, one of:
  HEX...          the bytes in hex: "55 48 89 e5" or "554889e5", or mixed;
                  each argument is an even number of hex digits, optionally
                  prefixed 0x
  -f FILE         the raw bytes of FILE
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

With "help" or "mach=NAME" among the options, the plug-in prints through its
default text output (stdio to standard output) rather than through ruvex-dis:
only then does the printer's option list, which follows the plug-in's own
summary for "help" and for an unknown machine, go to standard output as well,
in order. An unknown machine is bad input.

The plug-in is libruvex.so beside the ruvex-dis executable, or else
../lib/libruvex.so relative to it (where an installation puts it).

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

// Where the plug-in is looked for, relative to the executable's directory:
// the build tree puts both side by side, an installation puts the library in
// lib/ beside bin/.
constexpr const char *plugin_places[] = {"/libruvex.so", "/../lib/libruvex.so"};

// Machines whose addresses are 64 bits wide; objdump wraps the addresses of
// all others (i386, i8086, iamcu) at 32 bits.
constexpr const char *wide_mach_prefixes[] = {"i386:x86-64", "i386:x64-32"};

// The events the address column needs; all others pass unanswered.
constexpr char insn_event[] = "insn";
constexpr char addr_event[] = "addr/";
constexpr char mach_event[] = "mach name='%s'";
// The machine name the plug-in reports when it knows none by the name given.
constexpr char unknown_mach[] = "unknown";

// Option items that make the plug-in print its summary; "mach=" does so
// only when the name is unknown.
constexpr char help_item[] = "help";
constexpr char mach_item_prefix[] = "mach=";

enum class Flag { help, file, offset, length, base, options, plugin, events };

struct FlagSpec {
  const char *name;
  Flag flag;
  bool takes_value;
};

constexpr FlagSpec flags[] = {
    {"-h", Flag::help, false},         {"--help", Flag::help, false},
    {"-f", Flag::file, true},          {"--offset", Flag::offset, true},
    {"--length", Flag::length, true},  {"--base", Flag::base, true},
    {"-M", Flag::options, true},       {"--plugin", Flag::plugin, true},
    {"--events", Flag::events, false},
};

// What the command line asks for, as given; checked by parse_command_line.
struct Request {
  bool show_help = false;
  std::vector<const char *> hex_arguments;
  const char *file_path = nullptr;
  const char *offset_text = nullptr;  // null: not given
  uint64_t offset = 0;
  const char *length_text = nullptr;  // null: not given
  uint64_t length = 0;
  uint64_t base = 0;
  bool has_options = false;
  std::string options;                // the -M values joined by commas
  const char *plugin_path = nullptr;  // null: the default places
  bool show_events = false;
};

// The state of the address column for one decode call, reached through the
// event stream pointer.
struct AddressColumn {
  FILE *out;
  uintptr_t buffer_start;
  uint64_t base;
  uint64_t address_mask;
  bool mach_unknown;
};

struct Plugin {
  void *handle;
  decode_instructions_fn decode;
};

int Fail(const std::string &message) {
  std::fprintf(stderr, "ruvex-dis: %s\n", message.c_str());
  return exit_bad_request;
}

std::string Quoted(const char *text) { return std::string("'") + text + "'"; }

// Digit value of c in the given radix (10 or 16), or -1.
int digit_value(char c, int radix) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < radix ? value : -1;
}

bool has_hex_prefix(const char *text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Decimal, or hex after 0x; nothing else, no sign, at most 64 bits.
bool parse_number(const char *text, uint64_t *value) {
  int radix = 10;
  const char *digits = text;
  if (has_hex_prefix(text)) {
    radix = 16;
    digits += 2;
  }
  if (*digits == '\0') return false;
  uint64_t result = 0;
  for (; *digits != '\0'; ++digits) {
    int digit = digit_value(*digits, radix);
    if (digit < 0) return false;
    if (result > (UINT64_MAX - digit) / radix) return false;
    result = result * radix + digit;
  }
  *value = result;
  return true;
}

bool parse_number_flag(const char *flag_name, const char *text, uint64_t *value,
                       std::string *error) {
  if (parse_number(text, value)) return true;
  *error = "bad number " + Quoted(text) + " for " + flag_name +
           " (want decimal, or hex after 0x, at most 64 bits)";
  return false;
}

// One argument of hex bytes: an optional 0x, then pairs of hex digits.
bool append_hex_bytes(const char *argument, std::vector<unsigned char> *bytes,
                      std::string *error) {
  const char *digits = has_hex_prefix(argument) ? argument + 2 : argument;
  size_t count = std::strlen(digits);
  if (count == 0) {
    *error = "bad hex " + Quoted(argument) + ": no hex digits";
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (digit_value(digits[i], 16) < 0) {
      *error = "bad hex " + Quoted(argument) + ": '" +
               std::string(1, digits[i]) + "' is not a hex digit";
      return false;
    }
  }
  if (count % 2 != 0) {
    *error = "bad hex " + Quoted(argument) +
             ": odd number of hex digits (write each byte as two digits)";
    return false;
  }
  for (size_t i = 0; i < count; i += 2) {
    bytes->push_back(static_cast<unsigned char>(
        digit_value(digits[i], 16) * 16 + digit_value(digits[i + 1], 16)));
  }
  return true;
}

const FlagSpec *find_flag(const std::string &name) {
  for (const FlagSpec &spec : flags) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

bool apply_flag(const FlagSpec &spec, const char *value, Request *request,
                std::string *error) {
  switch (spec.flag) {
    case Flag::help:
      request->show_help = true;
      return true;
    case Flag::file:
      request->file_path = value;
      return true;
    case Flag::offset:
      request->offset_text = value;
      return parse_number_flag(spec.name, value, &request->offset, error);
    case Flag::length:
      request->length_text = value;
      return parse_number_flag(spec.name, value, &request->length, error);
    case Flag::base:
      return parse_number_flag(spec.name, value, &request->base, error);
    case Flag::options:
      // Repeated -M values add up, as objdump's do.
      if (request->has_options) request->options += ',';
      request->options += value;
      request->has_options = true;
      return true;
    case Flag::plugin:
      request->plugin_path = value;
      return true;
    case Flag::events:
      request->show_events = true;
      return true;
  }
  return true;
}

// Flags are "--name VALUE", "--name=VALUE", "-X VALUE" or "-XVALUE"; "--"
// ends them. Parsing stops at --help, so that it works with anything after.
bool parse_command_line(int argc, char **argv, Request *request,
                        std::string *error) {
  bool flags_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (flags_ended || argument[0] != '-') {
      request->hex_arguments.push_back(argument);
      continue;
    }
    if (std::strcmp(argument, "--") == 0) {
      flags_ended = true;
      continue;
    }
    std::string name = argument;
    const char *inline_value = nullptr;
    if (argument[1] == '-') {
      const char *equals = std::strchr(argument, '=');
      if (equals != nullptr) {
        name.assign(argument, equals);
        inline_value = equals + 1;
      }
    } else if (argument[1] != '\0' && argument[2] != '\0') {
      name.assign(argument, 2);
      inline_value = argument + 2;
    }
    const FlagSpec *spec = find_flag(name);
    bool is_long = argument[1] == '-';
    // "-hx" is no flag at all, while "--events=x" is a misused one.
    if (spec == nullptr ||
        (inline_value != nullptr && !spec->takes_value && !is_long)) {
      *error = "unknown option " + Quoted(argument) + " (see ruvex-dis --help)";
      return false;
    }
    if (inline_value != nullptr && !spec->takes_value) {
      *error = "option " + Quoted(spec->name) + " takes no argument";
      return false;
    }
    const char *value = inline_value;
    if (spec->takes_value && value == nullptr) {
      if (i + 1 == argc) {
        *error = "option " + Quoted(spec->name) + " needs an argument";
        return false;
      }
      value = argv[++i];
    }
    if (!apply_flag(*spec, value, request, error)) return false;
    if (request->show_help) return true;
  }
  if (request->file_path != nullptr && !request->hex_arguments.empty()) {
    *error = "give either hex bytes or -f FILE, not both (hex " +
             Quoted(request->hex_arguments.front()) + " with -f " +
             Quoted(request->file_path) + ")";
    return false;
  }
  if (request->file_path == nullptr &&
      (request->offset_text != nullptr || request->length_text != nullptr)) {
    *error =
        std::string(request->offset_text != nullptr ? "--offset" : "--length") +
        " works only with -f FILE";
    return false;
  }
  return true;
}

// Reads FILE's bytes [offset, offset + length), or from offset to the end.
// Reading stops at the last byte wanted, so devices and pipes work too.
bool read_file_range(const Request &request, std::vector<unsigned char> *bytes,
                     std::string *error) {
  const char *path = request.file_path;
  FILE *file = std::fopen(path, "rb");
  if (file == nullptr) {
    *error = "cannot open " + Quoted(path) + ": " + std::strerror(errno);
    return false;
  }
  bool has_length = request.length_text != nullptr;
  uint64_t wanted_end = UINT64_MAX;
  if (has_length && request.length <= UINT64_MAX - request.offset) {
    wanted_end = request.offset + request.length;
  }
  std::vector<unsigned char> contents;
  unsigned char chunk[65536];
  while (contents.size() < wanted_end) {
    size_t want = sizeof chunk;
    if (wanted_end - contents.size() < want)
      want = wanted_end - contents.size();
    size_t got = std::fread(chunk, 1, want, file);
    contents.insert(contents.end(), chunk, chunk + got);
    if (got < want) break;
  }
  bool read_failed = std::ferror(file) != 0;
  int read_errno = errno;
  std::fclose(file);
  if (read_failed) {
    *error = "cannot read " + Quoted(path) + ": " + std::strerror(read_errno);
    return false;
  }
  uint64_t size = contents.size();
  std::string size_text = " (" + std::to_string(size) + " bytes)";
  if (request.offset > size) {
    *error = "--offset " + std::string(request.offset_text) +
             " is past the end of " + Quoted(path) + size_text;
    return false;
  }
  if (has_length && request.length > size - request.offset) {
    *error = "--length " + std::string(request.length_text) + " from offset " +
             std::to_string(request.offset) + " runs past the end of " +
             Quoted(path) + size_text;
    return false;
  }
  bytes->assign(contents.begin() + request.offset, contents.end());
  return true;
}

// True when an item of the comma-separated options is `word`, or begins
// with it when `word` ends in '='.
bool has_option_item(const Request &request, const char *word) {
  if (!request.has_options) return false;
  size_t word_length = std::strlen(word);
  bool is_prefix = word_length > 0 && word[word_length - 1] == '=';
  const std::string &options = request.options;
  size_t item_start = 0;
  for (;;) {
    size_t comma = options.find(',', item_start);
    size_t item_end = comma == std::string::npos ? options.size() : comma;
    size_t item_length = item_end - item_start;
    if ((item_length == word_length ||
         (is_prefix && item_length > word_length)) &&
        options.compare(item_start, word_length, word) == 0) {
      return true;
    }
    if (comma == std::string::npos) return false;
    item_start = comma + 1;
  }
}

bool gather_code(const Request &request, std::vector<unsigned char> *code,
                 std::string *error) {
  if (request.file_path != nullptr)
    return read_file_range(request, code, error);
  if (request.hex_arguments.empty()) {
    // "ruvex-dis -M help" is asking for the list, not for the sample.
    if (has_option_item(request, help_item)) return true;
    code->assign(std::begin(sample_code), std::end(sample_code));
    return true;
  }
  for (const char *argument : request.hex_arguments) {
    if (!append_hex_bytes(argument, code, error)) return false;
  }
  return true;
}

bool find_default_plugin(std::string *path, std::string *error) {
  char executable[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", executable, sizeof executable);
  if (length <= 0 || static_cast<size_t>(length) == sizeof executable) {
    *error =
        "cannot find the plug-in: /proc/self/exe does not name this "
        "program (use --plugin PATH)";
    return false;
  }
  std::string directory(executable, length);
  directory.erase(directory.rfind('/'));
  for (const char *place : plugin_places) {
    std::string candidate = directory + place;
    if (access(candidate.c_str(), F_OK) == 0) {
      *path = candidate;
      return true;
    }
  }
  *error = "cannot find the plug-in: neither " + directory + plugin_places[0] +
           " nor " + directory + plugin_places[1] +
           " exists (use --plugin PATH)";
  return false;
}

bool load_plugin(const Request &request, Plugin *plugin, std::string *error) {
  std::string path;
  if (request.plugin_path == nullptr) {
    if (!find_default_plugin(&path, error)) return false;
  } else {
    path = request.plugin_path;
    // Without a slash dlopen would search the library path instead.
    if (path.find('/') == std::string::npos) path = "./" + path;
  }
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = std::string("cannot load the plug-in: ") + dlerror();
    return false;
  }
  void *entry = dlsym(handle, DECODE_INSTRUCTIONS_SYMBOL);
  if (entry == nullptr) {
    dlclose(handle);
    *error = "the plug-in " + Quoted(path.c_str()) + " has no entry point " +
             Quoted(DECODE_INSTRUCTIONS_SYMBOL);
    return false;
  }
  plugin->handle = handle;
  plugin->decode = reinterpret_cast<decode_instructions_fn>(entry);
  return true;
}

uint64_t address_mask_of(const char *mach_name) {
  for (const char *prefix : wide_mach_prefixes) {
    if (std::strncmp(mach_name, prefix, std::strlen(prefix)) == 0) {
      return UINT64_MAX;
    }
  }
  return UINT32_MAX;
}

// A host address inside (or near) the buffer, as the user counts it.
uint64_t display_address(const AddressColumn &column, const void *address) {
  uint64_t offset = reinterpret_cast<uintptr_t>(address) - column.buffer_start;
  return (column.base + offset) & column.address_mask;
}

// A branch or operand target as the user counts it. The code sits at a
// multiple of 4 gi_b (see CodeAtFourGigabytes), so a target that the printer
// wrapped to 16 or 32 bits has lost exactly the buffer's address and is
// already the offset from the start, as it is for objdump, whose code starts
// at 0. Any other target lies in the buffer's 4 gi_b and above.
uint64_t display_target(const AddressColumn &column, const void *target) {
  uintptr_t value = reinterpret_cast<uintptr_t>(target);
  if (column.buffer_start >= (uintptr_t{1} << 32) &&
      value < (uintptr_t{1} << 32))
    return (column.base + value) & column.address_mask;
  return display_address(column, target);
}

// The code's own copy, placed at a multiple of 4 gi_b when the address space
// allows it, else left where it is.
class CodeAtFourGigabytes {
 public:
  explicit CodeAtFourGigabytes(const std::vector<unsigned char> &code) {
    size_ = code.size();
    mapped_size_ = (size_ + 4095) / 4096 * 4096 + 4096;
    for (uintptr_t at = uintptr_t{1} << 36; at < (uintptr_t{1} << 46);
         at += uintptr_t{1} << 32) {
      void *want = reinterpret_cast<void *>(at);
      void *got =
          mmap(want, mapped_size_, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == want) {
        mapped_ = static_cast<unsigned char *>(got);
        if (size_ != 0) std::memcpy(mapped_, code.data(), size_);
        return;
      }
      if (got != MAP_FAILED) munmap(got, mapped_size_);
    }
  }
  ~CodeAtFourGigabytes() {
    if (mapped_ != nullptr) munmap(mapped_, mapped_size_);
  }
  CodeAtFourGigabytes(const CodeAtFourGigabytes &) = delete;
  CodeAtFourGigabytes &operator=(const CodeAtFourGigabytes &) = delete;
  unsigned char *start() const { return mapped_; }  // null: not placed

 private:
  unsigned char *mapped_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_size_ = 0;
};

// The line prefix goes out on "insn", before the instruction's first text;
// targets are printed in place on "addr/".
void *on_event(void *event_stream, const char *event, void *arg) {
  AddressColumn *column = static_cast<AddressColumn *>(event_stream);
  if (std::strcmp(event, insn_event) == 0) {
    std::fprintf(column->out, "%8" PRIx64 ":\t", display_address(*column, arg));
  } else if (std::strcmp(event, addr_event) == 0) {
    std::fprintf(column->out, "0x%" PRIx64, display_target(*column, arg));
    return column;
  } else if (std::strcmp(event, mach_event) == 0) {
    const char *mach_name = static_cast<const char *>(arg);
    column->address_mask = address_mask_of(mach_name);
    column->mach_unknown = std::strcmp(mach_name, unknown_mach) == 0;
  }
  return nullptr;
}

int print_text(void *text_stream, const char *format, ...)
    RUVEX_PRINTF_LIKE(2, 3);

int print_text(void *text_stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int written = std::vfprintf(static_cast<FILE *>(text_stream), format, args);
  va_end(args);
  return written;
}

// One call for the whole input. Returns the exit status.
int Disassemble(const Plugin &plugin, const Request &request,
                std::vector<unsigned char> *code) {
  // An empty input still makes a call (the options are applied, and "help"
  // prints), with a valid empty range.
  unsigned char empty_placeholder = 0;
  CodeAtFourGigabytes placed(*code);
  unsigned char *start = placed.start() != nullptr ? placed.start()
                         : code->empty()           ? &empty_placeholder
                                                   : code->data();
  unsigned char *end = start + code->size();
  const char *options = request.has_options ? request.options.c_str() : nullptr;
  AddressColumn column = {stdout, reinterpret_cast<uintptr_t>(start),
                          request.base, UINT64_MAX, false};
  event_sink_fn event_sink = on_event;
  void *event_stream = &column;
  text_printf_fn text_printf = print_text;
  if (request.show_events) {
    // The plug-in's tag mark-up, on the same stream as the text.
    event_sink = nullptr;
    event_stream = stdout;
    text_printf = nullptr;
  } else if (has_option_item(request, help_item) ||
             has_option_item(request, mach_item_prefix)) {
    // The default fprintf writes to stdout just as print_text does; only with
    // it does the printer's option list go to stdout too.
    text_printf = nullptr;
  }
  void *reached = plugin.decode(start, end, event_sink, event_stream,
                                text_printf, stdout, options);
  // The mark-up ends with the closing tag of the range, not with a newline.
  if (request.show_events) std::fputc('\n', stdout);
  std::fflush(stdout);  // what the plug-in printed comes before any complaint
  if (column.mach_unknown) {
    return Fail("-M " + Quoted(options) +
                ": the plug-in knows no such machine (see ruvex-dis -M help)");
  }
  int status = exit_success;
  uintptr_t reached_address = reinterpret_cast<uintptr_t>(reached);
  uintptr_t end_address = reinterpret_cast<uintptr_t>(end);
  if (reached_address < end_address) {
    std::fprintf(stderr,
                 "ruvex-dis: decoding stopped at 0x%" PRIx64
                 ", %zu of %zu bytes not decoded\n",
                 display_address(column, reached),
                 static_cast<size_t>(end_address - reached_address),
                 code->size());
    status = exit_incomplete;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "ruvex-dis: cannot write the output: %s\n",
                 std::strerror(errno));
    status = exit_incomplete;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  Request request;
  std::string error;
  if (!parse_command_line(argc, argv, &request, &error)) return Fail(error);
  if (request.show_help) {
    std::fputs(usage_text, stdout);
    return std::fflush(stdout) == 0 ? exit_success : exit_incomplete;
  }
  std::vector<unsigned char> code;
  if (!gather_code(request, &code, &error)) return Fail(error);
  Plugin plugin;
  if (!load_plugin(request, &plugin, &error)) return Fail(error);
  int status = Disassemble(plugin, request, &code);
  dlclose(plugin.handle);
  return status;
}
