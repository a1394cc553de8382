/*
 * Reads the messages of one chat from the app's page into a JSON answer. web_read_chat first
 * settles what needs no browser, then locks the app's slot, waits for a signed-in account, opens
 * the chat and gathers messages over several passes until their number holds still. An empty
 * result leads to one reload of the start page and a second attempt, unless time is short or a
 * typed draft is being held. One overall deadline covers the wait for the slot and both attempts,
 * and the shorter budgets are cut to fit inside it.
 */
#include "webchat/chat_read.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "cards/contact_key.h"
#include "kernel/helpers.h"
#include "store/action_log.h"
#include "webchat/app_table.h"
#include "webchat/browser_session.h"
#include "webchat/chat_list.h"
#include "webchat/hold_set.h"
#include "webchat/page_records.h"
#include "webchat/page_script.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// Records why a read or reload was put off. A failure to write the row goes to stderr and does not
// change the answer to the caller.
void deferral_row(DbState& db, const std::string& app, const char* classification, const char* reason) {
  ActionLogEntry e;
  e.watcher_id = "web-dive:" + app;
  e.classification = classification;
  e.action_text = "dive deferral for " + app + ": " + reason;
  e.ts = now_unix_ms();
  if (auto r = db_append_action_log(db, e); !r)
    std::fprintf(stderr, "[korvane-harness] dive deferral row could not be recorded: %s\n",
                 app_error_text(r.error()).c_str());
}

Json answer(const std::string& app, bool logged_in, const std::string& contact, const std::vector<StoreMsg>& msgs,
            bool supported) {
  Json j = Json::object();
  j["app"] = app;
  j["logged_in"] = logged_in;
  j["contact"] = contact;
  j["messages"] = Json::array();
  for (const auto& m : msgs) j["messages"].push_back(store_msg_json(m));
  j["dive_supported"] = supported;
  return j;
}

// Sleeps d or until the deadline; false when the deadline came first.
bool pause(std::chrono::milliseconds d, Clock::time_point deadline) {
  auto until = std::min(Clock::now() + d, deadline);
  std::this_thread::sleep_until(until);
  return Clock::now() < deadline;
}

// Kept at 1 ms or more because the client reads a zero time-out as its default, which would
// outlast the deadline.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

Result<Json> web_read_chat(WebBrowserState& st, DbState& db, const std::string& app, const std::string& contact,
                           const std::optional<std::string>& chat_id) {
  auto profile = web_app_profile(db, app);
  if (!profile) return fail(profile.error());
  const std::string wanted = strip_direction_marks(contact);
  // logged_in is true here without any check; dive_supported false is what tells the caller that
  // no read took place.
  if (profile->engine != WebEngineKind::WhatsAppStore) return answer(app, true, wanted, {}, false);
  if (!profile->chat_list_reader)
    return fail(AppError::web("app '" + app + "' routes to the WhatsApp engine without a data-layer reader"));
  // Tested before the slot is taken, so a draft about to be sent is not disturbed by opening
  // another chat.
  if (hold_app_young(st, app)) {
    deferral_row(db, app, "web_dive_deferred_compose_hold",
                 "dive deferred. A freshly typed draft is inside its send window (young composer hold)");
    return answer(app, true, wanted, {}, true);
  }
  // The clock starts before the lock: if waiting for the slot uses it all up, the sign-in loop
  // below does not run and the answer says not logged in.
  const auto total = Clock::now() + st.timings.read_total;
  auto g = web_lock_session(st, app, profile->start_page);
  if (!g) return fail(g.error());
  const CdpPage page = g->slot->session->page;
  const WebTimings& t = st.timings;
  const std::string read_js = web_script_expression(kStoreRead);
  const std::string earlier_js = web_script_expression(kLoadEarlier);
  for (int attempt = 0; attempt < 2; attempt++) {
    // The app must show a signed-in account first.
    bool logged_in = false;
    auto login_end = std::min(Clock::now() + t.read_login_budget, total);
    while (Clock::now() < login_end) {
      // Asks for no pictures, since the page gives each one once and they would be lost to
      // web_data_chats.
      auto o = web_chat_list_read(t, page, *profile->chat_list_reader, login_end);
      if (o.kind == ChatListOutcome::DeadlinePassed) break;
      if (web_chat_list_signed_in(o)) {
        logged_in = true;
        break;
      }
      if (!pause(t.read_login_pause, login_end)) break;
    }
    if (!logged_in) return answer(app, false, "", {}, true);
    // The id is set on every read (empty without one), so a name read never
    // follows an id left in the page by an earlier command.
    (void)page.evaluate("window.__ka_want = " + web_json_string(wanted) + "; window.__ka_want_id = " +
                            web_json_string(chat_id.value_or("")) + "; true",
                        left(total));
    (void)page.evaluate(web_script_expression(kOpenChat), left(total));
    pause(t.read_settle, total);

    std::set<std::string> seen;
    std::vector<StoreMsg> got;
    bool answered = false;
    std::string page_name;
    size_t last = 0;
    int quiet = 0;
    auto read_end = std::min(Clock::now() + t.read_budget, total);
    for (int pass = 0; pass < t.read_passes && Clock::now() < read_end; pass++) {
      (void)page.evaluate(earlier_js, left(read_end));
      if (Clock::now() >= read_end) break;
      auto v = page.evaluate(read_js, left(read_end));
      if (Clock::now() >= read_end) break;
      std::string err;
      auto r = read_store_read(v && v->is_string() ? v->get<std::string>() : "", err);
      // An answer in any state but "err" shows that the app responded, so an empty chat is still
      // reported as logged in.
      if (r && r->state != "err") answered = true;
      if (r && r->state == "ok") {
        if (!r->contact.empty()) page_name = r->contact;
        for (auto& m : r->msgs) {
          // Passes overlap, so messages are told apart by id, or without one by direction, time
          // and text. Two messages without ids that agree in all three are kept once.
          std::string key = !m.id.empty() ? m.id : m.dir + "|" + std::to_string(m.ts) + "|" + m.text;
          if (seen.insert(key).second) got.push_back(std::move(m));
        }
        size_t n = got.size();
        // Three unchanged passes end the reading: totals of 20, 35, 35, 35, 35 stop at the fifth.
        // A total of zero does not count as quiet, so an empty chat uses up its passes or budget.
        quiet = (n != 0 && n == last) ? quiet + 1 : 0;
        last = n;
        if (quiet >= 3) break;
      }
      if (!pause(t.read_pause, read_end)) break;
    }
    // Earlier messages are loaded after later ones, so arrival order is not time order; a stable
    // sort keeps messages with equal times as they came.
    std::stable_sort(got.begin(), got.end(), [](const StoreMsg& a, const StoreMsg& b) { return a.ts < b.ts; });
    Json out = answer(app, answered || !got.empty(), wanted.empty() ? strip_direction_marks(page_name) : wanted, got,
                      true);
    if (!got.empty() || attempt == 1 || Clock::now() >= total) return out;
    // Reloading would throw away a draft typed into the page, so while a hold is live the empty
    // answer is returned as it is.
    if (hold_app_live(st, app)) {
      deferral_row(db, app, "web_dive_reload_deferred_compose_hold",
                   "empty-read page reset skipped. A typed draft awaits operator review (composer hold active)");
      return out;
    }
    (void)page.navigate(profile->start_page);
    if (!pause(t.read_reset_pause, total)) return out;
  }
  return answer(app, false, "", {}, true);  // not reached: attempt 1 always answers
}

}  // namespace korvane
