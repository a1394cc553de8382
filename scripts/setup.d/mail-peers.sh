#!/usr/bin/env bash
# The mail tests start their own Dovecot with their own configuration; the
# package's system service is not wanted, so it is stopped and disabled.
set -euo pipefail
[[ -x /usr/sbin/dovecot ]] || exit 0
if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
  systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
elif [[ -x /etc/init.d/dovecot ]]; then
  /etc/init.d/dovecot stop >/dev/null 2>&1 || true
  update-rc.d dovecot disable >/dev/null 2>&1 || true
fi
