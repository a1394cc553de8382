#!/usr/bin/env bash
# Builds and runs the snapshot lock benchmark: bench/snapshot_lock.sh [build dir] [size MB] [rounds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${KORVANE_BUILD_DIR:-$here/build}}"
ninja -C "$build" bench_snapshot_lock >/dev/null
"$build/bench_snapshot_lock" "${2:-100}" "${3:-3}"
