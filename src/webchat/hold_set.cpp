/*
 * Keeps a recycle, which navigates an app's page back to its start page, from discarding a typed
 * draft. Holds are keyed by app and normalized contact; they live in a map guarded by hold_mu and
 * are mirrored in the database, from which compose_holds_rehydrate reloads them at startup. While
 * a reload has failed, hold_set_unknown makes every app count as held. Database calls are made
 * outside hold_mu, so the mutex covers map access only.
 */
#include "webchat/hold_set.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "cards/compose_holds.h"
#include "cards/contact_key.h"
#include "kernel/helpers.h"
#include "store/action_log.h"
#include "store/error_reports.h"
#include "webchat/app_table.h"
#include "webchat/browser_session.h"

namespace korvane {
namespace {

// Saturates instead of overflowing, which is undefined for signed integers. A set time 5 ms below
// the maximum, with a life longer than that, expires at the maximum.
int64_t expiry(int64_t set_ms) {
  return set_ms > std::numeric_limits<int64_t>::max() - kHoldLifeMs ? std::numeric_limits<int64_t>::max()
                                                                     : set_ms + kHoldLifeMs;
}

constexpr const char* kUnknownReason =
    "compose-hold rehydrate failed. Hold set unknown, deferring (fail-closed) until a rehydrate succeeds";
constexpr const char* kLiveReason = "a typed draft awaits operator review (composer hold active)";

// An unknown hold set answers true for any app and predicate, so callers err towards keeping the
// page. The clock is read before the mutex is taken.
template <class Pred>
bool any_hold(WebBrowserState& st, const std::string& app, Pred pred) {
  if (st.hold_set_unknown.load()) return true;
  int64_t now = web_now_ms(st);
  std::lock_guard<std::mutex> lk(st.hold_mu);
  for (const auto& [k, set_ms] : st.hold_set)
    if (k.first == app && pred(set_ms, now)) return true;
  return false;
}

}  // namespace

// The end is exclusive: at exactly set time plus life the hold has expired.
bool hold_live(int64_t set_ms, int64_t now) { return now < expiry(set_ms); }

// Uses the state's own clock when one is installed. Hold times must be set and compared through
// this function, or the two could come from different clocks.
int64_t web_now_ms(const WebBrowserState& st) { return st.now_ms ? st.now_ms() : now_unix_ms(); }

// Memory first, so the draft is protected even if the database write fails and the caller gets an
// error. Setting a hold again overwrites its time and restarts its life.
Status compose_hold_set(WebBrowserState& st, DbState& db, const std::string& app, const std::string& contact) {
  int64_t now = web_now_ms(st);
  std::string key = contact_key_normalize(contact);
  {
    std::lock_guard<std::mutex> lk(st.hold_mu);
    st.hold_set[{app, key}] = now;
  }
  return db_set_compose_hold(db, app, key, now);
}

// The memory entry goes even if the delete fails. A row left behind can come back as a hold at the
// next rehydrate while it is still within its life.
Status compose_hold_release(WebBrowserState& st, DbState& db, const std::string& app, const std::string& contact) {
  std::string key = contact_key_normalize(contact);
  {
    std::lock_guard<std::mutex> lk(st.hold_mu);
    st.hold_set.erase({app, key});
  }
  return db_delete_compose_hold(db, app, key);
}

Result<int64_t> compose_holds_rehydrate(WebBrowserState& st, DbState& db) {
  auto rows = db_list_compose_holds(db);
  if (!rows) {
    st.hold_set_unknown = true;
    return fail(AppError::web(
        "compose-hold rehydrate failed before seeding. Recycles defer (fail-closed) until a rehydrate succeeds: " +
        app_error_text(rows.error())));
  }
  int64_t now = web_now_ms(st);
  std::vector<ComposeHold> expired;
  int64_t count = 0;
  {
    std::lock_guard<std::mutex> lk(st.hold_mu);
    for (const auto& r : *rows) {
      if (!hold_live(r.set_ms, now)) {
        expired.push_back(r);
        continue;
      }
      // emplace leaves an existing entry alone, so a hold set since the row was read keeps its
      // newer time. The count covers only entries added here.
      if (st.hold_set.emplace(HoldKey{r.app, r.contact_key}, r.set_ms).second) count++;
    }
  }
  // Cleared only after the map is filled; otherwise a reader could take a half-loaded set for the
  // complete one.
  st.hold_set_unknown = false;
  // One failed delete does not stop the others. The first error is returned at the end, with the
  // live holds already in effect.
  std::optional<AppError> first;
  for (const auto& r : expired) {
    auto d = db_delete_compose_hold(db, r.app, r.contact_key);
    if (!d) {
      std::fprintf(stderr, "[korvane-harness] compose-hold expired-row cleanup failed for one row: %s\n",
                   app_error_text(d.error()).c_str());
      if (!first) first = d.error();
    }
  }
  if (first)
    return fail(AppError::web("compose-hold rehydrate seeded " + std::to_string(count) +
                              " live hold(s), but expired-row cleanup failed (rows retry next boot; recycle "
                              "protection unaffected): " +
                              app_error_text(*first)));
  return count;
}

// Does not pass a failure on to its caller but prints and records it. A failed cleanup of expired
// rows also arrives here as an error, although the holds were loaded.
void compose_holds_startup(WebBrowserState& st, DbState& db) {
  auto n = compose_holds_rehydrate(st, db);
  if (n) {
    std::fprintf(stderr, "[korvane-harness] compose holds rehydrated: %lld\n", static_cast<long long>(*n));
    return;
  }
  std::fprintf(stderr, "[korvane-harness] compose-hold rehydrate FAILED: %s\n", app_error_text(n.error()).c_str());
  error_report_boot_compose_hold(db, n.error());
}

bool hold_app_live(WebBrowserState& st, const std::string& app) {
  return any_hold(st, app, [](int64_t set, int64_t now) { return hold_live(set, now); });
}

// Looks at age alone, not at expiry. A set time ahead of the clock gives a negative age and counts
// as young.
bool hold_app_young(WebBrowserState& st, const std::string& app) {
  return any_hold(st, app, [](int64_t set, int64_t now) { return now - set < kHoldYoungMs; });
}

Status web_recycle_defer_row(DbState& db, const std::string& app, const std::string& reason) {
  ActionLogEntry e;
  e.watcher_id = "web-recycle:" + app;
  e.classification = "web_recycle_deferred_compose_hold";
  e.action_text = "recycle deferred for " + app + ": " + reason;
  e.ts = now_unix_ms();
  auto r = db_append_action_log(db, e);
  if (!r) return fail(AppError::web("recycle deferral could not be recorded: " + app_error_text(r.error())));
  return {};
}

// True says the navigation was issued. False means either a deferral, which leaves a log row, or
// no session to navigate, which leaves none. A deferral that cannot be logged becomes an error.
Result<bool> web_recycle(WebBrowserState& st, DbState& db, const std::string& app) {
  auto profile = web_app_profile(db, app);
  if (!profile) return fail(profile.error());
  // Expired holds go, live ones defer; returns the deferral reason, if any.
  auto check = [&]() -> Result<const char*> {
    if (st.hold_set_unknown.load()) return kUnknownReason;
    int64_t now = web_now_ms(st);
    // Expired entries are collected here and their rows deleted once hold_mu is released.
    std::vector<std::pair<std::string, int64_t>> gone;
    bool live = false;
    {
      std::lock_guard<std::mutex> lk(st.hold_mu);
      for (auto it = st.hold_set.begin(); it != st.hold_set.end();) {
        if (it->first.first != app) {
          ++it;
        } else if (!hold_live(it->second, now)) {
          gone.emplace_back(it->first.second, it->second);
          it = st.hold_set.erase(it);
        } else {
          live = true;
          ++it;
        }
      }
    }
    for (const auto& [key, set_ms] : gone) {
      // Passes the set time along with the key: a new hold for the same contact may have been
      // stored since the mutex was released, and its row must be told apart from the expired one.
      auto d = db_delete_compose_hold_at(db, app, key, set_ms);
      if (!d) return fail(d.error());
    }
    return live ? kLiveReason : nullptr;
  };
  // Checking before taking the slot lets a known hold defer at once, without waiting behind a
  // command that is using the page.
  auto reason = check();
  if (!reason) return fail(reason.error());
  if (*reason) {
    if (auto r = web_recycle_defer_row(db, app, *reason); !r) return fail(r.error());
    return false;
  }
  auto slot = web_session_slot(st, app);
  std::lock_guard<std::mutex> lk(slot->mu);
  // A typing command of this app may have set its hold while we waited for
  // the slot: check again now that nothing else can touch the page.
  reason = check();
  if (!reason) return fail(reason.error());
  if (*reason) {
    if (auto r = web_recycle_defer_row(db, app, *reason); !r) return fail(r.error());
    return false;
  }
  if (!slot->session) return false;
  (void)slot->session->page.navigate(profile->start_page);
  return true;
}

}  // namespace korvane
