#!/usr/bin/env bash
# Runs the GGUF fuzz target for a few seconds from a fresh copy of its seeds.
# usage: run_fuzz.sh FUZZER SEED_DIR WORK_DIR SECONDS
set -euo pipefail
fuzzer="$(readlink -f "$1")" seeds="$2" work="$3" secs="$4"
rm -rf "$work"
mkdir -p "$work/corpus"
found=0
for f in "$seeds"/*.gguf; do
  [[ -f "$f" ]] || continue
  cp "$f" "$work/corpus/"
  found=1
done
# A few small seeds of our own, so short runs reach the header checks quickly.
printf 'GGUF\003\000\000\000' > "$work/corpus/header-only"
printf 'GGUF\003\000\000\000\000\000\000\000\000\000\000\000\001\000\000\000\000\000\000\000\024\000\000\000\000\000\000\000general.architecture\010\000\000\000\005\000\000\000\000\000\000\000llama' > "$work/corpus/one-pair"
[[ $found == 1 ]] || echo "note: no model seeds in $seeds" >&2
cd "$work"
exec "$fuzzer" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus
