// Listing and reading the inbox without changing it: an examined inbox, a
// UID search, peeking fetches, and the records of the message parser.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_error.h"
#include "mail/account.h"
#include "mail/message_parse.h"
#include "mail/transport.h"

namespace korvane {

inline constexpr uint32_t kMailReadBudgetBytes = 2 * 1024 * 1024;
// Whole texts are fetched a page at a time, each page declaring at most this
// many bytes (or one message), so one answer stays bounded however slow the
// link and however many messages are read.
inline constexpr uint64_t kMailFetchPageBytes = 4 * 1024 * 1024;

// Effective look-back and limits: absent or 0 gives the default, larger
// values are capped.
uint32_t mail_since_days(std::optional<uint32_t> v);
uint32_t mail_list_limit(std::optional<uint32_t> v);
uint32_t mail_read_limit(std::optional<uint32_t> v);
// The UTC calendar date since_days before now_ms, as {day, month, year}.
struct MailDate {
  int day, month, year;
};
MailDate mail_search_date(int64_t now_ms, uint32_t since_days);
std::string mail_imap_date_text(const MailDate& d);  // 05-Mar-2026
// The `limit` highest UIDs, ascending.
std::vector<uint32_t> mail_pick_uids(std::vector<uint32_t> uids, uint32_t limit);

// The UIDs whose whole text is fetched (declared size within the reading
// budget), in order, cut into pages of at most kMailFetchPageBytes.
std::vector<std::vector<uint32_t>> mail_fetch_pages(const std::vector<MailMeta>& metas);

// Whether an inbox message belongs to the conversation with `correspondent`:
// sent by them, by the parsed sender address (lower case); a message without
// one sender belongs to none. Inbox mail under the operator's own address is
// never the operator's words (the program stores its own sends when it sends
// them), so it belongs to no correspondent's conversation.
bool mail_is_correspondents(const MailMeta& m, const std::string& correspondent);

// below_uid (0 for none) pages back past a full listing: only messages whose
// UID is under it, so unread mail beyond the newest `limit` can be reached.
Result<std::vector<MailMeta>> mail_imap_list(const MailAccount& a, const std::string& password, uint32_t since_days,
                                             uint32_t limit, const MailNetOptions& opt, int64_t now_ms,
                                             uint32_t below_uid = 0);
// Only the messages of the conversation (mail_is_correspondents), the newest
// `limit` of them.
Result<std::vector<MailMessage>> mail_imap_read(const MailAccount& a, const std::string& password,
                                                const std::string& address, uint32_t since_days, uint32_t limit,
                                                const MailNetOptions& opt, int64_t now_ms);

}  // namespace korvane
