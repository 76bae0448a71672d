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
# With EXPECT_STDOUT=1 the plug-in may also have printed (its own report).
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
  elif [ "${EXPECT_STDOUT:-0}" != 1 ] && [ -s "$work/stdout" ]; then
    problem="wrote to standard output too"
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
expect_refused "hex with a space '55 48'" "55 48"
expect_refused "hex with a comma '55,48'" 55,48
expect_refused "hex with a suffix '55h'" 55h
expect_refused "empty hex argument" ""
expect_refused "hex and -f together" -f "$four_bytes" 55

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
expect_refused "--length that wraps around" \
  -f "$four_bytes" --offset 1 --length 0xffffffffffffffff
expect_refused "--offset without -f" --offset 1 55
expect_refused "--length without -f" --length 1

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
expect_refused "unknown flag '-'" -
expect_refused "unknown flag '-hx'" -hx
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
# output, with the list of options; ruvex-dis adds its one line.
EXPECT_STDOUT=1 expect_refused "unknown machine 'mach=bogus'" -M mach=bogus 55
EXPECT_STDOUT=1 expect_refused "unknown machine without input" -M mach=bogus -f /dev/null

if [ "$failures" -ne 0 ]; then
  echo "$failures of $cases bad inputs were not refused properly"
  exit 1
fi
echo "ok: all $cases bad inputs refused with exit code 2 and one line"
