// Acting in a web chat composer: proving that the target chat is the open
// one, typing and clearing an approved draft, and sending it with every
// arming check in a fixed order. Nothing reaches a composer whose chat was
// not verified first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "cards/action_token.h"
#include "cards/kill_switch.h"
#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"
#include "webchat/web_browser_state.h"

namespace korvane {

struct DraftCompare {
  enum Kind { Match, Mismatch, Unreadable } kind = Unreadable;
  size_t model_chars = 0;  // mismatch: scalar values of the model's draft
};

DraftCompare draft_model_compare(const std::string& answer, const std::string& expected, bool relaxed);
// true: the active chat is the target (its key and the app's own chat id
// both match); false: no usable answer; or the identity refusal.
Result<bool> web_active_chat_check(const std::string& answer, const std::string& key, const std::string& chat_id);
// Opens the chat the app knows by chat_id and proves it is the active one
// and carries the contact's key. Names alone never identify a chat: two
// chats may share one, so a missing id is refused before anything is typed.
Status web_assert_target_open(const WebTimings& t, const CdpPage& page, const KillSwitchState& ks,
                              const std::string& contact, const std::string& chat_id);
// What a key event came to: acknowledged by the browser, never sent, or
// sent without an answer (the page may have acted on it).
enum class KeyDispatch { Acknowledged, NotDispatched, Unacknowledged };
KeyDispatch web_dispatch_key(const CdpPage& page, const char* type, const char* key, const char* code, int vk,
                             int modifiers);
// The selector whose element took the focus, or empty.
std::string web_focus_composer(const CdpPage& page);
// The composer's collapsed text, or nothing.
std::optional<std::string> web_read_composer(const CdpPage& page);
Result<bool> web_clear_composer(const WebTimings& t, const CdpPage& page, const KillSwitchState& ks);
// The text without its trailing carriage returns and line feeds.
std::string draft_without_trailing_breaks(const std::string& text);

// chat_id: the app's own id of the target chat (absent: refused as ambiguous).
Result<bool> web_compose_type(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, WebBrowserState& st,
                              const std::string& app, const std::string& contact, const std::string& text,
                              const std::string& card_id, const std::string& token, uint32_t window_id,
                              const std::optional<std::string>& chat_id);
Result<bool> web_compose_clear(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, WebBrowserState& st,
                               const std::string& app, const std::string& contact, const std::string& card_id,
                               const std::string& token, uint32_t window_id,
                               const std::optional<std::string>& chat_id);
// {sent, verified, detail}. An Enter that reached the browser without an
// answer is neither sent nor unsent: it fails with a text saying the message
// may have left, after an action-log row that says the same.
Result<Json> web_compose_send(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, WebBrowserState& st,
                              const std::string& app, const std::string& contact, const std::string& text,
                              const std::string& send_id, const std::string& card_id, const std::string& token,
                              uint32_t window_id, const std::optional<std::string>& chat_id);

}  // namespace korvane
