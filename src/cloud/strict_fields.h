// Field-by-field reading of one JSON object record with the strict rules
// the cloud and sign-in records share: a repeated member refuses the record,
// a missing required member is named, optional members may be null.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace korvane {

class StrictFields {
 public:
  // `type` names the record in a type refusal, as in "struct TokenResponse".
  // Without quote_values a refusal names the kind of a wrong value, never the
  // value itself: records that carry tokens and codes are read that way.
  StrictFields(const Json& v, const char* type, std::string& err, bool quote_values = true);
  // The member's value; nothing when absent (or null, for optional members).
  const Json* get(const char* key, bool required);
  // The member as given, null included; nothing when absent or refused.
  const Json* raw(const char* key);
  // A list of strings; absent (and null when null_ok) leaves out untouched.
  bool opt_text_list(const char* key, bool null_ok, std::optional<std::vector<std::string>>& out);
  bool text(const char* key, std::string& out);                  // required string
  bool opt_text(const char* key, std::optional<std::string>& out);
  bool opt_u64(const char* key, std::optional<uint64_t>& out);    // 0 to 2^64-1, whole
  bool opt_flag(const char* key, std::optional<bool>& out);
  bool ok() const { return ok_; }
  void refuse(std::string e);

 private:
  void refuse_value(const Json& got, std::string_view expected, std::string quoted);
  const Json& v_;
  std::string& err_;
  bool quote_values_;
  bool ok_ = true;
};

// "invalid type: string, expected u64": the kind of a value, never its text.
std::string json_unexpected_kind(const Json& got, std::string_view expected);

// The refusals of single values, in the JSON decoder's wording.
bool strict_text(const Json& v, std::string& out, std::string& err);

}  // namespace korvane
