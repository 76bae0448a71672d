// ruvex_bench: the cost of decoding one corpus (the .text of the system's C
// library) through the plug-in, in several host set-ups, against the floor
// (floor_decoder.h) and against objdump, all in one run.
//
//   ruvex_bench [--rounds N] [--slice BYTES] [--corpus FILE] [--plugin SO]
//               [--objdump PROGRAM | --no-objdump] [--raw]
//       times every case N rounds (default 7), each case between two passes
//       of the floor, and prints a table of medians and spreads; --raw also
//       prints every pass.
//   ruvex_bench --count floor|copy|chunked|empty [--slice BYTES] ...
//       runs one case once, with valgrind's collection switched on around it
//       only (run it under callgrind --collect-atstart=no); see
//       callgrind_ratio.sh.
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// Without the header the count mode still runs, but collects nothing.
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "decode_api.h"
#include "floor_decoder.h"
#include "heap_counter.h"
#include "text_sink.h"

extern char **environ;

namespace {

using ruvex_bench::append_to_sink;
using ruvex_bench::text_sink;

constexpr std::size_t call_bytes = 64;  // the cut for many small calls
constexpr std::size_t empty_calls_timed = 20000;
constexpr std::size_t empty_calls_counted = 1000;

// ---------------------------------------------------------------------------
// The host's side of the plug-in's interface.

// Answers "addr/" with non-null, as a host that prints addresses itself
// (here: prints nothing, like the floor's address hook). "insn" is counted
// for a cross-check of the instruction count with the floor.
struct host_events {
  std::size_t instructions;
};

void *answer_addresses(void *stream, const char *event, void *) {
  host_events *events = static_cast<host_events *>(stream);
  if (event[0] == 'i' && event[4] == '\0') ++events->instructions;
  return events;  // non-null; read for "addr/" only
}

// Text without a conversion, "%s" and "%.*s" are plain copies, the same
// copies the floor's hooks make; no vsnprintf on the way.
std::size_t formats_not_copied = 0;

int copy_text(void *stream, const char *format, ...) {
  text_sink *sink = static_cast<text_sink *>(stream);
  va_list args;
  va_start(args, format);
  if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
    const char *text = va_arg(args, const char *);
    append_to_sink(sink, text, std::strlen(text));
  } else if (std::strchr(format, '%') == nullptr) {
    append_to_sink(sink, format, std::strlen(format));
  } else if (std::strcmp(format, "%.*s") == 0) {
    int precision = va_arg(args, int);
    const char *text = va_arg(args, const char *);
    append_to_sink(sink, text,
                   precision < 0
                       ? std::strlen(text)
                       : strnlen(text, static_cast<std::size_t>(precision)));
  } else {
    // The plug-in sends no other format while decoding; counted to show it.
    ++formats_not_copied;
    char formatted[256];
    int length = std::vsnprintf(formatted, sizeof formatted, format, args);
    if (length > 0)
      append_to_sink(
          sink, formatted,
          std::min(static_cast<std::size_t>(length), sizeof formatted - 1));
  }
  va_end(args);
  return 0;
}

// What a typical host does: formats every call with vsnprintf.
int format_text(void *stream, const char *format, ...) {
  text_sink *sink = static_cast<text_sink *>(stream);
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(sink->bytes, sizeof sink->bytes, format, args);
  va_end(args);
  return length;
}

// ---------------------------------------------------------------------------
// The corpus and the run's set-up.

struct call_range {
  std::uint32_t begin;
  std::uint32_t end;
};

struct bench_setup {
  std::string corpus_path;
  std::vector<unsigned char> corpus;
  ruvex_bench::instruction_listing listing;
  std::vector<call_range> small_calls;
  decode_instructions_fn decode;
  std::string objdump;
  FILE *dev_null;
  ruvex_bench::floor_printer floor;
  text_sink floor_sink;
  text_sink host_sink;
  host_events events;
};

bool read_file(const std::string &path, std::vector<unsigned char> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in),
                std::istreambuf_iterator<char>());
  return true;
}

// Cuts the corpus into calls of at most call_bytes, each holding whole
// instructions, as a host decoding small pieces of code would pass them.
std::vector<call_range> cut_into_calls(const std::vector<std::uint32_t> &starts,
                                       std::uint32_t corpus_end) {
  auto end_of = [&](std::size_t i) {
    return i + 1 < starts.size() ? starts[i + 1] : corpus_end;
  };
  std::vector<call_range> calls;
  for (std::size_t first = 0; first < starts.size();) {
    std::uint32_t begin = starts[first];
    std::size_t last = first;
    while (last + 1 < starts.size() && end_of(last + 1) - begin <= call_bytes)
      ++last;
    calls.push_back({begin, end_of(last)});
    first = last + 1;
  }
  return calls;
}

