#!/usr/bin/env bash
# Large, endless and sparse input: a device or pipe that never ends is
# refused with one line and exit code 2 (never an abort, never all of
# memory), a pipe costs memory as it grows, and a range far into a large
# regular file costs only the range.
#
#   large_input.sh TOOL
#
# With RUVEX_SANITIZED=1 (a build with AddressSanitizer, which reserves
# terabytes of address space at start) the checks under a memory limit
# (ulimit -v) are left out; the rest still runs.
set -u
tool=$1

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
cases=0
limited=1
if [ "${RUVEX_SANITIZED:-0}" = 1 ]; then
  limited=0
  echo "note: sanitized build, the checks under ulimit -v are left out"
fi

# run LIMIT_KB COMMAND...: runs COMMAND with stdout and stderr in $work,
# under ulimit -v LIMIT_KB unless LIMIT_KB is "none"; sets status.
run() {
  local limit=$1
  shift
  if [ "$limit" = none ]; then
    "$@" >"$work/stdout" 2>"$work/stderr" </dev/null
  else
    (ulimit -v "$limit" && exec "$@") >"$work/stdout" 2>"$work/stderr" </dev/null
  fi
  status=$?
}

# expect_refused WHAT LIMIT_KB MESSAGE_PART ARGUMENT...: exit code 2, one line
# on standard error beginning "ruvex-dis: " and holding MESSAGE_PART, and
# nothing on standard output.
expect_refused() {
  local what=$1 limit=$2 message=$3
  shift 3
  cases=$((cases + 1))
  run "$limit" "$tool" "$@"
  local problem=""
  if [ "$status" -ge 128 ]; then
    problem="crashed (signal $((status - 128)))"
  elif [ "$status" -ne 2 ]; then
    problem="gave exit code $status, want 2"
  elif [ "$(wc -l <"$work/stderr")" -ne 1 ]; then
    problem="wrote $(wc -l <"$work/stderr") lines on standard error, want 1"
  elif ! grep -q '^ruvex-dis: ' "$work/stderr" ||
    ! grep -qF -- "$message" "$work/stderr"; then
    problem="said other than 'ruvex-dis: ...$message...'"
  elif [ -s "$work/stdout" ]; then
    problem="wrote to standard output too"
  fi
  local shown
  shown="ruvex-dis$(printf ' %q' "$@")"
  [ "$limit" != none ] && shown="ulimit -v $limit; $shown"
  if [ -n "$problem" ]; then
    echo "FAIL: $what $problem ($shown)"
    head -c 2000 "$work/stderr" | sed 's/^/    stderr: /'
    failures=$((failures + 1))
  else
    echo "ok: $what: $(cat "$work/stderr")"
  fi
}

# Endless devices, without a limit and under 1 GiB: the tool stops at its
# own 256 MiB, well before the memory runs out.
one_gigabyte=1048576
limits=(none)
[ "$limited" = 1 ] && limits+=("$one_gigabyte")
for limit in "${limits[@]}"; do
  expect_refused "/dev/zero, whole" "$limit" "256 MiB" -f /dev/zero
  expect_refused "/dev/urandom after --offset 16" "$limit" "256 MiB" \
    -f /dev/urandom --offset 16
  expect_refused "/dev/zero with --length 0x7fffffffffff" "$limit" "256 MiB" \
    -f /dev/zero --length 0x7fffffffffff
  expect_refused "/dev/zero with a wrapping --length" "$limit" "64 bits" \
    -f /dev/zero --offset 1 --length 0xffffffffffffffff
done

# A pipe longer than the limit: refused once the limit is passed.
cases=$((cases + 1))
head -c 300M /dev/zero | "$tool" -f /dev/stdin >"$work/stdout" 2>"$work/stderr"
status=$?
if [ "$status" -ne 2 ] || [ "$(wc -l <"$work/stderr")" -ne 1 ] ||
  ! grep -qF "'/dev/stdin' is not a regular file" "$work/stderr" ||
  [ -s "$work/stdout" ]; then
  echo "FAIL: a pipe of 300 MiB gave exit code $status, want 2 and one line about the limit:"
  head -c 2000 "$work/stderr" | sed 's/^/    stderr: /'
  failures=$((failures + 1))
else
  echo "ok: a pipe of 300 MiB: $(cat "$work/stderr")"
fi

# run_from_pipe LIMIT_KB INPUT_FILE COMMAND...: as run, with INPUT_FILE
# through a pipe on standard input.
run_from_pipe() {
  local limit=$1 input=$2
  shift 2
  # shellcheck disable=SC2002 # a pipe, not the file, on standard input
  if [ "$limit" = none ]; then
    cat "$input" | "$@" >"$work/stdout" 2>"$work/stderr"
  else
    cat "$input" | (ulimit -v "$limit" && exec "$@") >"$work/stdout" 2>"$work/stderr"
  fi
  status=$?
}

# What two bytes, 55 c3, decode to.
want=$'       0:\tpush   rbp\n       1:\tret'

