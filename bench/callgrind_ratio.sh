#!/usr/bin/env bash
# Executed instructions (callgrind's Ir), which do not depend on machine
# load: the plug-in with a copying host against the floor, over a fixed slice
# of the corpus, counted inside the decode calls only.
#
#   callgrind_ratio.sh [RUVEX_BENCH [BENCH OPTIONS...]]
#
# RUVEX_BENCH defaults to ./ruvex_bench; BENCH OPTIONS go to every run (e.g.
# --plugin OTHER.so, --corpus FILE). RUVEX_CALLGRIND_SLICE sets the slice
# (default 262144 bytes: the first 256 KiB of the corpus, cut back to an
# instruction start). The last line printed is "ratio ruvex/floor = X.XX".
set -euo pipefail

bench=${1:-./ruvex_bench}
shift || true
extra=("$@")
slice=${RUVEX_CALLGRIND_SLICE:-262144}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One case under callgrind; ruvex_bench switches collection on around the
# case's calls only, after one uncounted run of them.
count_case() {
  valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$work/$1.out" \
    "$bench" --count "$1" --slice "$slice" "${extra[@]}" \
    >"$work/$1.txt" 2>"$work/$1.log" ||
    { echo "callgrind run of case $1 failed:" >&2; cat "$work/$1.log" >&2; exit 1; }
}

# The counts do not depend on load: the cases may run side by side.
cases=(floor copy chunked empty)
pids=()
for c in "${cases[@]}"; do
  count_case "$c" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

instructions_of() { awk '/^totals:/ { print $2 }' "$work/$1.out"; }
# A key=value field of the line ruvex_bench prints in count mode.
field_of() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" "$work/$1.txt"; }

floor_ir=$(instructions_of floor)
copy_ir=$(instructions_of copy)
chunked_ir=$(instructions_of chunked)
empty_ir=$(instructions_of empty)
insns=$(field_of floor instructions)
bytes=$(field_of floor bytes)
chunked_calls=$(field_of chunked calls)
empty_calls=$(field_of empty calls)

# Self cost per function as "file:function<TAB>Ir", summed over objects, so
# that the floor's copy of libopcodes and the plug-in's compare by name.
self_costs() {
  callgrind_annotate --auto=no --threshold=100 "$1" 2>/dev/null | awk '
    /PROGRAM TOTALS/ { next }
    /^ *[0-9,]+ \( *[0-9.]+%\)  / {
      ir = $1; gsub(",", "", ir)
      name = $0
      sub(/^ *[0-9,]+ \( *[0-9.]+%\)  /, "", name)
      sub(/ \[[^]]*\]$/, "", name)
      colon = index(name, ":")
      file = substr(name, 1, colon - 1); sub(/^.*\//, "", file)
      cost[file ":" substr(name, colon + 1)] += ir
    }
    END { for (k in cost) printf "%s\t%d\n", k, cost[k] }'
}
self_costs "$work/floor.out" >"$work/floor.self"
self_costs "$work/copy.out" >"$work/copy.self"

echo "corpus slice: $bytes bytes, $insns instructions (first $slice bytes of the corpus, cut at an instruction)"
echo
echo "Functions where the copying host's call and the floor differ most, in Ir per instruction"
echo "(the bridge's own hooks count as +, the floor's as -):"
awk -F'\t' -v n="$insns" '
  FNR == NR { floor[$1] = $2; seen[$1] = 1; next }
  { copy[$1] = $2; seen[$1] = 1 }
  END {
    for (k in seen) {
      d = (copy[k] - floor[k]) / n
      printf "%f\t%+11.1f  %9.1f  %9.1f  %s\n", d < 0 ? -d : d, d,
        floor[k] / n, copy[k] / n, substr(k, 1, 100)
    }
  }' "$work/floor.self" "$work/copy.self" |
  sort -g -r | cut -f2- | awk 'NR <= 14' |
  { printf "%11s  %9s  %9s  %s\n" "ruvex-floor" "floor" "ruvex" "function"; cat; }
echo

awk -v floor="$floor_ir" -v copy="$copy_ir" -v chunked="$chunked_ir" \
  -v empty="$empty_ir" -v n="$insns" -v chunked_calls="$chunked_calls" \
  -v empty_calls="$empty_calls" '
  BEGIN {
    per_insn = floor / n
    printf "floor:                    %12d Ir  %8.1f Ir per instruction\n", floor, per_insn
    printf "ruvex, copying host:      %12d Ir  %8.1f Ir per instruction\n", copy, copy / n
    printf "ruvex, %6d calls <= 64 bytes: %6d Ir  %8.1f Ir per instruction; %.0f Ir more per call than one call\n", \
      chunked_calls, chunked, chunked / n, (chunked - copy) / chunked_calls
    printf "one call on an empty range: %.0f Ir = %.2f floor instructions'"'"' worth (target <= 2)\n", \
      empty / empty_calls, empty / empty_calls / per_insn
  }'
printf "heap allocations per call: %s (one call on the slice), %s (%s calls of <= 64 bytes), %s (%s empty calls)\n" \
  "$(field_of copy allocations)" \
  "$(awk -v a="$(field_of chunked allocations)" -v c="$chunked_calls" 'BEGIN { printf "%.3g", a / c }')" \
  "$chunked_calls" \
  "$(awk -v a="$(field_of empty allocations)" -v c="$empty_calls" 'BEGIN { printf "%.3g", a / c }')" \
  "$empty_calls"
awk -v floor="$floor_ir" -v copy="$copy_ir" \
  'BEGIN { printf "(target: ratio <= 1.15)\nratio ruvex/floor = %.2f\n", copy / floor }'
