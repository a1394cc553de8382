/*
 * Reads an app's chat list out of its web page and answers from it which chats there are, whether
 * a sign-in has come through and whether the profile is linked. These commands take a
 * ReaderSession, which keeps the app's slot locked while they work, and hand its page to
 * web_chat_list_read. That read starts a script in the page, polls for the text it leaves and
 * turns it into a ChatListOutcome for the caller to judge. A cancel reaches a waiting web_open
 * through state guarded by open_mu, without needing the slot.
 */
#include "webchat/chat_list.h"

#include <cstdio>
#include <map>
#include <thread>

#include "cards/contact_key.h"
#include "common/utf8.h"
#include "webchat/app_table.h"
#include "webchat/browser_session.h"
#include "webchat/page_script.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sleeps d, or until the deadline; false when the deadline came first.
bool pause_until(milliseconds d, std::optional<Clock::time_point> deadline) {
  auto until = Clock::now() + d;
  if (deadline && *deadline < until) {
    std::this_thread::sleep_until(*deadline);
    return false;
  }
  std::this_thread::sleep_until(until);
  return true;
}

// A request bounded by the deadline as well as by its own time-out.
milliseconds bounded(const CdpPage& page, std::optional<Clock::time_point> deadline) {
  auto limit = page.browser->request_timeout();
  if (!deadline) return limit;
  auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
  // The floor of 1 ms matters because a zero time-out means the client's default: a deadline
  // already passed would otherwise buy a full-length request.
  return std::max(milliseconds(1), std::min(limit, left));
}

bool passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// An app with a chat-list reader (else the refusal, before any browser
// work), its slot locked with a live browser, and its page.
struct ReaderSession {
  LockedSession lock;
  WebAppProfile profile;
  CdpPage page;
};

// The profile and its reader are checked first, so an app without a reader is refused without
// touching the slot. The page is copied out before the lock is moved into the result, since it is
// reached through that lock; the copy shares ownership of the browser.
Result<ReaderSession> reader_session(WebBrowserState& st, DbState& db, const std::string& app,
                                     const std::string& no_reader) {
  auto profile = web_app_profile(db, app);
  if (!profile) return fail(profile.error());
  if (!profile->chat_list_reader) return fail(AppError::web(no_reader));
  auto g = web_lock_session(st, app, profile->start_page);
  if (!g) return fail(g.error());
  CdpPage page = g->slot->session->page;
  return ReaderSession{std::move(*g), *profile, page};
}

}  // namespace

bool web_chat_list_signed_in(const ChatListOutcome& o) {
  return o.kind == ChatListOutcome::Result && o.result.state == "ok" && !o.result.chats.empty();
}

// The picture flag and the reader go out as one comma expression, so the flag is set before the
// reader runs and no setting of an earlier read lingers. The reply to that request is ignored; the
// list is collected by polling. Without a deadline, the number of polls and the request time-out
// bound the read.
ChatListOutcome web_chat_list_read(const WebTimings& t, const CdpPage& page, int reader_snippet,
                                   std::optional<Clock::time_point> deadline, bool pictures) {
  ChatListOutcome out;
  (void)page.evaluate(std::string("(window.__ka_list_pictures = ") + (pictures ? "true" : "false") + ", " +
                          web_script_expression(reader_snippet) + ")",
                      bounded(page, deadline));
  if (passed(deadline)) return {ChatListOutcome::DeadlinePassed, {}};
  std::string payload;
  const std::string poll = web_script_expression(kChatsResult);
  for (int i = 0; i < t.list_polls; i++) {
    if (!pause_until(t.list_poll, deadline)) return {ChatListOutcome::DeadlinePassed, {}};
    auto v = page.evaluate(poll, bounded(page, deadline));
    if (passed(deadline)) return {ChatListOutcome::DeadlinePassed, {}};
    // The client reports an oversized message just by its error text, so that text is searched
    // for; the size stays 0 because the bytes were dropped.
    if (!v && v.error().find(kCdpTooLarge) != std::string::npos) return {ChatListOutcome::TooLarge, {}, 0};
    // A failed request or an answer that is no string counts as empty, which means another poll
    // rather than an end to the read.
    payload = v && v->is_string() ? v->get<std::string>() : "";
    if (!payload.empty() && payload != "pending") break;
  }
  // Catches what the pipe let through: a 10 MiB payload is under the client's 16 MiB limit but
  // over the 8 MiB one here, and is refused with its size before parsing.
  if (payload.size() > kChatListMaxBytes) return {ChatListOutcome::TooLarge, {}, payload.size()};
  std::string err;
  if (auto r = read_data_chats_result(payload, err)) {
    if (r->skipped > 0)
      std::fprintf(stderr, "[korvane-harness] web_data_chats skipped %zu unreadable chat(s) (first: %s)\n", r->skipped,
                   r->first_skip.c_str());
    out.kind = ChatListOutcome::Result;
    out.result = std::move(*r);
    return out;
  }
  // Text that does not start like a JSON object, such as a leftover "pending", ends as NoResult
  // without a log line.
  if (!payload.empty() && payload[0] == '{')
    std::fprintf(stderr, "[korvane-harness] web_data_chats payload parse FAILED (%s); len=%zu head=%s\n", err.c_str(),
                 payload.size(), std::string(utf8_head(payload, 120)).c_str());
  return out;
}

