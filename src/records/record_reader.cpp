/*
 * Reads the fields of a JSON object one by one and keeps the first refusal. Once ok_ is false,
 * find returns null and later reads change no error text, so a caller can list its fields without
 * testing each one and look at the result at the end.
 */
#include "records/record_reader.h"

#include "app/command.h"

namespace korvane {

RecordReader::RecordReader(const Json& v, const char* type, std::string& err) : v_(v), type_(type), err_(err) {
  if (!v.is_object()) {
    err_ = json_unexpected(v, type);
    // The duplicate test applies to objects only, so it runs after the type test.
    ok_ = false;
  } else if (auto dup = json_duplicate_key(v)) {
    err_ = "duplicate field `" + *dup + "` in " + type;
    ok_ = false;
  }
}

// Overwrites err_ without a test of its own: callers get here only after find returned a value,
// which means nothing had failed before.
void RecordReader::refuse(const char* key, const std::string& why) {
  err_ = why + " for field `" + key + "` of " + type_;
  ok_ = false;
}

// Null means either an absent optional field or an earlier failure; readers stop in both cases.
const Json* RecordReader::find(const char* key, bool required) {
  if (!ok_) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end()) {
    if (required) {
      err_ = std::string("missing field `") + key + "` of " + type_;
      ok_ = false;
    }
    return nullptr;
  }
  return &*it;
}

// On a refusal the required readers for text and flags leave the output as it was.
void RecordReader::text(const char* key, std::string& out) {
  const Json* j = find(key, true);
  if (!j) return;
  if (!j->is_string()) return refuse(key, json_unexpected(*j, "a string"));
  out = j->get<std::string>();
}

void RecordReader::i64(const char* key, int64_t& out) {
  const Json* j = find(key, true);
  if (!j) return;
  std::string why;
  if (!decode_value(*j, out, why, CallContext{})) refuse(key, why);
}

void RecordReader::flag(const char* key, bool& out) {
  const Json* j = find(key, true);
  if (!j) return;
  if (!j->is_boolean()) return refuse(key, json_unexpected(*j, "a boolean"));
  out = j->get<bool>();
}

void RecordReader::opt_text(const char* key, std::optional<std::string>& out) {
  out.reset();
  const Json* j = find(key, false);
  if (!j || j->is_null()) return;
  if (!j->is_string()) return refuse(key, json_unexpected(*j, "a string or null"));
  out = j->get<std::string>();
}

// Decodes into a local first, so out stays empty when the value is refused.
void RecordReader::opt_i64(const char* key, std::optional<int64_t>& out) {
  out.reset();
  const Json* j = find(key, false);
  if (!j || j->is_null()) return;
  int64_t v = 0;
  std::string why;
  if (!decode_value(*j, v, why, CallContext{})) return refuse(key, why);
  out = v;
}

// The default stands in for an absent key only. Unlike in opt_i64, a null is not treated as absent
// and goes to the decoder.
void RecordReader::i64_or(const char* key, int64_t& out, int64_t dflt) {
  out = dflt;
  const Json* j = find(key, false);
  if (!j) return;
  std::string why;
  if (!decode_value(*j, out, why, CallContext{})) refuse(key, why);
}

void RecordReader::flag_or(const char* key, bool& out, bool dflt) {
  out = dflt;
  const Json* j = find(key, false);
  if (!j) return;
  if (!j->is_boolean()) return refuse(key, json_unexpected(*j, "a boolean"));
  out = j->get<bool>();
}

}  // namespace korvane
