// A signed-in IMAP connection over libetpan: the connect (TLS from the first
// byte, or a hand-made STARTTLS first), LOGIN, and the few commands the mail
// commands send. Mailboxes are only ever examined, and fetches only peek.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_error.h"
#include "mail/account.h"
#include "mail/transport.h"

struct mailimap;

namespace korvane {

class ImapConn {
 public:
  ImapConn(std::unique_ptr<MailTransport> t, mailimap* imap) : t_(std::move(t)), imap_(imap) {}
  ~ImapConn();
  ImapConn(const ImapConn&) = delete;
  ImapConn& operator=(const ImapConn&) = delete;
  mailimap* imap() { return imap_; }
  // The classified error of a failed libetpan call (its return code).
  AppError failure(int code) const;

 private:
  std::unique_ptr<MailTransport> t_;
  mailimap* imap_;
};

// One fetched message: what the fetch response carried.
struct FetchedMessage {
  uint32_t uid = 0;
  bool seen = false;
  uint32_t size = 0;
  std::optional<std::string> section;  // BODY.PEEK[HEADER] or BODY.PEEK[] bytes
};

Result<std::unique_ptr<ImapConn>> mail_connect(const MailAccount& a, const std::string& password,
                                               const MailNetOptions& opt);

// The advertised capabilities of the known set, in the known order.
Result<std::vector<std::string>> imap_capability(ImapConn& c);
Status imap_examine(ImapConn& c, const std::string& mailbox);
// "OR UNSEEN SINCE date" when address is empty (with below_uid, only UIDs
// under it), else "SINCE date FROM address".
Result<std::vector<uint32_t>> imap_uid_search(ImapConn& c, int day, int month, int year, const std::string& address,
                                              uint32_t below_uid = 0);
// whole=false fetches BODY.PEEK[HEADER], true BODY.PEEK[]; with UID, FLAGS
// and RFC822.SIZE. An empty set sends nothing.
Result<std::vector<FetchedMessage>> imap_uid_fetch(ImapConn& c, const std::vector<uint32_t>& uids, bool whole);
// APPEND with the \Seen flag; the folder name goes out in modified UTF-7.
Status imap_append(ImapConn& c, const std::string& mailbox, const std::string& message);
// LOGOUT; its result does not matter to any caller.
void imap_logout(ImapConn& c);

// The modified UTF-7 form IMAP uses for mailbox names.
std::string imap_utf7_encode(const std::string& utf8);

// The known capability names the server advertised, in the known order.
std::vector<std::string> imap_known_capabilities(const std::vector<std::string>& advertised);

}  // namespace korvane
