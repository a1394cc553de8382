#!/usr/bin/env bash
# Puts the tiny test models (tiny-chat.gguf, tiny-chat-brief.gguf, tiny-chat-booking.gguf, tiny-embed.gguf,
# tiny-chat-gemma4.gguf) and the default chat model's vocabulary (ggml-vocab-gemma-4.gguf) into OUTDIR.
# They are generated once per version of the generator and of llama.cpp's gguf-py, and
# cached under ${KORVANE_CACHE:-$HOME/.cache/korvane}/tiny-models/.
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${KORVANE_CACHE:-$HOME/.cache/korvane}"
server_dir="$cache/llama-server/current"
gguf_py="$server_dir/gguf-py"
[[ -d "$gguf_py/gguf" ]] ||
  { echo "[tiny-models] $gguf_py is missing: run scripts/setup first" >&2; exit 1; }

vocab="$server_dir/ggml-vocab-gemma-4.gguf"
[[ -s "$vocab" ]] || { echo "[tiny-models] $vocab is missing: run scripts/setup first" >&2; exit 1; }
script="$here/make_tiny_models.py"
commit="$(cat "$server_dir/COMMIT" 2>/dev/null || echo unknown)"
key="$( { sha256sum < "$script"; echo "$commit"; sha256sum < "$vocab"; } | sha256sum | cut -c1-16)"
dir="$cache/tiny-models/$key"
models=(tiny-chat.gguf tiny-embed.gguf tiny-chat-brief.gguf tiny-chat-booking.gguf tiny-chat-gemma4.gguf)

have_all() { local m; for m in "${models[@]}"; do [[ -s "$1/$m" ]] || return 1; done; }

if ! have_all "$dir"; then
  mkdir -p "$cache/tiny-models"
  tmp="$(mktemp -d "$cache/tiny-models/.gen.XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  PYTHONPATH="$gguf_py" /usr/bin/python3 "$script" "$tmp" "$vocab" >/dev/null ||
    { echo "[tiny-models] generator failed" >&2; exit 1; }
  have_all "$tmp" || { echo "[tiny-models] generator wrote no models" >&2; exit 1; }
  rm -rf "$dir"
  mv "$tmp" "$dir"
  trap - EXIT
fi

mkdir -p "$out"
for m in "${models[@]}"; do
  cp -f "$dir/$m" "$out/$m"
done
cp -f "$vocab" "$out/ggml-vocab-gemma-4.gguf"
