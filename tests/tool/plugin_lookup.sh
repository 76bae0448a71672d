#!/usr/bin/env bash
# Where ruvex-dis finds the plug-in without --plugin: libruvex.so beside the
# executable (the build tree), else LIBDIR/libruvex.so (an installation),
# LIBDIR being the build's library directory relative to its bin directory
# (../lib by default); the executable's real place counts, not the name it
# was started by.
#
#   plugin_lookup.sh TOOL PLUGIN LIBDIR
set -u
tool=$1
plugin=$2
libdir=$3

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
want=$'       0:\tpush   rbp'

# expect_works WHAT COMMAND...: prints the one decoded line for byte 55.
expect_works() {
  local what=$1
  shift
  local printed
  printed=$("$@" 55 2>"$work/stderr")
  local status=$?
  if [ "$status" -ne 0 ] || [ "$printed" != "$want" ]; then
    echo "FAIL: $what: exit code $status, printed '$printed', want 0 and '$want'"
    sed 's/^/    stderr: /' "$work/stderr"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

# expect_refused WHAT MESSAGE_PART COMMAND...
expect_refused() {
  local what=$1 message=$2
  shift 2
  "$@" 55 >/dev/null 2>"$work/stderr"
  local status=$?
  if [ "$status" -ne 2 ] || ! grep -qF -- "$message" "$work/stderr"; then
    echo "FAIL: $what: exit code $status, want 2 and a message with '$message':"
    sed 's/^/    stderr: /' "$work/stderr"
    failures=$((failures + 1))
  else
    echo "ok: $what: $(cat "$work/stderr")"
  fi
}

installed_libdir=$work/prefix/bin/$libdir
mkdir -p "$work/prefix/bin" "$installed_libdir" "$work/elsewhere"
cp "$tool" "$work/prefix/bin/ruvex-dis"
installed=$work/prefix/bin/ruvex-dis

expect_refused "no plug-in anywhere" "use --plugin PATH" "$installed"

cp "$plugin" "$installed_libdir/libruvex.so"
expect_works "the installed layout, $libdir/libruvex.so" "$installed"

ln -s "$installed" "$work/elsewhere/ruvex-dis"
expect_works "started through a symbolic link" "$work/elsewhere/ruvex-dis"

echo "not a shared object" >"$work/prefix/bin/libruvex.so"
expect_refused "a broken library beside the executable comes first" \
  "cannot load the plug-in" "$installed"

cp "$plugin" "$work/prefix/bin/libruvex.so"
rm "$installed_libdir/libruvex.so"
expect_works "the build-tree layout, libruvex.so beside" "$installed"

# in_directory DIRECTORY COMMAND...: runs COMMAND there.
in_directory() {
  (cd "$1" && shift && "$@")
}

rm "$work/prefix/bin/libruvex.so"
cp "$plugin" "$work/elsewhere/other-name.so"
expect_works "--plugin with a bare file name in the current directory" \
  in_directory "$work/elsewhere" "$installed" --plugin other-name.so

if [ "$failures" -ne 0 ]; then
  echo "$failures plug-in lookups failed"
  exit 1
fi
echo "ok: every plug-in lookup"
