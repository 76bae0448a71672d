#!/usr/bin/env bash
# Golden test: runs ruvex-dis with the given arguments and compares what it
# prints with a committed file. It must exit 0 and print nothing on stderr.
#
#   golden.sh TOOL GOLDEN_FILE [ARGUMENT]...
#
# When a change of the output is intended, rewrite the golden files with
#   RUVEX_REBASE=1 ctest -R '^tool\.golden\.'
# and review the difference before committing it.
set -u
tool=$1
golden=$2
shift 2

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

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
  cp "$work/stdout" "$golden" || exit 1
  echo "rewrote $golden from '$shown'"
  exit 0
fi
if [ ! -f "$golden" ]; then
  echo "FAIL: no golden file $golden (make it with RUVEX_REBASE=1)"
  exit 1
fi
if ! cmp -s "$golden" "$work/stdout"; then
  echo "FAIL: '$shown' printed something other than $(basename "$golden")"
  echo "(--- expected, +++ printed; if the change is intended, rerun with RUVEX_REBASE=1)"
  diff -u "$golden" "$work/stdout" | tail -n +3
  exit 1
fi
echo "ok: '$shown' matches $(basename "$golden")"
