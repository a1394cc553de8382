#!/usr/bin/env bash
# Runs the tool-vector decoder's fuzz target for a few seconds from fresh seeds.
# usage: run_fuzz.sh FUZZER WORK_DIR SECONDS
set -euo pipefail
fuzzer="$(readlink -f "$1")" work="$2" secs="$3"
rm -rf "$work"
mkdir -p "$work/corpus"
magic='KORVANE-TOOL-VECTORS-1\n\015\000\000\000nomic1.5-raw2'
printf "${magic}"'\000\000\000\000' > "$work/corpus/empty"
printf "${magic}"'\001\000\000\000\001\000\000\000k\004\000\000\000\000\000\200\077' > "$work/corpus/one"
printf "${magic}"'\002\000\000\000\001\000\000\000k\004\000\000\000\000\000\200\077\001\000\000\000k\010\000\000\000\000\000\200\077\000\000\000\100' > "$work/corpus/repeat"
cd "$work"
exec "$fuzzer" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus
