#!/usr/bin/env bash
# Installs the coding-agent command-line tool the agent tests run for real, cached outside the
# work tree:
#   ${KORVANE_CACHE:-$HOME/.cache/korvane}/claude-code/current/bin/claude
# The wrapper package and its Linux x64 native package are pinned by version and digest and
# fetched with `npm pack`, which runs no install script. The wrapper's postinstall would copy the
# native binary over its placeholder; we do that copy here instead of running downloaded code.
set -euo pipefail

version="2.1.348"
wrapper_sha256="0a73f19d5443119c736df48678550e95c34271dcd91b26beab0caab8c8e9ac04"
native_sha256="de881d6f658940ba6fcab5b1a6686828b7d5207304a4c5bc3b875f037fb8dadf"

cache="${KORVANE_CACHE:-$HOME/.cache/korvane}"
fail() { echo "[setup] claude-code: $*" >&2; exit 1; }
for tool in npm tar sha256sum flock; do
  command -v "$tool" >/dev/null || fail "'$tool' is missing (run scripts/setup, which installs it)"
done
case "$(uname -m)" in x86_64) ;; *) echo "[setup] claude-code: no pinned package for $(uname -m); agent tests with the real tool skip"; exit 0 ;; esac
mkdir -p "$cache/npm"
exec 7>"$cache/npm/.claude-code.lock"
flock 7

source "$(dirname "${BASH_SOURCE[0]}")/../npm-fetch.sh"

root="$cache/claude-code"
key="$version-linux-x64"
dest="$root/$key"
if [[ ! -x "$dest/bin/claude" ]] || ! "$dest/bin/claude" --version 2>/dev/null | grep -q "^$version "; then
  wrapper="$(npm_fetch @anthropic-ai/claude-code "$version" "$wrapper_sha256")"
  native="$(npm_fetch @anthropic-ai/claude-code-linux-x64 "$version" "$native_sha256")"
  tmp="$(mktemp -d "$cache/npm/.cc.XXXXXX")"
  mkdir -p "$tmp/wrapper" "$tmp/native" "$tmp/out/bin"
  tar -xzf "$wrapper" -C "$tmp/wrapper" package/LICENSE.md package/package.json || { rm -rf "$tmp"; fail "unreadable wrapper package"; }
  tar -xzf "$native" -C "$tmp/native" package/claude || { rm -rf "$tmp"; fail "the native package has no binary"; }
  # npm installs the binary as bin/claude.exe and links bin/claude to it.
  install -m 0755 "$tmp/native/package/claude" "$tmp/out/bin/claude.exe"
  ln -s claude.exe "$tmp/out/bin/claude"
  cp "$tmp/wrapper/package/LICENSE.md" "$tmp/wrapper/package/package.json" "$tmp/out/"
  mkdir -p "$root"
  rm -rf "${root:?}/$key"
  mv "$tmp/out" "$dest"
  rm -rf "$tmp"
  "$dest/bin/claude" --version 2>/dev/null | grep -q "^$version " || fail "$dest/bin/claude does not report $version"
fi
ln -sfn "$key" "$root/.current.tmp" && mv -Tf "$root/.current.tmp" "$root/current"
echo "[setup] claude-code $version at $root/current/bin/claude"
