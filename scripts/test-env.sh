#!/usr/bin/env bash
# Runs a command inside a private desktop session for tests: a fresh HOME and
# XDG folders, Xvfb on a free display, a D-Bus session bus and an unlocked
# keyring. Usage: scripts/test-env.sh COMMAND...
set -euo pipefail
root="$(mktemp -d /tmp/korvane-testenv-XXXXXX)"
export HOME="$root/home" XDG_DATA_HOME="$root/home/.local/share" XDG_CONFIG_HOME="$root/home/.config" \
       XDG_CACHE_HOME="$root/home/.cache" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

# The program's fixed loopback ports (chat 49325, voice 49326, embedding 49328)
# lie inside the kernel's range for ports handed out at random: a peer or
# browser of another test given one of them by chance would keep the servers
# from starting. Where the range can be changed (CI runs as root), keep them out.
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
if [[ -w "$reserved" ]] && ! grep -q '49325-49328' "$reserved"; then
  current="$(cat "$reserved")"
  echo "${current:+$current,}49325-49328" >"$reserved" 2>/dev/null || true
fi

# X display
exec 9<> "$root/displayfd"
Xvfb -displayfd 9 -screen 0 1920x1200x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$root/displayfd" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$root/displayfd" | tr -d '[:space:]')"

# D-Bus session
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR HOME XDG_DATA_HOME >/dev/null 2>&1 || true

# Keyring, unlocked before anything touches the bus. Given a password, the
# daemon creates the default "login" collection in this run's throwaway
# XDG_DATA_HOME; with an empty one it creates none, and every store would then
# wait on a prompt to create it.
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf 'korvane-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
fi

export KORVANE_TEST_ENV=1
"$@"
