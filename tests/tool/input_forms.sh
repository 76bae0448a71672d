#!/usr/bin/env bash
# What ruvex-dis accepts: every way of giving the bytes, the edge cases of
# files and ranges, the help texts, and how it reports a plug-in that stops
# early or output that cannot be written.
#
#   input_forms.sh TOOL STOPPING_PLUGIN
set -u
tool=$1
stopping_plugin=$2

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGUMENT...: runs the tool; sets status, leaves stdout and stderr in
# $work/stdout and $work/stderr.
run() {
  "$tool" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null
  status=$?
}

# expect_output WHAT EXPECTED ARGUMENT...: exit code 0, nothing on stderr,
# and exactly EXPECTED (plus a final newline, if not empty) on stdout.
expect_output() {
  local what=$1 expected=$2
  shift 2
  cases=$((cases + 1))
  run "$@"
  if [ -n "$expected" ]; then
    printf '%s\n' "$expected" >"$work/expected"
  else
    : >"$work/expected"
  fi
  if [ "$status" -ne 0 ]; then
    fail "$what gave exit code $status, want 0 (ruvex-dis$(printf ' %q' "$@"))"
    sed 's/^/    stderr: /' "$work/stderr"
  elif [ -s "$work/stderr" ]; then
    fail "$what wrote to standard error (ruvex-dis$(printf ' %q' "$@")):"
    sed 's/^/    stderr: /' "$work/stderr"
  elif ! cmp -s "$work/expected" "$work/stdout"; then
    fail "$what printed other text (ruvex-dis$(printf ' %q' "$@"); --- wanted, +++ printed):"
    diff -u "$work/expected" "$work/stdout" | tail -n +3
  fi
}

# expect_contains WHAT TEXT: the last run's stdout contains TEXT.
expect_contains() {
  if ! grep -qF -- "$2" "$work/stdout"; then
    fail "$1: standard output lacks '$2'"
  fi
}

tab=$'\t'
prologue="       0:${tab}push   rbp
       1:${tab}mov    rbp,rsp
       4:${tab}ret"

# Hex arguments, in every accepted spelling.
expect_output "separate hex bytes" "$prologue" 55 48 89 e5 c3
expect_output "hex bytes run together" "$prologue" 5548 89e5 c3
expect_output "all bytes in one argument" "$prologue" 554889e5c3
expect_output "0x prefixes and capitals" "$prologue" 0x55 0X4889E5 0xC3
expect_output "hex after --" "$prologue" -- 55 4889e5 c3
# Several groups in one argument, as pasted from a dump: blanks and tabs
# between them, in runs, before and after them.
expect_output "bytes with blanks in one argument" "$prologue" "55 48 89 e5 c3"
expect_output "groups with blanks in one argument" "$prologue" "55 4889 e5c3"
expect_output "tabs and runs of blanks" "$prologue" $'55\t48  89\t\te5 c3'
expect_output "blanks before and after the bytes" "$prologue" " 55 48 89 e5 c3  "
expect_output "0x on each group" "$prologue" "0x55 0x4889e5 0XC3"
expect_output "0x on some groups" "$prologue" "55 0x4889 e5 0xc3"
expect_output "blank-separated and separate arguments" "$prologue" \
  "55 48" 89 "e5 c3"
expect_output "hex before and after flags" "$prologue" 55 --base 0 4889e5 -M intel c3

# The same bytes from a file, whole or cut out of a larger one.
printf '\x55\x48\x89\xe5\xc3' >"$work/prologue.bin"
printf '\x90\x90\x55\x48\x89\xe5\xc3\xcc\xcc\xcc' >"$work/padded.bin"
expect_output "-f with a whole file" "$prologue" -f "$work/prologue.bin"
expect_output "--offset and --length" "$prologue" \
  -f "$work/padded.bin" --offset 2 --length 5
expect_output "--offset= and --length= in hex" "$prologue" \
  -f "$work/padded.bin" --offset=0x2 --length=0x5
expect_output "-f glued to its file" "$prologue" -f"$work/prologue.bin"
expect_output "--offset to the end" "       0:${tab}int3" \
  -f "$work/padded.bin" --offset 9
expect_output "--length from a device" "       0:${tab}add    BYTE PTR [rax],al
       2:${tab}add    BYTE PTR [rax],al" -f /dev/zero --length 4

# A pipe is read as it comes: --offset is skipped by reading.
cases=$((cases + 1))
printf '\x90\x90\x55\x48\x89\xe5\xc3\xcc' |
  "$tool" -f /dev/stdin --offset 2 --length 5 >"$work/stdout" 2>"$work/stderr"
status=$?
printf '%s\n' "$prologue" >"$work/expected"
if [ "$status" -ne 0 ] || [ -s "$work/stderr" ] || ! cmp -s "$work/expected" "$work/stdout"; then
  fail "--offset and --length on a pipe gave exit code $status, or other text:"
  diff -u "$work/expected" "$work/stdout" | tail -n +3
  sed 's/^/    stderr: /' "$work/stderr"
