#!/usr/bin/env bash
# Start-up against its floor, in one run: bench_startup (process start to the
# interface's first answered command, then the PSS of the program and its web
# view processes) alternated with bench_bare_webview (a bare WebKitGTK window
# loading a blank page, the same figures), so both see the same machine load.
# Prints each run, the medians and the two ratios (Korvane / bare).
# usage (needs a display, e.g. inside scripts/test-env.sh):
#   bench/startup_pair.sh [BUILD_DIR] [ROUNDS=5] [IDLE_SECONDS=10]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-5}"
idle="${3:-10}"

# The two figures of one run: milliseconds to ready, total PSS in MB.
figures() {
  awk '/first answered command:|page loaded:/ { for (i = 1; i <= NF; i++) if ($i == "ms") t = $(i - 1) }
       $1 == "total" { m = $2 }
       END { if (t == "" || m == "") exit 1; print t, m }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }

k_ms=() k_mb=() b_ms=() b_mb=()
for ((r = 1; r <= rounds; r++)); do
  # Alternate which goes first so neither always meets a warmer cache.
  order=(startup bare)
  ((r % 2 == 0)) && order=(bare startup)
  for which in "${order[@]}"; do
    if [[ $which == startup ]]; then
      read -r t m < <("$build/bench_startup" "$idle" | figures)
      k_ms+=("$t") k_mb+=("$m")
      printf 'round %d  korvane  %8.1f ms  %7.1f MB\n' "$r" "$t" "$m"
    else
      read -r t m < <("$build/bench_bare_webview" "$idle" | figures)
      b_ms+=("$t") b_mb+=("$m")
      printf 'round %d  bare     %8.1f ms  %7.1f MB\n' "$r" "$t" "$m"
    fi
  done
done

km=$(printf '%s\n' "${k_ms[@]}" | median) kp=$(printf '%s\n' "${k_mb[@]}" | median)
bm=$(printf '%s\n' "${b_ms[@]}" | median) bp=$(printf '%s\n' "${b_mb[@]}" | median)
printf '\nmedian   korvane  %8.1f ms  %7.1f MB\n' "$km" "$kp"
printf 'median   bare     %8.1f ms  %7.1f MB\n' "$bm" "$bp"
awk -v km="$km" -v bm="$bm" -v kp="$kp" -v bp="$bp" 'BEGIN {
  printf "start-up ratio (korvane / bare): %.2f\n", km / bm
  printf "idle PSS ratio (korvane / bare): %.2f\n", kp / bp
}'
