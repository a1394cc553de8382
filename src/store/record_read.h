// Reading the store's JSON argument records (job rows, usage entries): named
// fields, unknown keys ignored, strict integers and texts, optional fields
// missing or null.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "app/command.h"
#include "common/json.h"

namespace korvane {

// Reads fields one by one; the first failure is kept in err and later reads
// are skipped, so a reader checks ok() once at the end.
class StoreRecordReader {
 public:
  // expectation names the record, as in "struct JobRow".
  StoreRecordReader(const Json& v, const char* expectation, std::string& err) : v_(v), err_(err) {
    if (!v.is_object()) fail(json_unexpected(v, expectation));
  }
  bool ok() const { return ok_; }

  StoreRecordReader& text(const char* key, std::string& out) { return required(key, out); }
  StoreRecordReader& i64(const char* key, int64_t& out) { return required(key, out); }
  StoreRecordReader& opt_text(const char* key, std::optional<std::string>& out) { return optional(key, out); }
  StoreRecordReader& opt_i64(const char* key, std::optional<int64_t>& out) { return optional(key, out); }

 private:
  void fail(std::string e) {
    if (ok_) err_ = std::move(e);
    ok_ = false;
  }
  const Json* find(const char* key) {
    if (!ok_) return nullptr;
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  template <class T>
  StoreRecordReader& required(const char* key, T& out) {
    const Json* f = find(key);
    if (!ok_) return *this;
    if (!f) {
      fail(std::string("missing field `") + key + "`");
      return *this;
    }
    decode(*f, out);
    return *this;
  }
  template <class T>
  StoreRecordReader& optional(const char* key, std::optional<T>& out) {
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
