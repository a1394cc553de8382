// The program's own page script: the snippets evaluated inside a web chat
// app's page, the composer selectors and JSON string literals for the
// values the core places into a snippet.
#pragma once
#include <string>
#include <string_view>

namespace korvane {

enum Snippet : int {
  kComposerHasText = 0,
  kComposerText = 1,
  kDraftModel = 2,
  kComposerFocus = 3,
  kLoginQr = 4,
  kChatsResult = 5,
  kActiveChat = 6,
  kLoadEarlier = 7,
  kStoreChatFinder = 8,
  kLastOutgoing = 9,
  kOpenChat = 10,
  kOpenChatByKey = 11,
  kStoreRead = 12,
  kTelegramChats = 13,
  kStartPageInstagram = 14,
  kStartPageMessenger = 15,
  kStartPageTelegram = 16,
  kStartPageWhatsapp = 17,
  kWhatsappChats = 18,
  // The one naming rule of a chat, inserted into every snippet that names chats.
  kChatNameRule = 19,
};

// The whole inflated script (inflated once, then shared).
const std::string& web_script_text();
// The raw text of snippet n (0 to 19).
std::string_view web_script_snippet(int n);
// Snippet n ready to evaluate: the chat finder and the naming rule spliced
// in, the selectors and the wanted text placed as JSON literals, each once.
std::string web_script_expression(int n, std::string_view want = {});
// The compact JSON array of the composer selectors.
const std::string& web_composer_selectors_json();
// The text as a JSON string literal.
std::string web_json_string(std::string_view text);

}  // namespace korvane