# expect_two_instructions WHAT: the last run exited 0, printed those two
# instructions, and nothing on standard error.
expect_two_instructions() {
  local what=$1
  cases=$((cases + 1))
  if [ "$status" -ne 0 ] || [ -s "$work/stderr" ] ||
    [ "$(cat "$work/stdout")" != "$want" ]; then
    echo "FAIL: $what gave exit code $status and printed (want 0 and push rbp, ret):"
    sed 's/^/    stdout: /' "$work/stdout" | head -5
    head -c 2000 "$work/stderr" | sed 's/^/    stderr: /'
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

# The copy of a pipe starts small and grows as the input comes: two bytes
# fit under 128 MiB of address space, far below the 256 MiB limit.
if [ "$limited" = 1 ]; then
  printf '\x55\xc3' >"$work/two-bytes.bin"
  run_from_pipe 131072 "$work/two-bytes.bin" "$tool" -f /dev/stdin
  expect_two_instructions "two bytes from a pipe (ulimit -v 131072; printf '\x55\xc3' | ruvex-dis -f /dev/stdin)"
fi

# Over 1 MiB of real code (copies of the tool itself) through a pipe grows
# the copy several times, also after skipping an --offset and at a base
# that is not a multiple of a page; it must decode as the same bytes from a
# regular file do.
grown=$work/grown.bin
grown_size=1048699
: >"$grown"
while [ "$(wc -c <"$grown")" -lt "$grown_size" ]; do
  cat "$tool" >>"$grown" || exit 1
done
truncate -s "$grown_size" "$grown" || exit 1
pipe_limits=(none)
[ "$limited" = 1 ] && pipe_limits+=(131072)
for limit in "${pipe_limits[@]}"; do
  for range in "" "--offset 4097 --length 1000000"; do
    cases=$((cases + 1))
    # shellcheck disable=SC2086 # the words of $range are separate
    run none "$tool" --base 0x7c0d -f "$grown" $range
    mv "$work/stdout" "$work/from-file"
    # shellcheck disable=SC2086
    run_from_pipe "$limit" "$grown" "$tool" --base 0x7c0d -f /dev/stdin $range
    shown="ruvex-dis --base 0x7c0d -f /dev/stdin${range:+ $range} < a pipe of $grown_size bytes"
    [ "$limit" != none ] && shown="ulimit -v $limit; $shown"
    if [ "$status" -ne 0 ] || [ -s "$work/stderr" ]; then
      echo "FAIL: a growing pipe gave exit code $status, want 0 ($shown):"
      head -c 2000 "$work/stderr" | sed 's/^/    stderr: /'
      failures=$((failures + 1))
    elif [ ! -s "$work/from-file" ] || ! cmp -s "$work/from-file" "$work/stdout"; then
      echo "FAIL: a growing pipe decoded other than the same bytes from a file ($shown; --- file, +++ pipe):"
      diff -u "$work/from-file" "$work/stdout" | tail -n +3 | head -10
      failures=$((failures + 1))
    else
      echo "ok: a growing pipe decodes as the file does ($shown)"
    fi
  done
done

# Two bytes at the end of a sparse 512 MiB file: only they are read. Under
# 128 MiB of address space, reading the whole file could not work; where
# GNU time is at hand, the peak resident size is checked as well.
sparse=$work/sparse.bin
offset=536870000
truncate -s 512M "$sparse" || exit 1
printf '\x55\xc3' | dd of="$sparse" bs=1 seek="$offset" conv=notrunc status=none ||
  exit 1
sparse_args=(-f "$sparse" --offset "$offset" --length 2)

# expect_sparse_read WHAT LIMIT_KB COMMAND...: the two instructions, exit 0.
expect_sparse_read() {
  local what=$1 limit=$2
  shift 2
  run "$limit" "$@"
  expect_two_instructions "$what"
}

expect_sparse_read "two bytes 512 MiB into a sparse file" none \
  "$tool" "${sparse_args[@]}"
if [ "$limited" = 1 ]; then
  expect_sparse_read "the same under ulimit -v 131072" 131072 \
    "$tool" "${sparse_args[@]}"
fi
gnu_time=/usr/bin/time
if [ -x "$gnu_time" ] && "$gnu_time" -f %M true >/dev/null 2>&1; then
  expect_sparse_read "the same, timed for its peak resident size" none \
    "$gnu_time" -o "$work/peak" -f %M "$tool" "${sparse_args[@]}"
  peak_kb=$(tail -n 1 "$work/peak")
  cases=$((cases + 1))
  if ! [ "$peak_kb" -lt 65536 ] 2>/dev/null; then
    echo "FAIL: reading two bytes of a sparse 512 MiB file peaked at '$peak_kb' KiB resident, want below 65536"
    failures=$((failures + 1))
  else
    echo "ok: peak resident size $peak_kb KiB"
  fi
else
  echo "note: no GNU time at $gnu_time, the peak resident size is not measured"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures in $cases cases"
  exit 1
fi
echo "ok: all $cases cases"
