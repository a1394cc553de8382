// Strict readers for the record arguments of the business-record commands:
// unknown keys are ignored; a repeated key, a missing required field or a
// value of the wrong JSON type refuses the whole record, naming the field.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace korvane {

class RecordReader {
 public:
  // `type` names the record in every refusal, e.g. "struct BookingRow".
  RecordReader(const Json& v, const char* type, std::string& err);
  bool ok() const { return ok_; }

  // Required fields: absent or null refused.
  void text(const char* key, std::string& out);
  void i64(const char* key, int64_t& out);
  void flag(const char* key, bool& out);
  // Nullable fields: absent or null read as none.
  void opt_text(const char* key, std::optional<std::string>& out);
  void opt_i64(const char* key, std::optional<int64_t>& out);
  // Fields with a default when absent; null is refused.
  void i64_or(const char* key, int64_t& out, int64_t dflt);
  void flag_or(const char* key, bool& out, bool dflt);

 private:
  const Json* find(const char* key, bool required);
  void refuse(const char* key, const std::string& why);

  const Json& v_;
  const char* type_;
  std::string& err_;
  bool ok_ = true;
};

}  // namespace korvane