fi
cases=$((cases + 1))
printf '\x90\x90\x55\x48\x89\xe5\xc3' |
  "$tool" -f /dev/stdin --offset 2 >"$work/stdout" 2>"$work/stderr"
status=$?
if [ "$status" -ne 0 ] || [ -s "$work/stderr" ] || ! cmp -s "$work/expected" "$work/stdout"; then
  fail "--offset on a pipe, up to its end, gave exit code $status, or other text:"
  diff -u "$work/expected" "$work/stdout" | tail -n +3
  sed 's/^/    stderr: /' "$work/stderr"
fi
cases=$((cases + 1))
printf '\x90' | "$tool" -f /dev/stdin --offset 5 >"$work/stdout" 2>"$work/stderr"
status=$?
if [ "$status" -ne 2 ] || ! grep -q "^ruvex-dis: --offset 5 is past the end of '/dev/stdin' (1 bytes)\$" "$work/stderr"; then
  fail "--offset past the end of a pipe gave exit code $status, want 2 and the pipe's size:"
  sed 's/^/    stderr: /' "$work/stderr"
fi

# A file that reports no size (as those in /proc do) is read to its end, and
# decodes as a regular copy of it does. --offset seeks where the file can:
# /proc/PID/mem at an address and /proc/self/pagemap far beyond the 256 MiB
# that a pipe may skip.
# expect_same_as_copy WHAT COPY ARGUMENT...: the output of ruvex-dis with
# ARGUMENT..., which must not be empty, is that of "ruvex-dis -f COPY".
expect_same_as_copy() {
  local what=$1 copy=$2
  shift 2
  "$tool" -f "$copy" >"$work/from-copy" 2>&1
  if [ ! -s "$work/from-copy" ]; then
    cases=$((cases + 1))
    fail "$what: the regular copy $copy decodes to nothing"
    return
  fi
  expect_output "$what" "$(cat "$work/from-copy")" "$@"
}
cat /proc/version >"$work/version.bin"
expect_same_as_copy "/proc/version, which reports no size" \
  "$work/version.bin" -f /proc/version
head -c 21 "/proc/$$/maps" | tail -c 16 >"$work/maps-5-16.bin"
expect_same_as_copy "--offset and --length on a file in /proc" \
  "$work/maps-5-16.bin" -f "/proc/$$/maps" --offset 5 --length 16
expect_output "--offset at the end of a file in /proc" "" \
  -f /proc/version --offset "$(wc -c </proc/version)"
# The entries (8 bytes a page) of addresses that nothing maps, as nothing
# does at 48 TiB, are 0.
zeros=$(for offset in 0 2 4 6 8 a c e; do
  printf '       %s:\tadd    BYTE PTR [rax],al\n' "$offset"
done)
expect_output "/proc/self/pagemap at the entry of 48 TiB" "$zeros" \
  -f /proc/self/pagemap --offset $((0x300000000000 * 8 / $(getconf PAGESIZE))) \
  --length 16
cases=$((cases + 1))
run -f /proc/self/maps --length 16
if [ "$status" -ne 0 ] || [ -s "$work/stderr" ] || [ ! -s "$work/stdout" ] ||
  grep -qv '^       [0-9a-f]:' "$work/stdout"; then
  fail "ruvex-dis -f /proc/self/maps --length 16 gave exit code $status, or other than lines at 0 to f:"
  sed 's/^/    stdout: /' "$work/stdout"
  sed 's/^/    stderr: /' "$work/stderr"
fi
# The shell's first readable mapping, as dd reads it from the shell's memory
# (where the system lets a child read it).
mapping=$(awk '$2 ~ /^r/ { sub(/-.*/, "", $1); print $1; exit }' "/proc/$$/maps")
if dd if="/proc/$$/mem" of="$work/mem-16.bin" bs=16 count=1 \
  skip=$((0x$mapping)) iflag=skip_bytes status=none 2>/dev/null &&
  [ -s "$work/mem-16.bin" ]; then
  expect_same_as_copy "/proc/PID/mem at the address 0x$mapping" \
    "$work/mem-16.bin" -f "/proc/$$/mem" --offset "0x$mapping" --length 16
else
  echo "note: dd cannot read /proc/$$/mem here, so ruvex-dis is not tried on it"
fi

# Nothing to decode is no error.
: >"$work/empty.bin"
expect_output "an empty file" "" -f "$work/empty.bin"
expect_output "--length 0" "" -f "$work/padded.bin" --length 0
expect_output "--offset at the very end" "" -f "$work/padded.bin" --offset 10

# Addresses count from --base; targets too.
expect_output "--base in hex" "  401000:${tab}jmp    0x401000
  401002:${tab}call   0x401007
  401007:${tab}lea    rax,[rip+0x10]        # 0x40101e" \
  --base 0x401000 ebfe e800000000 488d0510000000