// The first `limit` bytes of the corpus, cut back to an instruction start.
void keep_slice(bench_setup *setup, std::size_t limit) {
  if (limit == 0 || limit >= setup->corpus.size()) return;
  ruvex_bench::instruction_listing listing = ruvex_bench::list_instructions(
      setup->corpus.data(), setup->corpus.data() + setup->corpus.size());
  std::size_t cut = 0;
  for (std::uint32_t start : listing.starts) {
    if (start > limit) break;
    cut = start;
  }
  setup->corpus.resize(cut);
}

decode_instructions_fn load_plugin(const std::string &path) {
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "ruvex_bench: %s\n", dlerror());
    return nullptr;
  }
  return reinterpret_cast<decode_instructions_fn>(
      dlsym(library, DECODE_INSTRUCTIONS_SYMBOL));
}

// ---------------------------------------------------------------------------
// The cases. Each runs one pass and reports its time, its calls and the heap
// allocations made while it ran.

struct pass_result {
  double nanoseconds;
  std::size_t calls;
  std::size_t allocations;
};

using steady = std::chrono::steady_clock;

double nanoseconds_between(steady::time_point begin, steady::time_point end) {
  return std::chrono::duration<double, std::nano>(end - begin).count();
}

template <typename Work>
pass_result time_pass(std::size_t calls, Work work) {
  ruvex_test::start_counting_allocations();
  steady::time_point begin = steady::now();
  work();
  steady::time_point end = steady::now();
  std::size_t allocations = ruvex_test::stop_counting_allocations();
  return {nanoseconds_between(begin, end), calls, allocations};
}

unsigned char *corpus_begin(bench_setup &s) { return s.corpus.data(); }
unsigned char *corpus_end(bench_setup &s) {
  return s.corpus.data() + s.corpus.size();
}

void decode_whole_corpus(bench_setup &s, text_printf_fn text, void *stream) {
  s.decode(corpus_begin(s), corpus_end(s), answer_addresses, &s.events, text,
           stream, nullptr);
}

void decode_in_small_calls(bench_setup &s) {
  unsigned char *base = corpus_begin(s);
  for (const call_range &call : s.small_calls)
    s.decode(base + call.begin, base + call.end, answer_addresses, &s.events,
             copy_text, &s.host_sink, nullptr);
}

void decode_empty_ranges(bench_setup &s, std::size_t calls) {
  unsigned char *base = corpus_begin(s);
  for (std::size_t i = 0; i < calls; ++i)
    s.decode(base, base, answer_addresses, &s.events, copy_text, &s.host_sink,
             nullptr);
}

pass_result run_floor(bench_setup &s) {
  return time_pass(1, [&] {
    ruvex_bench::floor_decode(&s.floor, corpus_begin(s), corpus_end(s));
  });
}

pass_result run_copying_host(bench_setup &s) {
  return time_pass(1, [&] { decode_whole_corpus(s, copy_text, &s.host_sink); });
}

pass_result run_formatting_host(bench_setup &s) {
  return time_pass(1,
                   [&] { decode_whole_corpus(s, format_text, &s.host_sink); });
}

pass_result run_default_text(bench_setup &s) {
  return time_pass(1, [&] { decode_whole_corpus(s, nullptr, s.dev_null); });
}

pass_result run_small_calls(bench_setup &s) {
  return time_pass(s.small_calls.size(), [&] { decode_in_small_calls(s); });
}

pass_result run_empty_calls(bench_setup &s) {
  return time_pass(empty_calls_timed,
                   [&] { decode_empty_ranges(s, empty_calls_timed); });
}

// objdump's options for the same bytes, decoded the same way.
constexpr const char *objdump_options[] = {"-D", "-z",          "-b", "binary",
                                           "-m", "i386:x86-64", "-M", "intel"};

// The whole objdump process, from spawn to exit, output to /dev/null.
pass_result run_objdump(bench_setup &s) {
  std::vector<const char *> argv = {s.objdump.c_str()};
  argv.insert(argv.end(), std::begin(objdump_options),
              std::end(objdump_options));
  argv.push_back(s.corpus_path.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  steady::time_point begin = steady::now();
  pid_t child;
  int status = -1;
  if (posix_spawnp(&child, argv[0], &actions, nullptr,
                   const_cast<char **>(argv.data()), environ) == 0)
    waitpid(child, &status, 0);
  steady::time_point end = steady::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "ruvex_bench: %s failed\n", argv[0]);
  return {nanoseconds_between(begin, end), 1, 0};
}

