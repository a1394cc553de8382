// What the page script's answers are read into: strict readers (one JSON
// object, listed keys once each, exact types, no lone surrogate escapes,
// whole numbers in range) and the written forms of a chat and a message.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace korvane {

struct DataChat {
  std::string jid;
  std::string name;
  int64_t t = 0;
  uint32_t unread = 0;
  std::string preview;
  std::string avatar;
  bool is_self = false;
};

struct DataChatsResult {
  std::string state;
  std::vector<DataChat> chats;
  // Chats of the page's list that could not be read and were left out, and
  // the reader's description of the first of them.
  size_t skipped = 0;
  std::string first_skip;
};

struct StoreMsg {
  std::string id;
  int64_t ts = 0;
  std::string dir;
  std::string sender;
  std::string time;
  std::string text;
  std::string thumb;
};

struct StoreRead {
  std::string state;
  std::string contact;
  std::vector<StoreMsg> msgs;
};

// A verdict `v` with at most one detail text (`text`, `body` or `opened`,
// whichever the snippet gives; empty when absent), and for the active chat
// the app's own id of that chat.
struct PageVerdict {
  std::string v;
  std::string detail;
  std::string id;
};

// Each gives the record, or nothing with the reader's description in err.
// A chat list reads without the chats that cannot be read, and with the
// unpaired surrogate halves left out of names and previews: one bad chat
// must not empty the whole list.
std::optional<DataChatsResult> read_data_chats_result(std::string_view text, std::string& err);
std::optional<StoreRead> read_store_read(std::string_view text, std::string& err);
// detail_key: nullptr (only `v`), "text", "body" or "opened".
std::optional<PageVerdict> read_page_verdict(std::string_view text, const char* detail_key, std::string& err);
// The active chat: `v`, `opened` and `id`.
std::optional<PageVerdict> read_active_chat(std::string_view text, std::string& err);

// Written forms: every key present, in the order the interface reads them.
Json data_chat_json(const DataChat& c);
Json store_msg_json(const StoreMsg& m);

}  // namespace korvane
