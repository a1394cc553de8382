/*
 * Reads a JSON record field by field into the caller's variables. The constructor settles the
 * shape, array or object; each typed read then goes through required(), nullable() or defaulted(),
 * which fetch the value with field() and decode it with the command decoders. The first failure
 * clears ok_, after which field() returns nothing, so calls can be chained and ok() checked once
 * at the end. Until then the outputs may be partly filled.
 */
#include "kernel/record_reader.h"

#include <type_traits>

#include "kernel/command.h"

namespace korvane {

// The value, the type name and err are held by reference or pointer, so they must outlive the
// reader.
RecordReader::RecordReader(const Json& v, const char* type, std::string& err, RecordStyle style)
    : v_(v), type_(type), err_(err), style_(style) {
  if (style_.positional && v.is_array()) {
    if (v.size() != style_.positional) {
      fail("invalid length " + std::to_string(v.size()) + ", expected " + type + " with " +
           std::to_string(style_.positional) + " elements");
    }
    // Set even after a length refusal; that is harmless, since field() tests ok_ first.
    positional_ = true;
    return;
  }
  if (!v.is_object()) {
    fail(json_unexpected(v, type));
    return;
  }
  if (style_.repeats == RecordStyle::Repeats::Refused) {
    if (auto dup = json_duplicate_key(v)) {
      fail("duplicate field `" + *dup + "`" + (style_.name_record ? std::string(" in ") + type : ""));
    }
  }
}

// Keeps the first message, as later ones may only follow from it.
void RecordReader::fail(std::string e) {
  if (ok_) err_ = std::move(e);
  ok_ = false;
}

void RecordReader::refuse(const char* key, const std::string& why) {
  if (style_.name_record) {
    fail(why + " for field `" + key + "` of " + type_);
  } else {
    fail(why);
  }
}

const Json* RecordReader::field(const char* key, Need need) {
  if (!ok_) return nullptr;
  // Keys are ignored here: the n-th read gets the n-th element, so reordering a caller's reads
  // changes the array format it accepts. Reading past the end gives nothing without a refusal, so
  // style_.positional must equal the number of reads.
  if (positional_) return next_ < v_.size() ? &v_[next_++] : nullptr;
  if (style_.repeats == RecordStyle::Repeats::RefusedIfRead) {
    auto dup = json_duplicate_key(v_);
    // A repeated key that is not the one being read does not refuse the record.
    if (dup && *dup == key) {
      fail("duplicate field `" + *dup + "`" + (style_.name_record ? std::string(" in ") + type_ : ""));
      return nullptr;
    }
  }
  auto it = v_.find(key);
  if (it != v_.end()) return &*it;
  if (need == Need::Required) {
    fail(std::string("missing field `") + key + "`" + (style_.name_record ? std::string(" of ") + type_ : ""));
  }
  return nullptr;
}

template <class T>
RecordReader& RecordReader::required(const char* key, T& out, TextKind kind) {
  const Json* j = field(key, Need::Required);
  if (!j) return *this;
  std::string why;
  // Decoding writes out before the limit is checked, so an over-long text is already in out when
  // it is refused.
  if (!decode_value(*j, out, why, CallContext{}) || !within_limit(key, kind, out, why)) refuse(key, why);
  return *this;
}

template <class T>
RecordReader& RecordReader::nullable(const char* key, std::optional<T>& out, TextKind kind) {
  // Cleared first, so an earlier value does not survive an absent, null or refused field.
  out.reset();
  const Json* j = field(key, Need::Nullable);
  if (!j || j->is_null()) return *this;
  T v{};
  std::string why;
  if (decode_value(*j, v, why, CallContext{})) {
    if (within_limit(key, kind, v, why)) out = std::move(v);
    else refuse(key, why);
    return *this;
  }
  // Reached only when decoding failed, so the rewording affects a wrong type and not an over-long
  // text, which keeps its own message.
  if constexpr (std::is_same_v<T, std::string>) {
    if (style_.name_record) why = json_unexpected(*j, "a string or null");
  }
  refuse(key, why);
  return *this;
}

template <class T>
RecordReader& RecordReader::defaulted(const char* key, T& out, T dflt) {
  // The default is set even if the reader has already failed. An explicit null is present, so it
  // goes to the decoder and is refused rather than defaulted.
  out = dflt;
  const Json* j = field(key, Need::Defaulted);
  if (!j) return *this;
  std::string why;
  if (!decode_value(*j, out, why, CallContext{})) refuse(key, why);
  return *this;
}

// The templates are defined in this source file, so a new field type needs its typed wrapper here
// too.
RecordReader& RecordReader::text(const char* key, std::string& out, TextKind kind) {
  return required(key, out, kind);
}
RecordReader& RecordReader::i64(const char* key, int64_t& out) { return required(key, out); }
RecordReader& RecordReader::u32(const char* key, uint32_t& out) { return required(key, out); }
RecordReader& RecordReader::f32(const char* key, float& out) { return required(key, out); }
RecordReader& RecordReader::flag(const char* key, bool& out) { return required(key, out); }

RecordReader& RecordReader::opt_text(const char* key, std::optional<std::string>& out, TextKind kind) {
  return nullable(key, out, kind);
}
RecordReader& RecordReader::opt_i64(const char* key, std::optional<int64_t>& out) { return nullable(key, out); }
RecordReader& RecordReader::opt_u32(const char* key, std::optional<uint32_t>& out) { return nullable(key, out); }
RecordReader& RecordReader::opt_f32(const char* key, std::optional<float>& out) { return nullable(key, out); }
RecordReader& RecordReader::opt_flag(const char* key, std::optional<bool>& out) { return nullable(key, out); }

RecordReader& RecordReader::i64_or(const char* key, int64_t& out, int64_t dflt) { return defaulted(key, out, dflt); }
RecordReader& RecordReader::flag_or(const char* key, bool& out, bool dflt) { return defaulted(key, out, dflt); }

}  // namespace korvane
