#!/usr/bin/env bash
# Differential test: ruvex-dis must print, line for line, the addresses and
# the instruction text that objdump prints for the same bytes (objdump runs
# over the same printer library; its raw-bytes column is dropped).
#
#   objdump_diff.sh TOOL OBJDUMP
#
# Each case runs twice: bytes as hex arguments, and the same bytes from a
# file with -f.
set -u
tool=$1
objdump=$2

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

# "   11:\t48 8d 3d 28 00 00 00 \tlea ..." -> "11:\tlea ..."; lines with no
# text column (the rest of a long instruction's bytes) and headers go.
objdump_text() {
  grep -P '^ *[0-9a-f]+:\t[^\t]*\t' |
    sed -E 's/^ +//; s/^([0-9a-f]+:)\t[^\t]*\t/\1\t/'
}

ruvex_text() {
  sed -E 's/^ +//'
}

# check NAME OUTPUT_FILE EXPECTED_FILE: reports the first difference.
check() {
  local name=$1 printed=$2 expected=$3
  if [ ! -s "$expected" ]; then
    echo "FAIL: $name: objdump printed no instructions (is it the right objdump?)"
    failures=$((failures + 1))
  elif ! cmp -s "$expected" "$printed"; then
    echo "FAIL: $name: ruvex-dis and objdump disagree (--- objdump, +++ ruvex-dis):"
    diff -u "$expected" "$printed" | tail -n +3 | head -20
    failures=$((failures + 1))
  fi
}

# list_with_objdump MACHINE OBJDUMP_OPTIONS BASE FILE: objdump's text column
# into $work/expected.
list_with_objdump() {
  local machine=$1 objdump_options=$2 base=$3 file=$4
  local -a objdump_flag=()
  [ -n "$objdump_options" ] && objdump_flag=(-M "$objdump_options")
  "$objdump" -D -z -b binary -m "$machine" "${objdump_flag[@]}" \
    --adjust-vma="$base" "$file" | objdump_text >"$work/expected"
}

# run_and_check NAME TOOL_OPTIONS ARGUMENT...: runs ruvex-dis (with -M
# TOOL_OPTIONS unless empty) and compares its text with $work/expected.
run_and_check() {
  local name=$1 tool_options=$2
  shift 2
  local -a options_flag=()
  [ -n "$tool_options" ] && options_flag=(-M "$tool_options")
  "$tool" "${options_flag[@]}" "$@" >"$work/raw" 2>"$work/stderr"
  local status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $name: ruvex-dis gave exit code $status, want 0:"
    sed 's/^/    /' "$work/stderr"
    failures=$((failures + 1))
    return
  fi
  ruvex_text <"$work/raw" >"$work/printed"
  check "$name" "$work/printed" "$work/expected"
}

# compare NAME BASE TOOL_OPTIONS OBJDUMP_MACHINE OBJDUMP_OPTIONS HEX
# An empty TOOL_OPTIONS passes no -M at all, and so tests the defaults.
compare() {
  local name=$1 base=$2 tool_options=$3 machine=$4 objdump_options=$5 hex=$6
  local file=$work/$name.bin
  cases=$((cases + 1))
  # "5548" -> "\x55\x48", which %b turns into the bytes.
  printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")" >"$file"
  list_with_objdump "$machine" "$objdump_options" "$base" "$file"
  run_and_check "$name (hex input)" "$tool_options" --base "$base" "$hex"
  run_and_check "$name (file input)" "$tool_options" --base "$base" -f "$file"
}

# compare_file NAME BASE TOOL_OPTIONS OBJDUMP_MACHINE OBJDUMP_OPTIONS FILE OFFSET LENGTH
compare_file() {
  local name=$1 base=$2 tool_options=$3 machine=$4 objdump_options=$5
  local source=$6 offset=$7 length=$8
  local file=$work/$name.bin
  cases=$((cases + 1))
  tail -c +$((offset + 1)) "$source" | head -c "$length" >"$file"
  list_with_objdump "$machine" "$objdump_options" "$base" "$file"
  run_and_check "$name" "$tool_options" --base "$base" -f "$source" \
    --offset "$offset" --length "$length"
}

x64=i386:x86-64

# The built-in sample's bytes: a small function with a conditional jump, a
# rip-relative lea, a call and a jump.
sample=554889e54883ec10897dfc837dfc007413488d3d28000000e843000000b801000000eb0231c0c9c3
compare sample 0 "" $x64 intel $sample
compare sample-at-401000 0x401000 "" $x64 intel $sample
compare sample-att 0x401000 att $x64 "" $sample
compare sample-att-suffix 0 att,suffix $x64 suffix $sample

# Backward and forward branches of every width, and rip-relative operands
# with negative and positive displacements, near the top of the address
# space, with targets wrapping past it.
branches=ebfee800000000488d05f9ffffffff15100000000f8400010000e3fee2fc7f80e9fbffffffe900010000
compare branches 0 "" $x64 intel $branches
compare branches-high 0xffffffffffff0000 "" $x64 intel $branches
compare branches-wrapping 0xffffffffffffffc0 "" $x64 intel $branches
compare branches-decimal-base 4198400 "" $x64 intel $branches

# Vector and system instructions, prefixes, long immediates (wider than a
# line of objdump's raw bytes), and bytes that decode to nothing.
vector=c5f96f0500000000660fefc0f30f1efa62f17c4828051000000062f1fd48e70d000000000f0bf0480fb10d00000000669066662e0f1f8400000000000f1f440000c4e27918050000000048b8112233445566778849bb0102030405060708
compare vector 0x1000 "" $x64 intel $vector
compare vector-att 0x1000 att $x64 "" $vector
bad=06ffff0fffc5d8fe8e0000
compare undecodable 0 "" $x64 intel $bad
compare truncated-rex 0 "" $x64 intel 48
compare truncated-lea 0 "" $x64 intel 488d05
compare truncated-evex 0 "" $x64 intel 62f17c48
compare truncated-call 0 "" $x64 intel e8000000

# 32-bit code: addresses wrap at 32 bits, as objdump's do.
i386=ebfce8f0ffffff8d0510000000a144332211ff2500100000558be583ec08c3e900010000
compare i386 0 mach=i386 i386 "" $i386
compare i386-intel 0 mach=i386,intel i386 intel $i386
compare i386-high 0xffffffc0 mach=i386,intel i386 intel $i386
compare x64-32 0x1000 mach=i386:x64-32,intel i386:x64-32 intel $sample
# 16-bit code, and 16-bit near branches (also through a data16 prefix in
# 32-bit code), whose targets the printer wraps within 64 KiB.
compare i8086 0x100 mach=i8086,intel i8086 intel b83412cd21ebfe90c38b4604eb00
compare i8086-near-branches 0 mach=i8086 i8086 "" e8f0ffebfee9fdff74f0
compare i8086-near-branches-64k 0x10000 mach=i8086 i8086 "" e8f0ffebfee9fdff74f0
compare data16-branches 0 mach=i386 i386 "" 66e8f0ff66e9f0ffe8f0ffffff

# Near branches with a 16-bit operand size, and 32-bit ones that wrap past
# 4 GiB, at bases that are multiples of neither 64 KiB nor a page: the
# printer wraps the targets within 64 KiB or 4 GiB of their host address,
# which agrees with the base in its low 32 bits. At 0x1fff3 the code crosses
# a 64 KiB boundary, at 0x401ffd a page. 16-bit code: calls and jumps
# forward and back, within and across 64 KiB, and with a data32 prefix.
near16=e82000e8f0ffe80080e90090ebfe74800f84ff7f66e80000010066e9f0ffffff660f8500000080e3fee2fe7ffe67e3fee90080eb80
# 32-bit code: data16 calls and jumps (wrapped to 16 bits), rel32 ones that
# wrap at 4 GiB, addr16 jcxz and loop, and a far call.
near32=66e8f0ff66e9008066e9ff7f660f840080660f8ff0ff66ebfe66e3fee800000080e9ffffff7f67e3fe67e2fe7f80ebfe669a34127856
# 64-bit code: data16 calls and jumps, addr32 ones, and rel32 ones that
# wrap at 64 bits.
near64=66e8f0ff66e90080660f85ff7f67e8000000806748e9f0ffffff67e3fe67e2fee3fee8000000800f8fffffff7f66eb80
for base in 0x7c00 0x12345 0x1fff3 0x401ffd 0xfffff123 0xfffffffe80017c05; do
  compare "i8086-near-at-$base" "$base" mach=i8086 i8086 "" $near16
  compare "i8086-intel-near-at-$base" "$base" mach=i8086,intel i8086 intel $near16
  compare "i386-near-at-$base" "$base" mach=i386 i386 "" $near32
  compare "i386-intel-near-at-$base" "$base" mach=i386,intel i386 intel $near32
  compare "x64-near-at-$base" "$base" "" $x64 intel $near64
  compare "x64-32-near-at-$base" "$base" mach=i386:x64-32,intel i386:x64-32 \
    intel $near64
done

# Whatever a real program holds: several kilobytes of this very tool.
compare_file own-code 0x401000 "" $x64 intel "$tool" 4096 32768
compare_file own-code-i386 0 mach=i386 i386 "" "$tool" 4096 16384

# Not compared: a buffer that itself runs past the top of the address space
# (objdump then shortens its address column and stops at the wrap).

if [ "$failures" -ne 0 ]; then
  echo "$failures of $cases cases disagree with objdump"
  exit 1
fi
echo "ok: all $cases cases agree with objdump"
