// Reading the JSON records of held sends, conversations, messages and quotes:
// snake_case keys, unknown keys ignored, optional fields missing or null.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "app/command.h"
#include "common/json.h"

namespace korvane {

// Reads fields one by one; the first failure is kept in err and every later
// read is skipped, so a reader is checked once with ok() at the end.
class RecordFields {
 public:
  // expectation names the record, as in "struct QuoteRow".
  RecordFields(const Json& v, const char* expectation, std::string& err) : v_(v), err_(err) {
    if (!v.is_object()) fail(json_unexpected(v, expectation));
  }
  bool ok() const { return ok_; }

  RecordFields& text(const char* key, std::string& out) {
    if (const Json* f = required(key)) decode(*f, out);
    return *this;
  }
  RecordFields& i64(const char* key, int64_t& out) {
    if (const Json* f = required(key)) decode(*f, out);
    return *this;
  }
  RecordFields& opt_text(const char* key, std::optional<std::string>& out) { return optional(key, out); }
  RecordFields& opt_i64(const char* key, std::optional<int64_t>& out) { return optional(key, out); }

 private:
  void fail(std::string e) {
    if (ok_) err_ = std::move(e);
    ok_ = false;
  }
  // A key given twice is refused rather than read as its last occurrence.
  bool duplicated(const char* key) {
    auto dup = json_duplicate_key(v_);
    if (dup && *dup == key) {
      fail(std::string("duplicate field `") + key + "`");
      return true;
    }
    return false;
  }
  const Json* find(const char* key) {
    if (!ok_ || duplicated(key)) return nullptr;
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  const Json* required(const char* key) {
    if (!ok_) return nullptr;
    const Json* f = find(key);
    if (!f && ok_) fail(std::string("missing field `") + key + "`");
    return f;
  }
  template <class T>
  RecordFields& optional(const char* key, std::optional<T>& out) {
    out.reset();
    const Json* f = find(key);
    if (!f || f->is_null()) return *this;
    T v{};
    if (decode(*f, v)) out = std::move(v);
    return *this;
  }
  template <class T>
  bool decode(const Json& f, T& out) {
    std::string e;
    if (decode_value(f, out, e, CallContext{})) return true;
    fail(std::move(e));
    return false;
  }

  const Json& v_;
  std::string& err_;
  bool ok_ = true;
};

}  // namespace korvane
