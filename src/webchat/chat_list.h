// Reading an app's chat list from its own data (never opening a chat), and
// the two commands that tell whether the app's profile is signed in.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/app_error.h"
#include "common/json.h"
#include "store/db_state.h"
#include "webchat/page_records.h"
#include "webchat/web_browser_state.h"

namespace korvane {

struct ChatListOutcome {
  enum Kind { Result, NoResult, DeadlinePassed } kind = NoResult;
  DataChatsResult result;
};

// The read found a signed-in account: an "ok" answer with at least one chat.
bool web_chat_list_signed_in(const ChatListOutcome& o);

// One read: kick the app's reader, poll its result slot, parse the payload.
ChatListOutcome web_chat_list_read(const WebTimings& t, const CdpPage& page, int reader_snippet,
                                   std::optional<std::chrono::steady_clock::time_point> deadline);

Result<std::vector<DataChat>> web_data_chats(WebBrowserState& st, DbState& db, const std::string& app);
Result<bool> web_open(WebBrowserState& st, DbState& db, const std::string& app);
Result<Json> web_link_state(WebBrowserState& st, DbState& db, const std::string& app);

}  // namespace korvane