// Repeats the read because the page may still be filling its list, and stops once the count holds
// still, the reads or the budget run out, or an answer is too large. What was gathered by then is
// returned, even if it did not settle.
Result<std::vector<DataChat>> web_data_chats(WebBrowserState& st, DbState& db, const std::string& app) {
  auto s = reader_session(st, db, app,
                          "no data-layer list reader for '" + app + "' (general engine, its list lane is deferred)");
  if (!s) return fail(s.error());
  const auto& [g, profile, page] = *s;
  const WebTimings& t = st.timings;
  std::vector<DataChat> kept;
  uint32_t repeats = 0;
  std::optional<size_t> too_large;
  std::map<std::string, std::string> avatars;
  auto start = Clock::now();
  for (int reads = 0; reads < t.list_reads;) {
    reads++;
    if (Clock::now() - start > t.list_budget) break;
    auto o = web_chat_list_read(t, page, *profile.chat_list_reader, start + t.list_budget, true);
    if (o.kind == ChatListOutcome::DeadlinePassed) break;
    if (o.kind == ChatListOutcome::TooLarge) {
      // The next read would be as large: stop here and say why.
      too_large = o.bytes;
      break;
    }
    if (o.kind == ChatListOutcome::Result) {
      const auto& r = o.result;
      if (r.state == "no-store" || r.state == "no-state") {
        // With chats already in hand, a missing store is taken as a passing state and reading goes
        // on; with none there is nothing to wait for.
        if (kept.empty()) break;
      } else if (r.state == "ok") {
        size_t n = r.chats.size();
        bool settled = false;
        bool drop = false;
        if (n != 0 && n == kept.size()) {
          // Two repeats in a row settle the list: counts of 40, 55, 55, 55 stop at the fourth
          // read. A shorter list, say 50 after 55, resets the count and is dropped, so the longer
          // one is kept. An empty list cannot settle.
          settled = ++repeats >= 2;
        } else {
          repeats = 0;
          drop = n < kept.size();
        }
        // The page hands each picture over once, so a picture of any read
        // of this call stays with its chat.
        for (const auto& c : r.chats)
          if (!c.avatar.empty()) avatars[c.jid] = c.avatar;
        if (!drop) kept = r.chats;
        if (settled) break;
      }
    }
    std::this_thread::sleep_for(t.list_pause);
  }
  if (too_large) {
    // A size of 0 means the browser client refused the message unread, so the text can give just
    // its limit as a lower bound. Chats kept from an earlier read are still returned; the command
    // fails when there are none.
    std::string size = *too_large ? std::to_string(*too_large) + " bytes" : "more than " +
                                                                               std::to_string(kCdpMaxMessageBytes) +
                                                                               " bytes";
    std::fprintf(stderr, "[korvane-harness] web_data_chats payload too large for %s (%s; the limit is %zu bytes)\n",
                 app.c_str(), size.c_str(), kChatListMaxBytes);
    if (kept.empty())
      return fail(AppError::web("the chat list of '" + app + "' is too large to read: the page answered " + size +
                                ", and Korvane reads at most " + std::to_string(kChatListMaxBytes) + " bytes"));
  }
  for (auto& c : kept) {
    c.name = strip_direction_marks(c.name);
    c.preview = strip_direction_marks(c.preview);
    // The kept list comes from the latest read that was not dropped, and its picture may have been
    // handed over in an earlier one.
    if (auto a = avatars.find(c.jid); c.avatar.empty() && a != avatars.end()) c.avatar = a->second;
  }
  return kept;
}

