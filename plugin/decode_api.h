/*
 * ruvex: x86 (i386 and x86-64) disassembler plug-in.
 *
 * This header is the whole contract between a host program and the plug-in.
 * It is plain C, usable from C and C++, and needs nothing but this file.
 *
 * A host loads libruvex.so (dlopen), looks up DECODE_INSTRUCTIONS_SYMBOL
 * (dlsym) as a decode_instructions_fn, and calls it with a range of its own
 * memory. The plug-in prints the code in that range as assembly text, one
 * line per instruction, through the text callback, and brackets the range and
 * each instruction with events through the event callback.
 *
 * Events, in the order in which a call sends them. The third argument of the
 * event callback ("arg") is pointer-sized and means what the table says:
 *
 *   "insns"                        arg: start of the range
 *   "mach name='%s'"               arg: the architecture's printable name,
 *                                  a const char * ("unknown" when the name
 *                                  given by "mach=" was not found)
 *   "format bytes-per-line='%p'/"  arg: bytes per line the printer suggests,
 *                                  an int widened to pointer size; sent only
 *                                  when the printer set it (not when the
 *                                  architecture is unusable)
 *   then, for each instruction:
 *   "insn"                         arg: address of the instruction
 *   "addr/"                        arg: an address the instruction refers to
 *                                  (branch target, or the target of an
 *                                  instruction-pointer-relative operand).
 *                                  Sent while the instruction's text is being
 *                                  printed, at the place the address belongs.
 *                                  Answer non-null if the host printed the
 *                                  address itself; null makes the plug-in
 *                                  print it as "0x" and at least 8 hex digits.
 *   "/insn"                        arg: address after the instruction (the
 *                                  same as "insn" when decoding failed there).
 *                                  When the printer reports what kind of
 *                                  instruction it was, attributes follow:
 *                                  " type='branch'" (also "condbranch",
 *                                  "jsr", "condjsr", "dref", "dref2",
 *                                  "unknown"), " dsize='N'", " delay='N'".
 *   then, last:
 *   "/insns"                       arg: the address reached, which is also
 *                                  the call's result
 *
 * The answer of the event callback is read for "addr/" only. A leading "/"
 * closes what the same word opened; a trailing "/" marks an event that opens
 * nothing; "mach" is never closed. The text of a "/insn" event with
 * attributes lives in a buffer that the next instruction reuses: copy it if
 * you keep it. The other event texts are constant strings.
 *
 * The text of an instruction reaches the text callback strictly between its
 * "insn" and "/insn" events, and each line ends with a call carrying "\n"
 * right after "/insn". The plug-in gathers the printer's text into short runs
 * and hands each run over as format "%s" with one string argument, so the
 * callback may see one instruction's text in one or several calls (in
 * practice one). A run holds at most 1024 characters. Text the printer
 * copies (nearly all of it) is never cut: a longer piece comes in several
 * runs. A piece the printer formats itself, which it does only for numbers
 * and short messages, is cut to 1024 characters. The plug-in's own messages
 * (the option summary, "ruvex: bad mach=...") are printed through the same
 * callback, with formats of their own.
 *
 * Rules for every call:
 *   - Calls must not overlap in time: not from two threads, and not from
 *     inside a callback of a call in progress. The plug-in takes no lock:
 *     the one value it keeps between calls (below) is a plain int that
 *     calls read and write unsynchronised, and the disassembler and BFD
 *     libraries it is built on promise neither thread safety nor
 *     reentrancy.
 *   - Everything runs on the caller's thread, inside the call; no callback
 *     runs after the call has returned.
 *   - The host owns the code, the callbacks, the streams and the options
 *     string, and keeps them valid for the duration of the call. The
 *     plug-in keeps no pointer to any of them afterwards.
 *   - Decoding never allocates memory from the heap (the C library's
 *     fprintf, as the text callback, allocates a stream's buffer at its
 *     first write, as for any program). The one exception is the option
 *     summary (printed for "help" and after a name that is not found),
 *     which includes the x86 printer's own list of options: the library
 *     translates that list with gettext, which allocates when the process
 *     has set a locale other than "C" or "POSIX" (setlocale).
 *   - Nothing of one call reaches the next, with one exception: once any
 *     call has found no printer for its architecture, the complaint about
 *     the built-in architecture ("ruvex: bad native mach=...") is not
 *     printed again while the library stays loaded.
 */
