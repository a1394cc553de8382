/*
 * Turns the text a page script returns into typed records, and turns chats and messages back into
 * JSON. Each reader parses the text to one object, pulls the fields through a RecordReader and
 * only then walks any list. Failure travels as an empty optional with the reason in err. The
 * readers differ in what one fault costs: a store read or a verdict is refused whole, while a chat
 * list drops the faulty chat, counts it and goes on.
 */
#include "webchat/page_records.h"

#include "kernel/record_reader.h"

namespace korvane {
namespace {

// The one JSON object of a page answer.
std::optional<Json> parse_object(std::string_view text, std::string& err) {
  auto v = json_parse(text, &err);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    err = json_unexpected(*v, "an object");
    return std::nullopt;
  }
  return v;
}

// The same, where a lone surrogate escape fails rather than being mended, so
// one badly cut text never reads as another.
std::optional<Json> page_object(std::string_view text, std::string& err) {
  // The comparison only detects the fault: a text that mending would alter is refused before the
  // parser sees it, and the text parsed is the original one.
  if (json_mend_surrogates(text) != text) {
    err = "lone surrogate escape in a string";
    return std::nullopt;
  }
  return parse_object(text, err);
}

// The array of an optional list: absent is null; anything but an array (null
// included) or a repeated key fails.
std::optional<const Json*> list_of(const Json& obj, const char* key, const char* type, std::string& err) {
  // Three outcomes must be kept apart: no value is a failure with err set, a null pointer is an
  // absent key, and any other pointer is the array. That pointer looks into obj, so obj must
  // outlive it.
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (!it->is_array()) {
    err = json_unexpected(*it, "a sequence") + " for field `" + key + "` of " + type;
    return std::nullopt;
  }
  if (auto d = json_duplicate_key(obj); d && *d == key) {
    err = std::string("duplicate field `") + key + "`";
    return std::nullopt;
  }
  return &*it;
}

// An optional list of records: absent reads empty; a list that is not one,
// or one unreadable element, fails.
template <class T>
bool read_list(const Json& obj, const char* key, const char* type, bool (*read)(const Json&, T&, std::string&),
               std::vector<T>& out, std::string& err) {
  // The first test is for failure, the second for an absent key. When an element fails, out keeps
  // the ones read before it, so the caller must drop the record, as read_store_read does.
  auto list = list_of(obj, key, type, err);
  if (!list) return false;
  if (!*list) return true;
  for (const auto& e : **list) {
    T item;
    if (!read(e, item, err)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// An absent key leaves v unset and so gives an empty text. The callers here ignore the returned
// flag and ask r.ok() once after their last field.
bool text_or_empty(RecordReader& r, const char* key, std::string& out, TextKind kind = TextKind::Line) {
  std::optional<std::string> v;
  r.opt_text(key, v, kind);
  out = v.value_or("");
  return r.ok();
}

}  // namespace

// Optional keys take their default when absent, but JSON null is refused:
// check for null before the reader (which reads null as absent).
static bool no_nulls(const Json& o, std::initializer_list<const char*> keys, std::string& err) {
  for (const char* k : keys) {
    auto it = o.find(k);
    if (it != o.end() && it->is_null()) {
      err = std::string("invalid type: null, expected a value for field `") + k + "`";
      return false;
    }
  }
  return true;
}

static bool read_chat(const Json& o, DataChat& c, std::string& err) {
  if (!o.is_object()) {
    err = json_unexpected(o, "struct DataChat");
    return false;
  }
  if (!no_nulls(o, {"preview", "avatar", "is_self"}, err)) return false;
  RecordReader r(o, "struct DataChat", err, kRepeatsOfFieldsRefused);
  std::optional<bool> self;
  r.text("jid", c.jid).text("name", c.name).i64("t", c.t).u32("unread", c.unread);
  text_or_empty(r, "preview", c.preview, TextKind::Long);
  text_or_empty(r, "avatar", c.avatar, TextKind::Long);
  r.opt_flag("is_self", self);
  c.is_self = self.value_or(false);
  return r.ok();
}

// Each field is optional, so {} reads as a message with ts 0 and empty texts. A null still fails,
// and through read_list one failing message fails the whole store read.
static bool read_msg(const Json& o, StoreMsg& m, std::string& err) {
  if (!o.is_object()) {
    err = json_unexpected(o, "struct StoreMsg");
    return false;
  }
  if (!no_nulls(o, {"id", "ts", "dir", "sender", "time", "text", "thumb"}, err)) return false;
  RecordReader r(o, "struct StoreMsg", err, kRepeatsOfFieldsRefused);
  std::optional<int64_t> ts;
  text_or_empty(r, "id", m.id);
  r.opt_i64("ts", ts);
  m.ts = ts.value_or(0);
  text_or_empty(r, "dir", m.dir);
  text_or_empty(r, "sender", m.sender);
  text_or_empty(r, "time", m.time);
  text_or_empty(r, "text", m.text, TextKind::Long);
  text_or_empty(r, "thumb", m.thumb, TextKind::Long);
  return r.ok();
}

std::optional<DataChatsResult> read_data_chats_result(std::string_view text, std::string& err) {
  // An unpaired surrogate half in one name would fail the whole list: the
  // parser turns it into U+FFFD, which is then dropped from that chat's texts.
  const bool mended = json_mend_surrogates(text) != text;
  auto o = parse_object(text, err);
  if (!o) return std::nullopt;
  DataChatsResult out;
  RecordReader r(*o, "struct DataChatsResult", err, kRepeatsOfFieldsRefused);
  r.text("state", out.state);
  if (!r.ok()) return std::nullopt;
  auto list = list_of(*o, "chats", "struct DataChatsResult", err);
  if (!list) return std::nullopt;
  if (!*list) return out;
  for (const auto& e : **list) {
    DataChat c;
    // A separate reason for each chat keeps err untouched when a chat is merely skipped.
    std::string why;
    bool ok = read_chat(e, c, why);
    if (ok && mended) {
      static const std::string kReplacement = "\xEF\xBF\xBD";
      // Cutting the mark out of an id would yield a different id, so such a chat is skipped; a
      // name or preview just loses the mark.
      if (c.jid.find(kReplacement) != std::string::npos) {
        ok = false;
        why = "unpaired surrogate in the chat's id";
      }
      for (std::string* t : {&c.name, &c.preview}) {
        // A name sent as Bo plus half of an emoji arrives as Bo and the three bytes EF BF BD;
        // erasing them leaves Bo. The search restarts after each cut until none is left.
        for (size_t at; (at = t->find(kReplacement)) != std::string::npos;) t->erase(at, kReplacement.size());
      }
    }
    if (!ok) {
      // The count is tested before it rises, so with three bad chats skipped ends at 3 and
      // first_skip keeps the reason of the first.
      if (out.skipped++ == 0) out.first_skip = why;
      continue;
    }
    out.chats.push_back(std::move(c));
  }
  return out;
}

std::optional<StoreRead> read_store_read(std::string_view text, std::string& err) {
  auto o = page_object(text, err);
  if (!o) return std::nullopt;
  if (!no_nulls(*o, {"contact"}, err)) return std::nullopt;
  StoreRead out;
  RecordReader r(*o, "struct StoreRead", err, kRepeatsOfFieldsRefused);
  r.text("state", out.state);
  text_or_empty(r, "contact", out.contact);
  if (!r.ok()) return std::nullopt;
  if (!read_list(*o, "msgs", "struct StoreRead", read_msg, out.msgs, err)) return std::nullopt;
  return out;
}

std::optional<PageVerdict> read_page_verdict(std::string_view text, const char* detail_key, std::string& err) {
  auto o = page_object(text, err);
  if (!o) return std::nullopt;
  if (detail_key && !no_nulls(*o, {detail_key}, err)) return std::nullopt;
  PageVerdict out;
  RecordReader r(*o, "struct Probe", err, kRepeatsOfFieldsRefused);
  r.text("v", out.v);
  if (detail_key) text_or_empty(r, detail_key, out.detail);
  if (!r.ok()) return std::nullopt;
  return out;
}

std::optional<PageVerdict> read_active_chat(std::string_view text, std::string& err) {
  auto o = page_object(text, err);
  if (!o) return std::nullopt;
  if (!no_nulls(*o, {"opened", "id"}, err)) return std::nullopt;
  PageVerdict out;
  RecordReader r(*o, "struct Active", err, kRepeatsOfFieldsRefused);
  r.text("v", out.v);
  text_or_empty(r, "opened", out.detail);
  text_or_empty(r, "id", out.id);
  if (!r.ok()) return std::nullopt;
  return out;
}

Json data_chat_json(const DataChat& c) {
  Json j = Json::object();
  j["jid"] = c.jid;
  j["name"] = c.name;
  j["t"] = c.t;
  j["unread"] = c.unread;
  j["preview"] = c.preview;
  j["avatar"] = c.avatar;
  j["is_self"] = c.is_self;
  return j;
}

Json store_msg_json(const StoreMsg& m) {
  // The assignments follow the written form, which starts with dir and ends with id and ts, not
  // the field order of StoreMsg.
  Json j = Json::object();
  j["dir"] = m.dir;
  j["sender"] = m.sender;
  j["time"] = m.time;
  j["text"] = m.text;
  j["thumb"] = m.thumb;
  j["id"] = m.id;
  j["ts"] = m.ts;
  return j;
}

}  // namespace korvane