namespace {

// The operator's cancel of one app's sign-in wait, from registration (before
// the slot is taken) to the end of the wait.
struct OpenWait {
  WebBrowserState& st;
  std::string app;
  // Waits are counted per app, so when two overlap, the end of one does not make web_open_cancel
  // believe that none is left.
  OpenWait(WebBrowserState& s, const std::string& a) : st(s), app(a) {
    std::lock_guard<std::mutex> lk(st.open_mu);
    st.open_waiting[app]++;
    st.open_cancelled.erase(app);
  }
  ~OpenWait() {
    std::lock_guard<std::mutex> lk(st.open_mu);
    if (--st.open_waiting[app] == 0) st.open_waiting.erase(app);
    st.open_cancelled.erase(app);
  }
  // Waits d; true when the operator cancelled meanwhile (or before).
  bool cancelled_during(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(st.open_mu);
    // The wait gives up open_mu while it sleeps, which lets web_open_cancel get in. The flag is
    // tested before sleeping, so an earlier cancel returns at once and a zero d is a plain check.
    return st.open_cv.wait_for(lk, d, [&] { return st.open_cancelled.count(app) > 0; });
  }
};

}  // namespace

bool web_open_cancel(WebBrowserState& st, const std::string& app) {
  std::lock_guard<std::mutex> lk(st.open_mu);
  // Refusing here keeps a cancel from being stored with no wait to consume it.
  if (!st.open_waiting.count(app)) return false;
  st.open_cancelled.insert(app);
  st.open_cv.notify_all();
  return true;
}

// Registers the wait before asking for the slot, so a cancel given while another command holds the
// slot is seen on the first pass. The result is false both after a cancel and when the passes run
// out.
Result<bool> web_open(WebBrowserState& st, DbState& db, const std::string& app) {
  OpenWait waiting(st, app);
  auto s = reader_session(st, db, app, "no data-layer reader to detect login for '" + app +
                                          "' (general engine, its lanes are deferred)");
  if (!s) return fail(s.error());
  const auto& [g, profile, page] = *s;
  bool logged_in = false, shown = false;
  for (int pass = 0; pass < st.timings.open_passes; pass++) {
    if (waiting.cancelled_during(st.timings.open_pause)) break;
    auto o = web_chat_list_read(st.timings, page, *profile.chat_list_reader, std::nullopt);
    if (web_chat_list_signed_in(o)) {
      logged_in = true;
      break;
    }
    // The window is brought into view once, after the first read that finds no account; later
    // passes leave it where the operator may have put it. If the passes run out without a cancel,
    // it stays in view.
    if (!shown) {
      auto [x, y] = web_window_origin(page);
      web_place_window(page, x, y);
      (void)page.bring_to_front();
      shown = true;
    }
  }
  // Signed in, or given up by the operator: the window goes back out of sight.
  if (logged_in || (shown && waiting.cancelled_during(std::chrono::milliseconds(0))))
    web_place_window(page, -32000, -32000);
  return logged_in;
}

Result<Json> web_link_state(WebBrowserState& st, DbState& db, const std::string& app) {
  auto s = reader_session(st, db, app, "no data-layer reader to tell whether '" + app +
                                          "' is linked (general engine, its lanes are deferred)");
  if (!s) return fail(s.error());
  const auto& [g, profile, page] = *s;
  auto o = web_chat_list_read(st.timings, page, *profile.chat_list_reader, std::nullopt);
  // Stays "unknown" for whatever proves neither side: no result, a list too large to read, or an
  // "ok" answer without chats.
  std::string state = "unknown";
  if (web_chat_list_signed_in(o))
    state = "linked";
  else if (o.kind == ChatListOutcome::Result && (o.result.state == "no-store" || o.result.state == "no-state"))
    state = "not-linked";
  std::string code;
  // The code is looked for in the "unknown" state as well, since the sign-in page may be up though
  // the list reader could not tell.
  if (state != "linked" && profile.login_qr_reader) {
    auto v = page.evaluate(web_script_expression(*profile.login_qr_reader));
    if (v && v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      // Accepts a data:image text of 10 to 400000 characters; anything else leaves the code empty
      // instead of failing the command.
      if (s.size() >= 10 && s.size() <= 400000 && s.rfind("data:image", 0) == 0) code = s;
    }
  }
  Json out = Json::object();
  out["app"] = app;
  out["state"] = state;
  out["code"] = code;
  return out;
}

}  // namespace korvane
