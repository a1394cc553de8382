#!/usr/bin/env bash
# Starts a private Dovecot for the mail tests: IMAP with STARTTLS on $2 and
# implicit TLS on $3, one passwd-file user ($4, password $5), maildirs under
# DIR/home (plus a second user "zoë@example.test" with the password
# "pässwörd", for sign-ins that are not ASCII), the certificate DIR/cert.pem (made by make_cert.sh). Prints the
# master's pid once it is listening.
set -euo pipefail
dir=$1 starttls_port=$2 tls_port=$3 user=$4 pass=$5
rm -rf "$dir/run"   # a stale anvil socket makes the first login wait
mkdir -p "$dir/run" "$dir/state" "$dir/home"
mail_uid=$(id -u mail) mail_gid=$(id -g mail)
printf '%s:{PLAIN}%s\n' "$user" "$pass" 'zoë@example.test' 'pässwörd' > "$dir/passwd"
cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$dir/cert.pem
ssl_key = <$dir/key.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login
auth_username_chars =
auth_failure_delay = 0
first_valid_uid = 1
default_internal_user = dovecot
default_login_user = dovenull
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=$mail_uid gid=$mail_gid home=$dir/home/%u
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    auto = create
  }
  mailbox Envoyés {
    auto = create
  }
}
service imap-login {
  inet_listener imap {
    port = $starttls_port
  }
  inet_listener imaps {
    port = $tls_port
    ssl = yes
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
chown -R "$mail_uid:$mail_gid" "$dir/home"
exec /usr/sbin/dovecot -F -c "$dir/dovecot.conf"
