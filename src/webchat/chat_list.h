// Reading an app's chat list from its own data (never opening a chat), and
// the two commands that tell whether the app's profile is signed in.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"
#include "webchat/page_records.h"
#include "webchat/web_browser_state.h"

namespace korvane {

// The most a chat list may weigh. A real list of a few thousand chats with
// their previews and the few new pictures of one read stays far below; a
// bigger answer is refused rather than parsed while the app's slot is held.
inline constexpr size_t kChatListMaxBytes = 8u << 20;

struct ChatListOutcome {
  enum Kind { Result, NoResult, DeadlinePassed, TooLarge } kind = NoResult;
  DataChatsResult result;
  size_t bytes = 0;  // TooLarge: the payload's size (0 when the browser refused it unread)
};

// The read found a signed-in account: an "ok" answer with at least one chat.
bool web_chat_list_signed_in(const ChatListOutcome& o);

// One read: kick the app's reader, poll its result slot, parse the payload.
// The page hands each chat's picture over once, so only the read whose list
// is answered to the interface asks for pictures; a sign-in check does not.
ChatListOutcome web_chat_list_read(const WebTimings& t, const CdpPage& page, int reader_snippet,
                                   std::optional<std::chrono::steady_clock::time_point> deadline,
                                   bool pictures = false);

Result<std::vector<DataChat>> web_data_chats(WebBrowserState& st, DbState& db, const std::string& app);
Result<bool> web_open(WebBrowserState& st, DbState& db, const std::string& app);
// Ends a web_open of the app that waits for its sign-in; false when none waits.
bool web_open_cancel(WebBrowserState& st, const std::string& app);
Result<Json> web_link_state(WebBrowserState& st, DbState& db, const std::string& app);

}  // namespace korvane