enum class unit { per_instruction, per_call };

using case_runner = pass_result (*)(bench_setup &);

struct bench_case {
  const char *name;
  unit measured;
  bool in_plugin;  // heap allocations are reported for plug-in calls only
  case_runner run;
};

constexpr bench_case all_cases[] = {
    {"floor: bare libopcodes loop, copying hooks", unit::per_instruction, false,
     run_floor},
    {"ruvex, host copies text", unit::per_instruction, true, run_copying_host},
    {"ruvex, host formats with vsnprintf", unit::per_instruction, true,
     run_formatting_host},
    {"ruvex, default fprintf to /dev/null", unit::per_instruction, true,
     run_default_text},
    {"ruvex, calls of <= 64 bytes, host copies", unit::per_instruction, true,
     run_small_calls},
    {"ruvex, one call on an empty range", unit::per_call, true,
     run_empty_calls},
    {"objdump -D process, to /dev/null", unit::per_instruction, false,
     run_objdump},
};
constexpr std::size_t case_count = sizeof all_cases / sizeof all_cases[0];

// The cases the timing and the table treat apart, found by what they run, so
// that the list above can be reordered freely.
constexpr std::size_t index_of_case(case_runner run) {
  for (std::size_t i = 0; i < case_count; ++i)
    if (all_cases[i].run == run) return i;
  return case_count;
}
constexpr std::size_t floor_case = index_of_case(run_floor);
constexpr std::size_t copying_case = index_of_case(run_copying_host);
constexpr std::size_t small_calls_case = index_of_case(run_small_calls);
constexpr std::size_t objdump_case = index_of_case(run_objdump);
static_assert(floor_case < case_count && copying_case < case_count &&
                  small_calls_case < case_count && objdump_case < case_count,
              "a case the table refers to is missing from all_cases");

// ---------------------------------------------------------------------------
// Statistics and the table.

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle]
                                : (values[middle - 1] + values[middle]) / 2;
}

struct spread {
  double median, low, high;
};

spread spread_of(const std::vector<double> &values) {
  return {median(values), *std::min_element(values.begin(), values.end()),
          *std::max_element(values.begin(), values.end())};
}

struct case_samples {
  std::vector<double> per_unit;  // ns per instruction, or per call
  // The same over the floor: the mean of the floor's passes either side.
  std::vector<double> against_floor;
  std::size_t calls = 0;        // over all rounds
  std::size_t allocations = 0;  // over all rounds
};

void print_table(const bench_setup &s,
                 const std::vector<case_samples> &samples) {
  std::printf(
      "| case | ns per insn (median) | min – max | × floor (median) | "
      "min – max | heap allocations per call |\n"
      "|---|---:|---:|---:|---:|---:|\n");
  for (std::size_t i = 0; i < case_count; ++i) {
    const bench_case &c = all_cases[i];
    const case_samples &cs = samples[i];
    if (cs.per_unit.empty()) continue;
    spread time = spread_of(cs.per_unit);
    spread ratio = spread_of(cs.against_floor);
    const char *unit_name = c.measured == unit::per_call ? " ns/call" : "";
    char allocations[32] = "–";
    if (c.in_plugin)
      std::snprintf(
          allocations, sizeof allocations, "%.3g",
          static_cast<double>(cs.allocations) / static_cast<double>(cs.calls));
    const char *ratio_unit =
        c.measured == unit::per_call ? " insns' worth" : "";
    std::printf("| %s | %.1f%s | %.1f – %.1f | %.2f%s | %.2f – %.2f | %s |\n",
                c.name, time.median, unit_name, time.low, time.high,
                ratio.median, ratio_unit, ratio.low, ratio.high, allocations);
  }

  // The fixed cost per call, seen a second way: what the small calls add
  // over one call on the whole corpus, per call.
  const case_samples &whole = samples[copying_case];
  const case_samples &small = samples[small_calls_case];
  if (!whole.against_floor.empty() &&
      small.against_floor.size() == whole.against_floor.size()) {
    std::vector<double> extra;
    double instructions = static_cast<double>(s.listing.starts.size());
    double calls = static_cast<double>(s.small_calls.size());
    for (std::size_t r = 0; r < whole.against_floor.size(); ++r)
      extra.push_back((small.against_floor[r] - whole.against_floor[r]) *
                      instructions / calls);
    std::printf(
        "\n%zu calls of <= %zu bytes (%.1f instructions each) add %.2f floor "
        "instructions' worth per call over one call on the whole corpus "
        "(median).\n",
        s.small_calls.size(), call_bytes, instructions / calls, median(extra));
  }
}

