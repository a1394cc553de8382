// Compose holds in memory: a typed draft awaiting review or its send keeps
// its app's page from being reset. Mirrored to the store so a restart keeps
// them; rebuilt once at start-up, failing closed.
#pragma once
#include <cstdint>
#include <string>

#include "kernel/app_error.h"
#include "store/db_state.h"
#include "webchat/web_browser_state.h"

namespace korvane {

inline constexpr int64_t kHoldLifeMs = 86400000;  // a hold is live for 24 hours
inline constexpr int64_t kHoldYoungMs = 180000;   // and young for 3 minutes

bool hold_live(int64_t set_ms, int64_t now);
int64_t web_now_ms(const WebBrowserState& st);

Status compose_hold_set(WebBrowserState& st, DbState& db, const std::string& app, const std::string& contact);
Status compose_hold_release(WebBrowserState& st, DbState& db, const std::string& app, const std::string& contact);
// The number of live holds seeded from the store.
Result<int64_t> compose_holds_rehydrate(WebBrowserState& st, DbState& db);
// Whether the app has a live (or a young) hold for any contact; true while
// the set is unknown.
bool hold_app_live(WebBrowserState& st, const std::string& app);
bool hold_app_young(WebBrowserState& st, const std::string& app);

Status web_recycle_defer_row(DbState& db, const std::string& app, const std::string& reason);
// Sends the app's page back to its start page unless a hold keeps it.
Result<bool> web_recycle(WebBrowserState& st, DbState& db, const std::string& app);

// Start-up: rebuild the holds, logging the outcome and filing a report on failure.
void compose_holds_startup(WebBrowserState& st, DbState& db);

}  // namespace korvane