expect_output "--base in decimal" "    1000:${tab}jmp    0x1000" --base 4096 ebfe
expect_output "--base abbreviated" "    1000:${tab}jmp    0x1000" --ba=4096 ebfe
expect_output "32-bit targets wrap at 32 bits" \
  "       0:${tab}jmp    0xfffffffe" -M mach=i386 ebfc
expect_output "64-bit targets wrap at 64 bits" \
  "       0:${tab}jmp    0xfffffffffffffffe" ebfc

# -M: glued, repeated (the values add up), and what the printer cannot
# decode is still a line of output.
att="       0:${tab}push   %rbp
       1:${tab}ret"
expect_output "-M glued to its options" "$att" -Matt 55 c3
expect_output "-M repeated" "       0:${tab}pushq  %rbp
       1:${tab}retq" -M att -M suffix 55 c3
expect_output "an undecodable byte" "       0:${tab}(bad)" 06

# The built-in sample: thirteen lines, addresses from 0, targets shown.
cases=$((cases + 1))
run
if [ "$status" -ne 0 ] || [ "$(wc -l <"$work/stdout")" -ne 13 ]; then
  fail "the built-in sample gave exit code $status and $(wc -l <"$work/stdout") lines, want 0 and 13"
fi
expect_contains "the built-in sample" "${tab}call   0x60"
expect_contains "the built-in sample" "[rip+0x28]        # 0x40"

# -M help: the whole list on standard output, nothing on standard error,
# and no sample decoded after it; with bytes, they are decoded after it.
cases=$((cases + 1))
run -M help
if [ "$status" -ne 0 ] || [ -s "$work/stderr" ]; then
  fail "-M help gave exit code $status and $(wc -l <"$work/stderr") lines on standard error, want 0 and none"
fi
expect_contains "-M help" "mach="
expect_contains "-M help" "att-mnemonic"  # from the printer's own list
if grep -q "$tab" "$work/stdout"; then
  fail "-M help without input decoded something"
fi
cases=$((cases + 1))
run -M help,att 55
if [ "$status" -ne 0 ] || [ -s "$work/stderr" ] ||
  [ "$(tail -n 1 "$work/stdout")" != "       0:${tab}push   %rbp" ]; then
  fail "-M help,att 55 gave exit code $status, or did not end with the decoded byte"
fi

# --help and -h: usage on standard output, exit code 0, even with more; also
# abbreviated, or grouped with an unknown flag after it.
for help in --help -h --he -hx; do
  cases=$((cases + 1))
  run "$help" --frobnicate
  if [ "$status" -ne 0 ] || [ -s "$work/stderr" ] ||
    ! head -n 1 "$work/stdout" | grep -q '^Usage: ruvex-dis'; then
    fail "$help gave exit code $status, or no usage text on standard output"
  fi
  expect_contains "$help" "--events"
  expect_contains "$help" "--plugin PATH"
done

# --events: the plug-in's mark-up and no address column.
cases=$((cases + 1))
run --events 55 c3
if [ "$status" -ne 0 ] || ! grep -qF '<dis:insn>push   rbp</dis:insn>' "$work/stdout" ||
  grep -q '^ *0:' "$work/stdout"; then
  fail "--events 55 c3 gave exit code $status, or no plain <dis:insn> mark-up"
fi

# A plug-in that stops early: the lines it printed, then one line on
# standard error, and exit code 1. It also checks that the tool answers
# "addr/" itself, at the place the address belongs.
cases=$((cases + 1))
run --plugin "$stopping_plugin" --base 0x100 90 cc f4 90 90
printf '     100:\tdb 0x90 -> 0x101\n     101:\tdb 0xcc -> 0x102\n' >"$work/expected"
if [ "$status" -ne 1 ]; then
  fail "a plug-in stopping early gave exit code $status, want 1"
elif ! cmp -s "$work/expected" "$work/stdout"; then
  fail "a plug-in stopping early: other lines printed (--- wanted, +++ printed):"
  diff -u "$work/expected" "$work/stdout" | tail -n +3
elif [ "$(cat "$work/stderr")" != "ruvex-dis: decoding stopped at 0x102, 3 of 5 bytes not decoded" ]; then
  fail "a plug-in stopping early: standard error says '$(cat "$work/stderr")'"
fi

# Output that cannot be written is an error, not silence: exit code 1 and
# one line, for decoded text, the usage, the option list and the mark-up.
if [ -w /dev/full ]; then
  for arguments in "" --help "-M help" "--events 55"; do
    cases=$((cases + 1))
    # shellcheck disable=SC2086 # the words of $arguments are separate
    "$tool" $arguments >/dev/full 2>"$work/stderr"
    status=$?
    if [ "$status" -ne 1 ] || [ "$(wc -l <"$work/stderr")" -ne 1 ] ||
      ! grep -q '^ruvex-dis: cannot write the output: ' "$work/stderr"; then
      fail "'ruvex-dis $arguments' to a full device gave exit code $status, want 1 and one line 'cannot write the output':"
      sed 's/^/    stderr: /' "$work/stderr"
    fi
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures in $cases cases"
  exit 1
fi
echo "ok: all $cases cases"
