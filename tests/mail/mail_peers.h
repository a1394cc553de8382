// The real mail peers of these tests, started once per test binary on free
// loopback ports: Dovecot (STARTTLS and implicit TLS, one user, maildirs in a
// temporary folder), aiosmtpd (STARTTLS required, and implicit TLS) and the
// scripted SMTP server for a NOOP error, dropped connections and a dripping
// greeting, and a scripted IMAP server for the STARTTLS exchange, a dripping
// greeting and refusals with response codes. All use one self-signed
// certificate for 127.0.0.1, which the tests trust explicitly.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mail/account.h"
#include "mail/transport.h"

namespace korvane::test {

struct MailPeers {
  std::filesystem::path dir;
  std::string cert_pem;
  std::filesystem::path cert_file;
  uint16_t imap_starttls = 0, imap_tls = 0;
  uint16_t smtp_starttls = 0, smtp_tls = 0;
  uint16_t smtp_noop_error = 0, smtp_drop_after_data = 0, smtp_drop_on_quit = 0, smtp_drop_at_mail = 0;
  uint16_t smtp_drip = 0, smtp_auth_outage = 0;
  uint16_t imap_preauth = 0, imap_starttls_no = 0, imap_many_untagged = 0, imap_lower_case = 0;  // scripted IMAP
  uint16_t imap_drip = 0;                                         // STARTTLS greeting, one byte at a time
  uint16_t imap_unavailable = 0, imap_limit = 0, imap_noperm = 0;  // TLS; refusals with response codes
  uint16_t imap_record = 0, smtp_record = 0;  // TLS; take note of every connection and command, refuse sign-ins
  // TLS; hostile answers to the header FETCH: a 2 GB literal, a trickled one,
  // several large ones, one endless line.
  uint16_t imap_huge = 0, imap_trickle = 0, imap_flood = 0, imap_longline = 0;
  uint16_t closed_port = 0;  // nothing listens here
  std::string user = "alice@example.test";
  std::string password = "s3cret \"q\" \\b";

  MailNetOptions net() const { return MailNetOptions(cert_pem, 5000, 10000); }
  // A valid account against the peers (implicit TLS on both sides unless changed).
  MailAccount account() const;
  std::filesystem::path maildir() const { return dir / "home" / user / "Maildir"; }
  std::filesystem::path smtp_out() const { return dir / "out"; }
  // Puts a message file straight into INBOX (seen or not).
  void seed(const std::string& name, const std::string& message, bool seen = false) const;
  // Every message file of a folder ("" for INBOX, ".Sent" …), with its maildir flags.
  struct Stored {
    std::string flags;
    std::string bytes;
  };
  std::vector<Stored> stored(const std::string& folder) const;
  // The messages the SMTP peer accepted, in arrival order.
  std::vector<std::string> delivered() const;
  // The envelope recipients (RCPT TO) of each accepted message, in the same order.
  std::vector<std::vector<std::string>> delivered_to() const;
  // What the noting servers received ("imap" or "smtp"): "CONNECT" for each
  // connection and the verb of each command line, in arrival order.
  std::vector<std::string> recorded(const std::string& which) const;
};

// The one instance of this binary (started on first use).
const MailPeers& mail_peers();

}  // namespace korvane::test
