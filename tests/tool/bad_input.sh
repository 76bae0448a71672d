#!/usr/bin/env bash
# Bad input must be refused the same way every time: exit code 2, exactly one
# line on standard error beginning "ruvex-dis: ", nothing on standard output,
# and no crash.
#
#   bad_input.sh TOOL LIBRARY_WITHOUT_ENTRY_POINT
set -u
tool=$1
no_entry_library=$2

work=$(mktemp -d) || exit 1
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
failures=0
cases=0

# expect_refused WHAT ARGUMENT...: WHAT names the input in a failure message.
# With STDOUT_HAS set, the plug-in may also have printed (its own report), and
# standard output must hold each of its lines; with MESSAGE_HAS set, the error
# line must hold it; with MESSAGE_IS set, the error line must be it.
expect_refused() {
  local what=$1
  shift
  cases=$((cases + 1))
  "$tool" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null
  local status=$?
  local lines
  lines=$(wc -l <"$work/stderr")
  local problem=""
  if [ "$status" -ge 128 ]; then
    problem="crashed (signal $((status - 128)))"
  elif [ "$status" -ne 2 ]; then
    problem="gave exit code $status, want 2"
  elif [ "$lines" -ne 1 ]; then
    problem="wrote $lines lines on standard error, want 1"
  elif ! head -n 1 "$work/stderr" | grep -q '^ruvex-dis: .'; then
    problem="wrote an error line that does not begin 'ruvex-dis: '"
  elif LC_ALL=C grep -q '[[:cntrl:]]' "$work/stderr"; then
    problem="echoed a control character raw on standard error"
  elif [ -n "${MESSAGE_HAS:-}" ] && ! grep -qF -- "$MESSAGE_HAS" "$work/stderr"; then
    problem="said something without '$MESSAGE_HAS'"
  elif [ -n "${MESSAGE_IS:-}" ] && [ "$(cat "$work/stderr")" != "$MESSAGE_IS" ]; then
    problem="said something other than '$MESSAGE_IS'"
  elif [ -z "${STDOUT_HAS:-}" ] && [ -s "$work/stdout" ]; then
    problem="wrote to standard output too"
  elif [ -n "${STDOUT_HAS:-}" ]; then
    local wanted
    while IFS= read -r wanted; do
      if ! grep -qF -- "$wanted" "$work/stdout"; then
        problem="did not print '$wanted' on standard output"
        break
      fi
    done <<<"$STDOUT_HAS"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: $what $problem (ruvex-dis$(printf ' %q' "$@"))"
    sed 's/^/    stderr: /' "$work/stderr" | head -5
    failures=$((failures + 1))
  else
    echo "ok: $what: $(cat "$work/stderr")"
  fi
}

four_bytes=$work/four-bytes.bin
printf '\x55\x48\x89\xe5' >"$four_bytes"
not_a_library=$work/not-a-library.so
echo "not a shared object" >"$not_a_library"

# Hex bytes.
expect_refused "bad hex '4g'" 4g
expect_refused "bad hex 'zz' after good bytes" 55 zz
expect_refused "odd hex 'abc'" abc
expect_refused "odd hex '5'" 55 5
expect_refused "bare '0x'" 0x
expect_refused "hex '0x0x55'" 0x0x55
expect_refused "hex with a comma '55,48'" 55,48
expect_refused "hex with a suffix '55h'" 55h
expect_refused "empty hex argument" ""
expect_refused "hex and -f together" -f "$four_bytes" 55
# Blanks and tabs separate the groups of one argument; a group is still an
# even number of digits after an optional 0x, and nothing else separates.
MESSAGE_HAS="odd number" expect_refused "a blank splitting a byte '5 5'" "5 5"
MESSAGE_HAS="odd number of hex digits in '4'" \
  expect_refused "an odd group '55 4'" "55 4"
