// Reading one chat's messages from the app's in-memory store, deferred while
// a freshly typed draft waits in that app's composer.
#pragma once
#include <string>

#include "app/app_error.h"
#include "common/json.h"
#include "store/db_state.h"
#include "webchat/web_browser_state.h"

namespace korvane {

// {app, logged_in, contact, messages, dive_supported}
Result<Json> web_read_chat(WebBrowserState& st, DbState& db, const std::string& app, const std::string& contact);

}  // namespace korvane
