#!/usr/bin/env bash
# Large, endless and sparse input: a device or pipe that never ends is
# refused with one line and exit code 2 (never an abort, never all of
# memory), and a range far into a large regular file costs only the range.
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

# Two bytes at the end of a sparse 512 MiB file: only they are read. Under
# 128 MiB of address space, reading the whole file could not work; where
# GNU time is at hand, the peak resident size is checked as well.
sparse=$work/sparse.bin
offset=536870000
truncate -s 512M "$sparse" || exit 1
printf '\x55\xc3' | dd of="$sparse" bs=1 seek="$offset" conv=notrunc status=none ||
  exit 1
want=$'       0:\tpush   rbp\n       1:\tret'
sparse_args=(-f "$sparse" --offset "$offset" --length 2)

# expect_sparse_read WHAT LIMIT_KB COMMAND...: the two instructions, exit 0.
expect_sparse_read() {
  local what=$1 limit=$2
  shift 2
  cases=$((cases + 1))
  run "$limit" "$@"
  if [ "$status" -ne 0 ] || [ "$(cat "$work/stdout")" != "$want" ]; then
    echo "FAIL: $what gave exit code $status and printed (want 0 and push rbp, ret):"
    sed 's/^/    stdout: /' "$work/stdout" | head -5
    head -c 2000 "$work/stderr" | sed 's/^/    stderr: /'
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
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