// ---------------------------------------------------------------------------
// Running.

struct run_options {
  int rounds = 7;
  std::size_t slice_bytes = 0;
  std::string corpus = RUVEX_BENCH_CORPUS;
  std::string plugin = RUVEX_PLUGIN_PATH;
  std::string objdump = RUVEX_OBJDUMP;
  bool run_objdump = true;
  bool print_rounds = false;
  std::string count_case;  // set: the count mode
};

constexpr char bench_usage[] =
    "usage: ruvex_bench [--rounds N] [--slice BYTES] [--corpus FILE] "
    "[--plugin SO] [--objdump PROGRAM | --no-objdump] [--raw] "
    "[--count floor|copy|chunked|empty]\n";

enum : int {
  flag_rounds = 256,
  flag_slice,
  flag_corpus,
  flag_plugin,
  flag_objdump,
  flag_no_objdump,
  flag_raw,
  flag_count
};

constexpr option bench_flags[] = {
    {"rounds", required_argument, nullptr, flag_rounds},
    {"slice", required_argument, nullptr, flag_slice},
    {"corpus", required_argument, nullptr, flag_corpus},
    {"plugin", required_argument, nullptr, flag_plugin},
    {"objdump", required_argument, nullptr, flag_objdump},
    {"no-objdump", no_argument, nullptr, flag_no_objdump},
    {"raw", no_argument, nullptr, flag_raw},
    {"count", required_argument, nullptr, flag_count},
    {nullptr, 0, nullptr, 0},
};

bool refuse_usage() {
  std::fputs(bench_usage, stderr);
  return false;
}

