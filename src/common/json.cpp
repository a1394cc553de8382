#include "common/json.h"

#include <charconv>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"

namespace korvane {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a \uXXXX escape starting at text[i] (the backslash); -1 if not one.
int read_u_escape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// True when the text has an escape \uD800-\uDFFF somewhere (maybe in a pair).
bool may_hold_surrogate_escape(std::string_view text) {
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    if (i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      char c = text[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

}  // namespace

std::string json_mend_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    int u = read_u_escape(text, i);
    if (u < 0) {  // another escape: copy it whole so "\\u" stays literal
      out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = read_u_escape(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      out += "\\uFFFD";
      i += 6;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
      continue;
    }
    out.append(text.substr(i, 6));
    i += 6;
  }
  return out;
}

bool json_too_deep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

namespace {

// Builds the parsed value directly. nlohmann's own builder looks every key up
// before it inserts it, a linear search in an ordered object, so an object of
// n keys cost n²/2 comparisons: a call of a few megabytes kept a thread busy
// for hours. Here a set per open object finds repeated keys; a repeated key
// keeps its first place and takes the last value, and the object is marked.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return place(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return place(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)) != nullptr; }
  bool string(string_t& v) override { return place(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override { return place(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override {
    Json* o = place(Json::object());
    open_.push_back(o);
    objects_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    Object& o = objects_.back();
    if (!o.dup.empty()) (*open_.back())[kDuplicateKeyMark] = o.dup;
    objects_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  struct Object {
    std::unordered_set<std::string> keys;
    std::string dup;  // the first repeated key ("" = none)
  };

  // Puts v where the parse stands and answers where it now lives. Pointers
  // on the stack stay valid: only the innermost open value ever grows.
  Json* place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& a = top.get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    Object& o = objects_.back();
    auto& members = top.get_ref<Json::object_t&>();
    if (o.keys.insert(key_).second) {
      members.Container::emplace_back(key_, std::move(v));
      return &members.Container::back().second;
    }
    if (o.dup.empty()) o.dup = key_;
    Json& slot = members[key_];
    slot = std::move(v);
    return &slot;
  }

  std::vector<Json*> open_;  // the arrays and objects being filled, innermost last
  std::vector<Object> objects_;
  std::string key_;
};

}  // namespace

std::optional<Json> json_parse(std::string_view text, std::string* error) {
  if (json_too_deep(text)) {
    if (error) *error = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
    return std::nullopt;
  }
  // Copies only when something must be mended: a large answer is parsed
  // from the one buffer it arrived in.
  std::string repaired, mended;
  std::string_view view = text;
  if (!utf8_valid(view)) {
    repaired = utf8_repair(view);
    view = repaired;
  }
  if (may_hold_surrogate_escape(view)) {
    mended = json_mend_surrogates(view);
    view = mended;
  }
  Builder b;
  if (!Json::sax_parse(view, &b)) {
    if (error) *error = b.error.empty() ? std::string("unreadable JSON") : b.error;
    return std::nullopt;
  }
  return std::move(b.root);
}

std::string json_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json json_f32(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

std::optional<std::string> json_duplicate_key(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(kDuplicateKeyMark);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string json_unexpected(const Json& got, std::string_view expected) {
  std::string what;
  switch (got.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = std::string("boolean `") + (got.get<bool>() ? "true" : "false") + "`"; break;
    case Json::value_t::number_integer: what = "integer `" + std::to_string(got.get<int64_t>()) + "`"; break;
    case Json::value_t::number_unsigned: what = "integer `" + std::to_string(got.get<uint64_t>()) + "`"; break;
    case Json::value_t::number_float: what = "floating point `" + json_dump(got) + "`"; break;
    case Json::value_t::string:
      what = "string " + json_dump(Json(clip_echo(got.get_ref<const std::string&>())));
      break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

}  // namespace korvane
