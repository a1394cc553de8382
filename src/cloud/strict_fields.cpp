/*
 * Reads the members of one JSON object into typed outputs and keeps the first refusal as the
 * error. The constructor checks the shape, then get and raw find members for the typed readers.
 * Once a refusal is recorded, later reads return false and leave their outputs alone, so a caller
 * can run all its reads and check ok once. The object and the error string are held by reference
 * and must outlive the reader.
 */
#include "cloud/strict_fields.h"

#include "kernel/command.h"

namespace korvane {

std::string json_unexpected_kind(const Json& got, std::string_view expected) {
  const char* what = "value";
  switch (got.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = "boolean"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: what = "integer"; break;
    case Json::value_t::number_float: what = "floating point"; break;
    case Json::value_t::string: what = "string"; break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: break;
  }
  return std::string("invalid type: ") + what + ", expected " + std::string(expected);
}

// A repeated key shows only through the mark that json_parse leaves in the object, so a value
// built without that mark passes this check.
StrictFields::StrictFields(const Json& v, const char* type, std::string& err, bool quote_values)
    : v_(v), err_(err), quote_values_(quote_values) {
  if (!v.is_object()) {
    const std::string expected = std::string("struct ") + type;
    refuse(quote_values ? json_unexpected(v, expected) : json_unexpected_kind(v, expected));
  } else if (auto dup = json_duplicate_key(v)) {
    refuse("duplicate field `" + *dup + "`");
  }
}

void StrictFields::refuse(std::string e) {
  if (ok_) err_ = std::move(e);
  ok_ = false;
}

void StrictFields::refuse_value(const Json& got, std::string_view expected, std::string quoted) {
  refuse(quote_values_ ? std::move(quoted) : json_unexpected_kind(got, expected));
}

// A null in a required member is returned, not reported as missing, so the typed reader judges it;
// a null in an optional member reads as absent.
const Json* StrictFields::get(const char* key, bool required) {
  if (!ok_) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end()) {
    if (required) refuse("missing field `" + std::string(key) + "`");
    return nullptr;
  }
  if (it->is_null() && !required) return nullptr;
  return &*it;
}

const Json* StrictFields::raw(const char* key) {
  if (!ok_) return nullptr;
  auto it = v_.find(key);
  return it == v_.end() ? nullptr : &*it;
}

bool StrictFields::opt_text_list(const char* key, bool null_ok, std::optional<std::vector<std::string>>& out) {
  const Json* v = raw(key);
  if (!v || (v->is_null() && null_ok)) return ok_;
  if (!v->is_array()) {
    refuse_value(*v, "a sequence", json_unexpected(*v, "a sequence"));
    return ok_;
  }
  // The list is built aside and moved out only when complete, so a refused second entry leaves out
  // as it was, without the first entry in it.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    std::string s, err;
    if (!strict_text(e, s, err)) {
      refuse_value(e, "a string", err);
      return ok_;
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return ok_;
}

bool strict_text(const Json& v, std::string& out, std::string& err) { return decode_value(v, out, err, CallContext{}); }

bool StrictFields::text(const char* key, std::string& out) {
  const Json* v = get(key, true);
  std::string e;
  if (v && !strict_text(*v, out, e)) refuse_value(*v, "a string", e);
  return ok_;
}

bool StrictFields::opt_text(const char* key, std::optional<std::string>& out) {
  const Json* v = get(key, false);
  if (!v) return ok_;
  std::string s, e;
  if (!strict_text(*v, s, e)) refuse_value(*v, "a string", e);
  else out = std::move(s);
  return ok_;
}

// A whole number may be held as signed or unsigned, so both kinds are tried: a signed 5 is
// accepted, while -1 and 5.0 are refused.
bool StrictFields::opt_u64(const char* key, std::optional<uint64_t>& out) {
  const Json* v = get(key, false);
  if (!v) return ok_;
  if (v->is_number_unsigned()) out = v->get<uint64_t>();
  else if (v->is_number_integer() && v->get<int64_t>() >= 0) out = static_cast<uint64_t>(v->get<int64_t>());
  else refuse_value(*v, "u64", json_unexpected(*v, "u64"));
  return ok_;
}

bool StrictFields::opt_flag(const char* key, std::optional<bool>& out) {
  const Json* v = get(key, false);
  if (!v) return ok_;
  if (v->is_boolean()) out = v->get<bool>();
  else refuse_value(*v, "a boolean", json_unexpected(*v, "a boolean"));
  return ok_;
}

}  // namespace korvane
