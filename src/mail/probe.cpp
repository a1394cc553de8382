/*
 * Tests an account by reading first, then sending: the mailbox is opened and its capabilities read
 * before an SMTP session is opened and asked for a NOOP. The first step to fail returns its error,
 * so a result record exists only once reading has worked.
 */
#include "mail/probe.h"

#include "mail/imap_client.h"
#include "mail/smtp_client.h"

namespace korvane {

void to_json(Json& j, const MailProbeResult& r) {
  j = Json{{"ok", r.ok}, {"imap_ok", r.imap_ok}, {"smtp_ok", r.smtp_ok}, {"capabilities", r.capabilities},
           {"detail", r.detail}};
}

Result<std::vector<std::string>> mail_probe_imap(const MailAccount& a, const std::string& password,
                                                 const MailNetOptions& opt) {
  auto conn = mail_connect(a, password, opt);
  if (!conn) return fail(conn.error());
  auto caps = imap_capability(**conn);
  Result<std::vector<std::string>> result = caps;
  if (caps) {
    // EXAMINE opens the mailbox read-only, where SELECT could change its state. A failure replaces
    // the capabilities, yet the logout below still runs.
    if (auto s = imap_examine(**conn, "INBOX"); !s) result = fail(s.error());
  }
  imap_logout(**conn);
  return result;
}

Result<MailProbeResult> mail_probe_blocking(const MailAccount& a, const std::string& password,
                                            const MailNetOptions& opt) {
  auto caps = mail_probe_imap(a, password, opt);
  if (!caps) return fail(caps.error());
  auto tr = mail_smtp_transport(a, password, opt);
  if (!tr) return fail(tr.error());
  auto session = smtp_open(*tr);
  if (!session) return fail(session.error());
  // A refused NOOP is not an error but a result with ok false.
  bool noop = smtp_noop(**session);
  if (auto q = smtp_quit(**session); !q) return fail(q.error());
  MailProbeResult r;
  r.smtp_ok = noop;
  r.ok = noop;
  r.capabilities = std::move(*caps);
  r.detail = noop ? "your mailbox answered and accepted the sign-in, for both reading and sending"
                  : "reading works; the outgoing-mail server did not confirm it is ready";
  return r;
}

}  // namespace korvane
