/*
 * Turns JSON values into typed arguments, measures texts against byte limits and words the
 * refusals. The header's Param readers call a decode_value() overload first and the limit check
 * second, wrap a failure's err with invalid_args_text(), and run_entry() hands that text to
 * Reply::reject(). A decoder returns true with out set, or false with err set, and keeps no state
 * between calls.
 */
#include "kernel/command.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/utf8.h"

namespace korvane {

// The text is clipped before it becomes a JSON string, so the cut cannot fall inside an escape or
// lose the closing quote.
Reply Reply::reject(const std::string& text) {
  return {false, json_dump(Json(clip_echo(text, kReplyErrorMaxChars))), std::nullopt};
}

Reply Reply::error(AppError e) {
  e.message = clip_echo(e.message, kReplyErrorMaxChars);
  return {false, app_error_to_ipc(std::move(e)), std::nullopt};
}

// Undoes the quoting reject() added; a reply whose JSON is not a string comes back as its raw
// JSON.
std::string Reply::text() const {
  auto j = json_parse(json);
  if (j && j->is_string()) return j->get<std::string>();
  return json;
}

size_t text_limit_of(std::string_view key, TextKind kind) {
  size_t limit = kLineMaxBytes;
  switch (kind) {
    case TextKind::Line: limit = kLineMaxBytes; break;
    case TextKind::Identifier: limit = kIdentifierMaxBytes; break;
    case TextKind::Long: limit = kLongTextMaxBytes; break;
    case TextKind::Setting: limit = kSettingValueMaxBytes; break;
  }
  // The key can only lower the limit its kind gives. The match is case-sensitive: "chatId" and
  // "chat_id" count as identifiers, "paid" does not.
  if (key == "id" || key == "key" || key.ends_with("Id") || key.ends_with("_id")) {
    limit = std::min(limit, kIdentifierMaxBytes);
  }
  return limit;
}

bool text_within_limit(std::string_view key, TextKind kind, const std::string& text, std::string& err) {
  const size_t limit = text_limit_of(key, kind);
  if (text.size() <= limit) return true;
  const char* what = "a name or a line of text";
  // The resolved limit is tested before the kind, so a text held to the identifier limit by its
  // key alone is reported as an identifier.
  if (limit == kIdentifierMaxBytes) {
    what = "an identifier";
  } else if (kind == TextKind::Setting) {
    what = "a setting value";
  } else if (kind == TextKind::Long) {
    what = "a text";
  }
  err = "a text of " + std::to_string(text.size()) + " bytes is longer than " + what + " may be (at most " +
        std::to_string(limit) + " bytes)";
  return false;
}

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& cause) {
  return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}

// Param nests this inside invalid_args_text(), so key "id" of command "x" reads: invalid args `id`
// for command `x`: command x missing required key id.
std::string missing_key_text(const std::string& key, const std::string& command) {
  return "command " + command + " missing required key " + key;
}

std::string state_not_managed_text(const std::string& key, const std::string& command) {
  return "state not managed for field `" + key + "` on command `" + command +
         "`. The state must be registered at start-up before this command is used.";
}

// Length is not checked here; callers that have the key and kind apply the limit afterwards.
bool decode_value(const Json& v, std::string& out, std::string& err, const CallContext&) {
  if (!v.is_string()) {
    err = json_unexpected(v, "a string");
    return false;
  }
  out = v.get<std::string>();
  return true;
}

namespace {
// Whole numbers only: a fraction, or a float however whole, is the wrong type.
template <class T>
bool decode_int(const Json& v, T& out, std::string& err, const char* name, int64_t lo, uint64_t hi) {
  // Must come before the signed branch: is_number_integer() is true for unsigned values too, and
  // one above the int64_t maximum would not survive being read as int64_t.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > hi) {
      err = "invalid value: integer `" + std::to_string(u) + "`, expected " + name;
      return false;
    }
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The sign test keeps a negative number from turning into a huge unsigned one in the cast. For
    // u8, -1 fails i < lo, while for i64 it passes both tests.
    if (i < lo || (i >= 0 && static_cast<uint64_t>(i) > hi)) {
      err = "invalid value: integer `" + std::to_string(i) + "`, expected " + name;
      return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  err = json_unexpected(v, name);
  return false;
}
}  // namespace

bool decode_value(const Json& v, int64_t& out, std::string& err, const CallContext&) {
  return decode_int(v, out, err, "i64", std::numeric_limits<int64_t>::min(),
                    static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

bool decode_value(const Json& v, uint32_t& out, std::string& err, const CallContext&) {
  return decode_int(v, out, err, "u32", 0, std::numeric_limits<uint32_t>::max());
}

bool decode_value(const Json& v, uint8_t& out, std::string& err, const CallContext&) {
  return decode_int(v, out, err, "u8", 0, 255);
}

bool decode_value(const Json& v, float& out, std::string& err, const CallContext&) {
  // Whole numbers are taken as well, so 3 reads as 3.0f.
  if (!v.is_number()) {
    err = json_unexpected(v, "f32");
    return false;
  }
  out = static_cast<float>(v.get<double>());
  return true;
}

bool decode_value(const Json& v, bool& out, std::string& err, const CallContext&) {
  if (!v.is_boolean()) {
    err = json_unexpected(v, "a boolean");
    return false;
  }
  out = v.get<bool>();
  return true;
}

// Only the id comes from the JSON; the handle comes from the call's context. With no handle there,
// decoding still succeeds and Channel::send() does nothing.
bool decode_value(const Json& v, Channel& out, std::string& err, const CallContext& c) {
  auto it = v.is_object() ? v.find("__channel") : v.end();
  if (!v.is_object() || it == v.end() || !it->is_number_unsigned()) {
    err = "invalid channel: expected an object with a numeric `__channel` id";
    return false;
  }
  out.id = it->get<uint64_t>();
  out.app = c.app;
  return true;
}

bool decode_value(const Json& v, Json& out, std::string&, const CallContext&) {
  out = v;
  return true;
}

// Collects six bits per character and emits a byte once eight are held. "QUI=" loses its padding,
// leaving three characters or 18 bits: two bytes, with the last two bits dropped. After a bad
// character out holds the bytes decoded so far, so use it only on true.
bool base64_decode(std::string_view text, Bytes& out, std::string& err) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t end = text.size();
  // Padding is recognised only when the full length is a multiple of four, which also makes
  // text[end - 2] a valid index. A further '=' stays in and is refused as a bad character.
  if (end % 4 == 0 && end > 0 && text[end - 1] == '=') end -= text[end - 2] == '=' ? 2 : 1;
  // One leftover character carries six bits, too few for a byte; two or three leftover ones give
  // one or two bytes, hence the + 2 below.
  if (end % 4 == 1) {
    err = "invalid base64: a length of " + std::to_string(text.size()) + " characters cannot hold whole bytes";
    return false;
  }
  out.clear();
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = value(text[i]);
    if (v < 0) {
      err = "invalid base64: unexpected character at position " + std::to_string(i);
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return true;
}

bool decode_value(const Json& v, Bytes& out, std::string& err, const CallContext& c) {
  if (v.is_string()) return base64_decode(v.get_ref<const std::string&>(), out, err);
  // The explicit <uint8_t> selects the list template; a plain call would pick this very overload
  // and recurse without end.
  return decode_value<uint8_t>(v, out, err, c);  // the array of numbers, as any list
}

}  // namespace korvane
