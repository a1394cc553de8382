// Reading one chat's messages from the app's in-memory store, deferred while
// a freshly typed draft waits in that app's composer.
#pragma once
#include <optional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"
#include "webchat/web_browser_state.h"

namespace korvane {

// {app, logged_in, contact, messages, dive_supported}. With chat_id (the
// app's own id of the chat) exactly that chat is read; without it the chat
// is found by its name.
Result<Json> web_read_chat(WebBrowserState& st, DbState& db, const std::string& app, const std::string& contact,
                           const std::optional<std::string>& chat_id = std::nullopt);

}  // namespace korvane
