#!/usr/bin/env bash
# Golden test: runs ruvex-dis with the given arguments and compares what it
# prints with a committed file. It must exit 0 and print nothing on stderr.
#
#   golden.sh TOOL GOLDEN_FILE [ARGUMENT]...
#
# When a change of the output is intended, rewrite the golden files with
#   RUVEX_REBASE=1 ctest -R '^tool\.golden\.'
# and review the difference before committing it.
#
# With RUVEX_LIBDIR_FROM_BINDIR set (the build's installed library directory
# relative to its bin directory), @LIBDIR_FROM_BINDIR@ in the golden file
# stands for its value, so that one file holds for every install layout; a
# rewrite puts the placeholder back.
set -u
tool=$1
golden=$2
shift 2

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

placeholder=@LIBDIR_FROM_BINDIR@
libdir=${RUVEX_LIBDIR_FROM_BINDIR:-}

# replace FILE FROM TO: FILE's content, every FROM replaced by TO, exactly,
# final newlines included.
replace() {
  local content
  content=$(cat "$1" && printf x) || return 1
  content=${content%x}
  printf '%s' "${content//"$2"/"$3"}"
}

"$tool" "$@" >"$work/stdout" 2>"$work/stderr"
status=$?
shown=ruvex-dis
[ $# -gt 0 ] && shown+=$(printf ' %q' "$@")

failed=0
if [ "$status" -ne 0 ]; then
  echo "FAIL: '$shown' gave exit code $status, want 0"
  failed=1
fi
if [ -s "$work/stderr" ]; then
  echo "FAIL: '$shown' wrote to standard error, want nothing:"
  sed 's/^/    /' "$work/stderr"
  failed=1
fi
[ "$failed" -eq 0 ] || exit 1

if [ "${RUVEX_REBASE:-0}" = 1 ]; then
  if [ -n "$libdir" ]; then
    replace "$work/stdout" "$libdir" "$placeholder" >"$golden" || exit 1
  else
    cp "$work/stdout" "$golden" || exit 1
  fi
  echo "rewrote $golden from '$shown'"
  exit 0
fi
if [ ! -f "$golden" ]; then
  echo "FAIL: no golden file $golden (make it with RUVEX_REBASE=1)"
  exit 1
fi
expected=$golden
if [ -n "$libdir" ]; then
  expected=$work/expected
  replace "$golden" "$placeholder" "$libdir" >"$expected" || exit 1
fi
if ! cmp -s "$expected" "$work/stdout"; then
  echo "FAIL: '$shown' printed something other than $(basename "$golden")"
  echo "(--- expected, +++ printed; if the change is intended, rerun with RUVEX_REBASE=1)"
  diff -u "$expected" "$work/stdout" | tail -n +3
  exit 1
fi
echo "ok: '$shown' matches $(basename "$golden")"