MESSAGE_HAS="odd number" expect_refused "a tab splitting a byte" $'55\t4\t8'
MESSAGE_HAS="no hex digits" expect_refused "blanks alone" "   "
MESSAGE_HAS="no hex digits" expect_refused "a tab alone" $'\t'
MESSAGE_HAS="no hex digits" expect_refused "'0x' before a blank '0x 55'" "0x 55"
MESSAGE_HAS="no hex digits" expect_refused "a bare '0x' group '55 0x'" "55 0x"
expect_refused "a comma and a blank '55, 48'" "55, 48"
expect_refused "a carriage return between groups" $'55\r48'
expect_refused "a suffix on a group '55 48h'" "55 48h"
expect_refused "'0x0x' on a group '55 0x0x48'" "55 0x0x48"

# Files.
expect_refused "a missing file" -f "$work/no-such-file"
expect_refused "a directory as -f" -f "$work"
if [ "$(id -u)" -ne 0 ]; then
  unreadable=$work/unreadable.bin
  cp "$four_bytes" "$unreadable" && chmod 000 "$unreadable"
  expect_refused "an unreadable file" -f "$unreadable"
fi
expect_refused "--offset 5 past the end of 4 bytes" -f "$four_bytes" --offset 5
expect_refused "--length 5 past the end of 4 bytes" -f "$four_bytes" --length 5
expect_refused "--offset 2 --length 3 past the end of 4 bytes" \
  -f "$four_bytes" --offset 2 --length 3
MESSAGE_HAS="runs past 64 bits" expect_refused "--length that wraps around" \
  -f "$four_bytes" --offset 1 --length 0xffffffffffffffff
# Refused before anything is read: /dev/zero would never end.
MESSAGE_HAS="runs past 64 bits" expect_refused "--length that wraps around on a device" \
  -f /dev/zero --offset 1 --length 0xffffffffffffffff
expect_refused "--offset without -f" --offset 1 55

# A file that reports no size is read to its end, so a range past the end
# is refused with the size that reading found, or without a size where the
# read at the offset found nothing.
proc_size=$(wc -c </proc/version)
MESSAGE_IS="ruvex-dis: --offset 100000 is past the end of '/proc/version'" \
  expect_refused "--offset past the end of /proc/version" \
  -f /proc/version --offset 100000
MESSAGE_IS="ruvex-dis: --length 100000 from offset 0 runs past the end of '/proc/version' ($proc_size bytes)" \
  expect_refused "--length past the end of /proc/version" \
  -f /proc/version --length 100000
MESSAGE_IS="ruvex-dis: --length 1 from offset $proc_size runs past the end of '/proc/version' ($proc_size bytes)" \
  expect_refused "--length 1 at the end of /proc/version" \
  -f /proc/version --offset "$proc_size" --length 1
MESSAGE_HAS="cannot read '/proc/self/mem'" expect_refused \
  "an address that no process maps, in /proc/self/mem" \
  -f /proc/self/mem --length 16
expect_refused "--length without -f" --length 1

# Devices and pipes are read up to 256 MiB; a range beyond that is refused
# at once (the whole of one is tested in large_input.sh).
MESSAGE_HAS="256 MiB" expect_refused "--length past the limit for a device" \
  -f /dev/zero --length 0x7fffffffffff
MESSAGE_HAS="256 MiB" expect_refused "--offset past the limit for a device" \
  -f /dev/zero --offset 0x10000001
MESSAGE_HAS="256 MiB" expect_refused "--offset and --length past the limit for a device" \
  -f /dev/zero --offset 0x8000000 --length 0x8000001
# So is a file that reports no size, though it seeks to its --offset.
MESSAGE_HAS="'/proc/self/pagemap' reports no size, and ruvex-dis reads at most 256 MiB" \
  expect_refused "--length past the limit for a file without a size" \
  -f /proc/self/pagemap --offset 0x100000000 --length 0x10000001

# Numbers.
expect_refused "--base 'xyz'" --base xyz
expect_refused "--base '0x'" --base 0x
expect_refused "--base '-1'" --base=-1
expect_refused "--base '12abc'" --base 12abc
expect_refused "--base ' 1'" --base " 1"
expect_refused "--base past 64 bits" --base 0x10000000000000000
expect_refused "--base past 64 bits in decimal" --base 18446744073709551616
expect_refused "--offset '1k'" -f "$four_bytes" --offset 1k

