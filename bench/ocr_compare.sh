#!/usr/bin/env bash
# Our screen reading against tesseract, side by side in one run, on window
# captures made here: a mail client, a chat and a dark-mode team chat shown in
# browser windows, a GTK order form, a tight one-line label, dense prose, the
# same prose in two small fonts (Lato and Nimbus Sans at 11 px) and a
# monospaced table of amounts. Each capture is read by both engines with their
# models already loaded; the report gives the wall-clock and processor time
# per capture and the character error rate (spaces included), each engine's
# text taken in its own reading order.
#
#   bash bench/ocr_compare.sh [BUILD_DIR=build] [ROUNDS=5]
#
# Needs Debian's tesseract, installed only for this benchmark:
#   bash bench/ocr_compare_setup.sh        (once, as root)
# and Xvfb, chromium, python3-gi (GTK 3), ImageMagick and xdotool, which
# scripts/setup already installs. Set OCR_COMPARE_SHOW=1 to print every text,
# OCR_COMPARE_KEEP=DIR to keep the captures and their true texts in DIR.
# tesseract reads with one thread unless OMP_THREAD_LIMIT says otherwise: its
# own threads wait on one another on a busy machine and its times balloon.
set -euo pipefail
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
rounds="${2:-5}"
[[ -x "$build/bench_ocr_compare" ]] || { echo "build bench_ocr_compare first (ninja -C $build bench_ocr_compare)" >&2; exit 2; }

work="$(mktemp -d /tmp/korvane-ocr-compare-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

exec 9<> "$work/displayfd"
Xvfb -displayfd 9 -screen 0 2560x1600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/displayfd" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/displayfd" | tr -d '[:space:]')"
export NO_AT_BRIDGE=1

/usr/bin/python3 "$here/bench/ocr_compare_pages.py" "$work"

# Waits for a window whose title is exactly $1 and answers its id.
window_named() {
  for _ in $(seq 600); do
    if id="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)" && [[ -n "$id" ]]; then
      echo "$id"
      return 0
    fi
    sleep 0.05
  done
  echo "no window titled $1 appeared" >&2
  return 1
}

# Captures the window titled ready-NAME into NAME.png, then ends its program.
capture() {
  local name="$1" pid="$2" id
  id="$(window_named "ready-$name")"
  import -window "$id" "$work/$name.png"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

sandbox=()
[[ "$(id -u)" == 0 ]] && sandbox=(--no-sandbox)
for page in mail chat dark prose lato nimbus table; do
  read -r w h < <(/usr/bin/python3 -c 'import json,sys; print(*json.load(open(sys.argv[1]))["size"])' "$work/$page.truth.json")
  chromium "${sandbox[@]}" --user-data-dir="$work/profile-$page" --no-first-run --no-default-browser-check \
    --test-type --disable-extensions --disable-gpu --force-device-scale-factor=1 --hide-scrollbars \
    --window-position=0,0 --window-size="$w,$h" --app="file://$work/$page.html" >"$work/$page.log" 2>&1 &
  capture "$page" $!
done
/usr/bin/python3 "$here/bench/ocr_compare_form.py" "$work/form.form.json" >"$work/form.log" 2>&1 &
capture form $!
convert -background white -fill black -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 28 \
  label:"Invoice 2026-118 total 1,234.50 EUR" "$work/label.png"

if [[ -n "${OCR_COMPARE_KEEP:-}" ]]; then
  mkdir -p "$OCR_COMPARE_KEEP"
  cp "$work"/*.png "$work"/*.truth.json "$OCR_COMPARE_KEEP"/
fi
"$build/bench_ocr_compare" "$work" "$rounds"
