/*
 * Turns a look-back in days into a search date, searches the examined inbox, and returns header
 * summaries or the parsed messages of one sender. A run connects, examines, searches, narrows the
 * UIDs and fetches headers; reading then fetches whole texts in pages and parses them. UIDs tie
 * the steps together: sorting, paging and matching texts to headers go by UID, not by the order of
 * the server's answers. Both entry points hold their connection for one call and log out whether
 * or not the work after connecting succeeded.
 */
#include "mail/listing.h"

#include <algorithm>
#include <map>

#include "mail/imap_client.h"
#include "mail/mail_error.h"

namespace korvane {

// Passing 0 gives 30, 400 gives 365, and 7 stays 7.
uint32_t mail_since_days(std::optional<uint32_t> v) { return !v || *v == 0 ? 30 : std::min<uint32_t>(*v, 365); }
uint32_t mail_list_limit(std::optional<uint32_t> v) { return !v || *v == 0 ? 60 : std::min<uint32_t>(*v, 200); }
uint32_t mail_read_limit(std::optional<uint32_t> v) { return !v || *v == 0 ? 20 : std::min<uint32_t>(*v, 50); }

MailDate mail_search_date(int64_t now_ms, uint32_t since_days) {
  // A negative clock counts as the epoch. The subtraction is signed 64-bit, so a look-back past
  // 1970 yields a negative day number instead of wrapping.
  int64_t days = std::max<int64_t>(now_ms, 0) / 86'400'000 - since_days;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // Days now count from 1 March of year 0, which puts the leap day at a year's end. An era is 400
  // years, or 146097 days, and the adjustment for negative days makes the division round down. Day
  // 719468 (1 January 1970) gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1,
  // month 1, and year 1969 + 1 because January still belongs to the March-based year before.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {d, m, static_cast<int>(y + (m <= 2))};
}

std::string mail_imap_date_text(const MailDate& d) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  // The month has to be 1 to 12, as it indexes the table. Fixed English names keep the text
  // independent of the locale.
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d", d.day, kMonths[d.month - 1], d.year);
  return buf;
}

std::vector<uint32_t> mail_pick_uids(std::vector<uint32_t> uids, uint32_t limit) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // Duplicates are gone by now, so they can't use up the limit: {9, 4, 9, 7} with limit 2 becomes
  // {4, 7, 9}, then {7, 9}. Limit 0 leaves nothing.
  if (uids.size() > limit) uids.erase(uids.begin(), uids.end() - limit);
  return uids;
}

bool mail_is_correspondents(const MailMeta& m, const std::string& correspondent) {
  // The comparison is exact, case included. The emptiness test keeps a message without a sender
  // from matching an empty correspondent.
  return !m.from_address.empty() && m.from_address == correspondent;
}

std::vector<std::vector<uint32_t>> mail_fetch_pages(const std::vector<MailMeta>& metas) {
  std::vector<std::vector<uint32_t>> pages;
  uint64_t bytes = 0;
  for (const auto& m : metas) {
    if (m.size_bytes > kMailReadBudgetBytes) continue;
    // Sizes of 2, 2 and 1 MiB make two pages: the first two reach exactly 4 MiB, which still fits,
    // and the third opens a new page.
    if (pages.empty() || (bytes + m.size_bytes > kMailFetchPageBytes && !pages.back().empty())) {
      pages.emplace_back();
      bytes = 0;
    }
    pages.back().push_back(m.uid);
    bytes += m.size_bytes;
  }
  return pages;
}