# Flags.
expect_refused "unknown flag '--frobnicate'" --frobnicate
expect_refused "unknown flag '-x'" -x
expect_refused "a lone '-'" -
# Flags may be grouped; an unknown one before -h is refused (after -h it is
# usage, see input_forms.sh).
expect_refused "unknown flag '-x' grouped with '-h'" -xh
expect_refused "'--events=yes'" --events=yes
expect_refused "-f without its file" -f
expect_refused "--base without its address" --base
expect_refused "--offset without its number" --offset
expect_refused "--length without its number" --length
expect_refused "-M without its options" -M
expect_refused "--plugin without its path" --plugin

# Plug-ins.
expect_refused "a missing plug-in" --plugin "$work/no-such-plugin.so" 55
expect_refused "a plug-in that is no shared object" --plugin "$not_a_library" 55
expect_refused "a directory as plug-in" --plugin "$work" 55
expect_refused "a plug-in without the entry point" --plugin "$no_entry_library" 55

# A machine the plug-in does not know: the plug-in reports it on standard
# output, with its summary and the printer's list of options; ruvex-dis adds
# its one line. With --events too, where the plug-in's own mark-up sink sees
# the events.
bad_mach_report="ruvex: bad mach=bogus
ruvex output options:
att-mnemonic
  help          print this message"
no_such_machine="the plug-in knows no such machine"
for events in "" --events; do
  shown=${events:+ with $events}
  STDOUT_HAS=$bad_mach_report MESSAGE_HAS=$no_such_machine expect_refused \
    "unknown machine 'mach=bogus'$shown" $events -M mach=bogus 55
  STDOUT_HAS=$bad_mach_report MESSAGE_HAS=$no_such_machine expect_refused \
    "unknown machine without input$shown" $events -M mach=bogus -f /dev/null
  : >"$work/empty.bin"
  STDOUT_HAS=$bad_mach_report MESSAGE_HAS=$no_such_machine expect_refused \
    "unknown machine with an empty file$shown" $events -M mach=bogus \
    -f "$work/empty.bin"
done

# The user's bytes in an error line are escaped, so that it stays one line
# and no escape sequence reaches the terminal.
newline=$'\n'
escape=$'\e'
MESSAGE_HAS="'5\n5'" expect_refused "hex with a newline" "5${newline}5"
MESSAGE_HAS="'55\n48'" expect_refused "a newline between groups" \
  "55${newline}48"
MESSAGE_HAS="'\x1b[31m55'" expect_refused "hex with an escape" "${escape}[31m55"
MESSAGE_HAS="a\nb" expect_refused "a file name with a newline" \
  -f "$work/a${newline}b"
MESSAGE_HAS="a\x1b[2Jb" expect_refused "a file name with an escape" \
  -f "$work/a${escape}[2Jb"
MESSAGE_HAS="'back\\\\slash'" expect_refused "hex with a backslash" 'back\slash'
MESSAGE_HAS="'--fro\nb'" expect_refused "a flag with a newline" "--fro${newline}b"
MESSAGE_HAS="'-\x1b'" expect_refused "a short flag that is an escape" "-${escape}"
MESSAGE_HAS="'1\t2'" expect_refused "a number with a tab" --base $'1\t2'
MESSAGE_HAS='no\nplugin' expect_refused "a plug-in path with a newline" \
  --plugin "$work/no${newline}plugin.so" 55
STDOUT_HAS="ruvex: bad mach=bo" MESSAGE_HAS="'mach=bo\ngus'" expect_refused \
  "an unknown machine with a newline" -M "mach=bo${newline}gus" 55

if [ "$failures" -ne 0 ]; then
  echo "$failures of $cases bad inputs were not refused properly"
  exit 1
fi
echo "ok: all $cases bad inputs refused with exit code 2 and one line"