#ifndef RUVEX_DECODE_API_H
#define RUVEX_DECODE_API_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RUVEX_PRINTF_LIKE(fmt, first) \
  __attribute__((format(printf, fmt, first)))
#else
#define RUVEX_PRINTF_LIKE(fmt, first)
#endif

#if defined(RUVEX_BUILDING_PLUGIN) && defined(__GNUC__)
#define RUVEX_EXPORT __attribute__((visibility("default")))
#else
#define RUVEX_EXPORT
#endif

/*
 * The event callback. Receives the event stream exactly as the host passed
 * it (possibly null), the event text (NUL-terminated, valid only during the
 * callback) and the event's argument (see the table above). The result is
 * read for "addr/" only: non-null means the host has printed the address.
 */
typedef void *(*event_sink_fn)(void *event_stream, const char *event,
                               void *arg);

/*
 * The text callback, in the calling form of fprintf: the text stream exactly
 * as the host passed it (possibly null), a printf-style format and its
 * arguments. Its result is never read. The C library's fprintf itself may be
 * passed, with a FILE * as the text stream.
 */
typedef int (*text_printf_fn)(void *text_stream, const char *format, ...)
    RUVEX_PRINTF_LIKE(2, 3);

/*
 * decode_instructions decodes the code in [start, end) of the caller's own
 * memory and returns the address at which it stopped: end after a complete
 * range (an instruction cut by the end comes out as its first byte alone),
 * start for an empty or inverted range (compared unsigned) or an unusable
 * architecture, and the address of the instruction the printer could not
 * decode when it stopped early. So for start <= end the result lies in
 * [start, end], and a result below end means decoding stopped early; for an
 * inverted range the result is start, which lies past end.
 *
 *   start, end    The range. Every byte in it must be readable for the
 *                 duration of the call; nothing outside it is read.
 *   event_sink    May be null: then, with a non-null event_stream (which must
 *                 be a stdio FILE * open for writing), every event is written
 *                 to it as tag mark-up ("<dis:insn>", "</dis:insn>", ...);
 *                 with a null event_stream the events are dropped. Either way
 *                 every address is then printed by the plug-in.
 *   event_stream  Handed to event_sink unchanged; may be null.
 *   text_printf   May be null: then the C library's fprintf is used, writing
 *                 to text_stream, or to stdout when text_stream is null too.
 *   text_stream   Handed to text_printf unchanged; may be null. A host
 *                 callback then receives null; the C library's fprintf, by
 *                 default or passed as text_printf, writes to stdout.
 *   options       May be null (the same as ""): comma-separated items.
 *                 "help" prints the option summary; "mach=NAME" selects the
 *                 architecture (default "i386:x86-64:intel", 64-bit code in
 *                 Intel syntax; also "i386", "i386:x86-64", "i8086", ...);
 *                 other items go to the x86 printer ("att", "intel",
 *                 "suffix", "i386", "x86-64", "addr32", "data16",
 *                 "att-mnemonic", "intel-mnemonic", ...). Items beginning
 *                 "ruvex-" are reserved and ignored. Never rejected: a
 *                 name that is not found is reported through text_printf.
 */
typedef void *decode_instructions_type(void *start, void *end,
                                       event_sink_fn event_sink,
                                       void *event_stream,
                                       text_printf_fn text_printf,
                                       void *text_stream, const char *options);

/* Declared through its type, so that the function and the pointer a host
   looks it up as cannot disagree. */
RUVEX_EXPORT decode_instructions_type decode_instructions;

/* The entry point as a host holds it, and the name to look it up by. */
typedef decode_instructions_type *decode_instructions_fn;
#define DECODE_INSTRUCTIONS_SYMBOL "decode_instructions"

#ifdef __cplusplus
}
#endif

#endif /* RUVEX_DECODE_API_H */