// A whole number (decimal, or hex after 0x) and nothing else.
bool parse_count(const char *text, unsigned long long *value) {
  char *end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

bool parse_options(int argc, char **argv, run_options *options) {
  int flag;
  while ((flag = getopt_long(argc, argv, "", bench_flags, nullptr)) != -1) {
    unsigned long long number = 0;
    switch (flag) {
      case flag_rounds:
        if (!parse_count(optarg, &number) || number == 0 || number > 1000)
          return refuse_usage();
        options->rounds = static_cast<int>(number);
        break;
      case flag_slice:
        if (!parse_count(optarg, &number)) return refuse_usage();
        options->slice_bytes = number;
        break;
      case flag_corpus:
        options->corpus = optarg;
        break;
      case flag_plugin:
        options->plugin = optarg;
        break;
      case flag_objdump:
        options->objdump = optarg;
        break;
      case flag_no_objdump:
        options->run_objdump = false;
        break;
      case flag_raw:
        options->print_rounds = true;
        break;
      case flag_count:
        options->count_case = optarg;
        break;
      default:  // getopt has said what is wrong
        return refuse_usage();
    }
  }
  return optind == argc || refuse_usage();
}

bool set_up(const run_options &options, bench_setup *s) {
  s->corpus_path = options.corpus;
  if (!read_file(options.corpus, &s->corpus) || s->corpus.empty()) {
    std::fprintf(stderr, "ruvex_bench: cannot read corpus %s\n",
                 options.corpus.c_str());
    return false;
  }
  keep_slice(s, options.slice_bytes);
  s->listing = ruvex_bench::list_instructions(corpus_begin(*s), corpus_end(*s));
  s->small_calls = cut_into_calls(s->listing.starts,
                                  static_cast<std::uint32_t>(s->corpus.size()));
  s->decode = load_plugin(options.plugin);
  if (s->decode == nullptr) return false;
  s->objdump = options.objdump;
  s->dev_null = std::fopen("/dev/null", "w");
  if (s->dev_null == nullptr) return false;
  ruvex_bench::set_up_floor_printer(&s->floor, &s->floor_sink);
  return true;
}

// One case once, collected by callgrind and nothing around it.
int count_one_case(const run_options &options, bench_setup &s) {
  const std::string &name = options.count_case;
  std::size_t calls = 1;
  void (*work)(bench_setup &) = nullptr;
  if (name == "floor") {
    work = [](bench_setup &b) {
      ruvex_bench::floor_decode(&b.floor, corpus_begin(b), corpus_end(b));
    };
  } else if (name == "copy") {
    work = [](bench_setup &b) {
      decode_whole_corpus(b, copy_text, &b.host_sink);
    };
  } else if (name == "chunked") {
    work = decode_in_small_calls;
    calls = s.small_calls.size();
  } else if (name == "empty") {
    work = [](bench_setup &b) { decode_empty_ranges(b, empty_calls_counted); };
    calls = empty_calls_counted;
  } else {
    std::fprintf(stderr, "ruvex_bench: no case \"%s\" to count\n",
                 name.c_str());
    return 2;
  }
  // A first run outside the count: lazy binding and first-use set-up of the
  // C library are no part of the steady cost.
  work(s);
  ruvex_test::start_counting_allocations();
  CALLGRIND_TOGGLE_COLLECT;
  work(s);
  CALLGRIND_TOGGLE_COLLECT;
  std::size_t allocations = ruvex_test::stop_counting_allocations();
  std::printf("case=%s bytes=%zu instructions=%zu calls=%zu allocations=%zu\n",
              name.c_str(), s.corpus.size(), s.listing.starts.size(), calls,
              allocations);
  return 0;
}

// A pass's time in its case's unit: per instruction of the corpus, or per
// call.
double per_unit(const bench_case &c, const pass_result &r,
                double instructions) {
  return c.measured == unit::per_call
             ? r.nanoseconds / static_cast<double>(r.calls)
             : r.nanoseconds / instructions;
}

int time_all_cases(const run_options &options, bench_setup &s) {
  std::vector<std::size_t> others;  // every case but the floor
  for (std::size_t i = 0; i < case_count; ++i)
    if (i != floor_case && (i != objdump_case || options.run_objdump))
      others.push_back(i);

  // One untimed pass of each: page in the corpus and the code, bind symbols.
  run_floor(s);
  for (std::size_t i : others) all_cases[i].run(s);
  s.events.instructions = 0;
  run_copying_host(s);
  std::size_t plugin_instructions = s.events.instructions;

  std::vector<case_samples> samples(case_count);
  const double instructions = static_cast<double>(s.listing.starts.size());
  auto time_floor = [&] {
    double value = per_unit(all_cases[floor_case], run_floor(s), instructions);
    samples[floor_case].per_unit.push_back(value);
    samples[floor_case].against_floor.push_back(1.0);
    if (options.print_rounds) std::printf(" floor %.1f", value);
    return value;
  };
  for (int round = 0; round < options.rounds; ++round) {
    // Every case runs between two passes of the floor and is compared with
    // their mean: the machine's speed drifts over seconds, and this cancels
    // most of the drift. Each round starts one case further on, so that no
    // case always follows the same one.
    if (options.print_rounds) std::printf("round %d:", round);
    double floor_before = time_floor();
    for (std::size_t k = 0; k < others.size(); ++k) {
      std::size_t i =
          others[(k + static_cast<std::size_t>(round)) % others.size()];
      pass_result r = all_cases[i].run(s);
      double value = per_unit(all_cases[i], r, instructions);
      if (options.print_rounds) std::printf(", [%zu] %.1f,", i, value);
      double floor_after = time_floor();
      samples[i].per_unit.push_back(value);
      samples[i].against_floor.push_back(value /
                                         ((floor_before + floor_after) / 2));
      samples[i].calls += r.calls;
      samples[i].allocations += r.allocations;
      floor_before = floor_after;
    }
    if (options.print_rounds) std::printf("\n");
  }

  std::printf(
      "corpus: %s, %zu bytes, %zu instructions (plug-in: %zu), %.2f text "
      "fragments per instruction; %d rounds\n",
      s.corpus_path.c_str(), s.corpus.size(), s.listing.starts.size(),
      plugin_instructions, s.listing.fragments_per_instruction, options.rounds);
  if (options.run_objdump) {
    std::printf("objdump case: %s", s.objdump.c_str());
    for (const char *option : objdump_options) std::printf(" %s", option);
    std::printf(" %s >/dev/null\n", s.corpus_path.c_str());
  }
  std::printf("\n");
  print_table(s, samples);
  if (!ruvex_test::allocation_counter_works())
    std::printf("(heap allocations were not counted in this build)\n");
  if (formats_not_copied != 0)
    std::printf("(the copying host formatted %zu texts with vsnprintf)\n",
                formats_not_copied);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  run_options options;
  if (!parse_options(argc, argv, &options)) return 2;
  bench_setup setup{};
  if (!set_up(options, &setup)) return 1;
  if (!options.count_case.empty()) return count_one_case(options, setup);
  return time_all_cases(options, setup);
}
