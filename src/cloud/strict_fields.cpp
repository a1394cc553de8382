#include "cloud/strict_fields.h"

#include "kernel/command.h"

namespace korvane {

StrictFields::StrictFields(const Json& v, const char* type, std::string& err) : v_(v), err_(err) {
  if (!v.is_object()) {
    refuse(json_unexpected(v, std::string("struct ") + type));
  } else if (auto dup = json_duplicate_key(v)) {
    refuse("duplicate field `" + *dup + "`");
  }
}

void StrictFields::refuse(std::string e) {
  if (ok_) err_ = std::move(e);
  ok_ = false;
}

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
    refuse(json_unexpected(*v, "a sequence"));
    return ok_;
  }
  std::vector<std::string> list;
  for (const auto& e : *v) {
    std::string s, err;
    if (!strict_text(e, s, err)) {
      refuse(err);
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
  if (v && !strict_text(*v, out, e)) refuse(e);
  return ok_;
}

bool StrictFields::opt_text(const char* key, std::optional<std::string>& out) {
  const Json* v = get(key, false);
  if (!v) return ok_;
  std::string s, e;
  if (!strict_text(*v, s, e)) refuse(e);
  else out = std::move(s);
  return ok_;
}

bool StrictFields::opt_u64(const char* key, std::optional<uint64_t>& out) {
  const Json* v = get(key, false);
  if (!v) return ok_;
  if (v->is_number_unsigned()) out = v->get<uint64_t>();
  else if (v->is_number_integer() && v->get<int64_t>() >= 0) out = static_cast<uint64_t>(v->get<int64_t>());
  else refuse(json_unexpected(*v, "u64"));
  return ok_;
}

bool StrictFields::opt_flag(const char* key, std::optional<bool>& out) {
  const Json* v = get(key, false);
  if (!v) return ok_;
  if (v->is_boolean()) out = v->get<bool>();
  else refuse(json_unexpected(*v, "a boolean"));
  return ok_;
}

}  // namespace korvane