namespace {

Result<std::vector<MailMeta>> fetch_headers(ImapConn& c, const std::vector<uint32_t>& uids) {
  std::vector<MailMeta> metas;
  if (uids.empty()) return metas;
  auto fetched = imap_uid_fetch(c, uids, false);
  if (!fetched) return fail(fetched.error());
  // A message that came back without a header section still gets a record, built from empty header
  // text.
  for (auto& f : *fetched) metas.push_back(mail_header_meta(f.uid, f.seen, f.size, f.section.value_or("")));
  return metas;
}

void sort_by_uid(std::vector<MailMeta>& metas) {
  std::stable_sort(metas.begin(), metas.end(), [](const MailMeta& a, const MailMeta& b) { return a.uid < b.uid; });
}

// Examine, search and fetch the header summaries, in ascending UID order.
Result<std::vector<MailMeta>> headers_of(ImapConn& c, const MailDate& date, uint32_t limit, uint32_t below_uid) {
  if (auto s = imap_examine(c, "INBOX"); !s) return fail(s.error());
  auto found = imap_uid_search(c, date.day, date.month, date.year, "", below_uid);
  if (!found) return fail(found.error());
  auto metas = fetch_headers(c, mail_pick_uids(std::move(*found), limit));
  if (metas) sort_by_uid(*metas);
  return metas;
}

// The newest `limit` messages exchanged with the correspondent. The server's
// FROM matches the address anywhere in the header text (a display name, a
// comment, a decoded word), so each found message's parsed sender decides;
// the search answer is walked back from the newest until `limit` belong.
Result<std::vector<MailMeta>> correspondent_headers(ImapConn& c, const MailDate& date, const std::string& address,
                                                   uint32_t limit) {
  if (auto s = imap_examine(c, "INBOX"); !s) return fail(s.error());
  auto found = imap_uid_search(c, date.day, date.month, date.year, address);
  if (!found) return fail(found.error());
  // The limit can't cut here, because the server's matches may turn out to be from someone else;
  // this call just sorts and removes duplicates.
  std::vector<uint32_t> uids = mail_pick_uids(std::move(*found), UINT32_MAX);
  std::vector<MailMeta> kept;
  while (!uids.empty() && kept.size() < limit) {
    // With UIDs 1 to 10 and limit 3, the first page is 8, 9, 10; if one of them doesn't belong, 5,
    // 6, 7 follow.
    size_t take = std::min<size_t>(uids.size(), std::max<uint32_t>(limit, 1));
    std::vector<uint32_t> page(uids.end() - static_cast<std::ptrdiff_t>(take), uids.end());
    uids.resize(uids.size() - take);
    auto metas = fetch_headers(c, page);
    if (!metas) return fail(metas.error());
    sort_by_uid(*metas);
    // Going from the highest UID down means that reaching the limit mid-page drops the older
    // messages, not the newer ones.
    for (auto it = metas->rbegin(); it != metas->rend() && kept.size() < limit; ++it) {
      if (mail_is_correspondents(*it, address)) kept.push_back(std::move(*it));
    }
  }
  // Messages were kept newest first, so ascending order has to be restored.
  sort_by_uid(kept);
  return kept;
}

}  // namespace

Result<std::vector<MailMeta>> mail_imap_list(const MailAccount& a, const std::string& password, uint32_t since_days,
                                             uint32_t limit, const MailNetOptions& opt, int64_t now_ms,
                                             uint32_t below_uid) {
  if (below_uid == 1) return std::vector<MailMeta>{};  // no UID lies below the first
  auto conn = mail_connect(a, password, opt);
  if (!conn) return fail(conn.error());
  auto metas = headers_of(**conn, mail_search_date(now_ms, since_days), limit, below_uid);
  imap_logout(**conn);
  return metas;
}

Result<std::vector<MailMessage>> mail_imap_read(const MailAccount& a, const std::string& password,
                                                const std::string& address, uint32_t since_days, uint32_t limit,
                                                const MailNetOptions& opt, int64_t now_ms) {
  // Checked before connecting, so a refused address costs no sign-in and never reaches the search
  // command.
  if (!mail_is_plain_address(address)) {
    return fail(mail_error(MailClass::Refused,
                           "read refused: that correspondent address is not a plain mailbox address. Refusing to build "
                           "a search from it"));
  }
  MailDate date = mail_search_date(now_ms, since_days);
  auto conn = mail_connect(a, password, opt);
  if (!conn) return fail(conn.error());
  // The lambda gathers the early error returns in one place, so the logout below runs after each
  // of them.
  auto run = [&]() -> Result<std::vector<MailMessage>> {
    auto metas = correspondent_headers(**conn, date, address, limit);
    if (!metas) return fail(metas.error());
    std::map<uint32_t, std::string> texts;
    for (const auto& page : mail_fetch_pages(*metas)) {
      auto whole = imap_uid_fetch(**conn, page, true);
      if (!whole) return fail(whole.error());
      for (auto& f : *whole) {
        if (f.section) texts[f.uid] = std::move(*f.section);
      }
    }
    std::vector<MailMessage> out;
    for (auto& m : *metas) {
      // No text is stored for a message over the reading budget or one whose fetch carried no
      // section; the placeholder stands in for it.
      auto it = texts.find(m.uid);
      MailMessage msg = it == texts.end() ? mail_oversize_placeholder(m)
                                          : mail_parse_message(m.uid, m.seen, m.size_bytes, it->second);
      // The whole text is parsed again; it must still be this conversation's.
      if (mail_is_correspondents(msg.meta, address)) out.push_back(std::move(msg));
    }
    return out;
  };
  auto result = run();
  imap_logout(**conn);
  return result;
}

}  // namespace korvane
