#!/usr/bin/env bash
# Start-to-healthy time of the local chat server: the program's start against llama-server
# started by hand with the same arguments, paired run by run, with the tiny test model.
# usage: bench/chat_server_start.sh [BUILD_DIR] [RUNS]
# Whole-process figures for one start each, for an outside timer such as /usr/bin/time -v:
#   BUILD_DIR/bench_chat_server_start --once program
#   BUILD_DIR/bench_chat_server_start --once direct
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-7}"
exec "$build/bench_chat_server_start" --runs "$runs"
