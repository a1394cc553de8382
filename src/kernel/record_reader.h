// The one strict reader for JSON records handed to commands (card rows, held
// sends, conversations, quotes, action-log entries, job rows, business records):
// fields by name, unknown keys ignored, strict types (whole numbers only for
// integers), optional fields absent or null, repeated keys refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "kernel/text_limits.h"

namespace korvane {

// How a record's refusals are worded and which inputs it takes. The readers
// grew up with different wordings that callers and the page already rely on,
// so each caller keeps its own.
struct RecordStyle {
  enum class Repeats {
    Refused,         // any repeated key refuses the record before a field is read
    RefusedIfRead,   // refused when a field being read is the repeated one
    LastWins,        // accepted (older store records)
  };
  Repeats repeats = Repeats::Refused;
  // Refusals name the record and field: "missing field `k` of struct T",
  // "… for field `k` of struct T", "duplicate field `k` in struct T", and a
  // nullable text of the wrong type expects "a string or null".
  bool name_record = false;
  // Non-zero: an array of exactly this many values is also read, in the
  // order the fields are read.
  size_t positional = 0;
};

// Business records name the record and the field in every refusal.
inline constexpr RecordStyle kNamedRefusals{.name_record = true};
// Held sends, conversations, messages and quotes refuse a repeated key only
// when it is one of their fields.
inline constexpr RecordStyle kRepeatsOfFieldsRefused{.repeats = RecordStyle::Repeats::RefusedIfRead};

// Reads fields one by one; the first refusal is kept in err and every later
// read is skipped, so a reader is checked once with ok() at the end.
class RecordReader {
 public:
  // `type` names the record, as in "struct QuoteRow".
  RecordReader(const Json& v, const char* type, std::string& err, RecordStyle style = {});
  bool ok() const { return ok_; }

  // Required fields: absent or null refused. A text is a line unless its
  // kind says otherwise (see TextKind).
  RecordReader& text(const char* key, std::string& out, TextKind kind = TextKind::Line);
  RecordReader& i64(const char* key, int64_t& out);
  RecordReader& u32(const char* key, uint32_t& out);
  RecordReader& f32(const char* key, float& out);
  RecordReader& flag(const char* key, bool& out);
  // Nullable fields: absent or null read as none.
  RecordReader& opt_text(const char* key, std::optional<std::string>& out, TextKind kind = TextKind::Line);
  RecordReader& opt_i64(const char* key, std::optional<int64_t>& out);
  RecordReader& opt_u32(const char* key, std::optional<uint32_t>& out);
  RecordReader& opt_f32(const char* key, std::optional<float>& out);
  RecordReader& opt_flag(const char* key, std::optional<bool>& out);
  // Fields with a default when absent; null is refused.
  RecordReader& i64_or(const char* key, int64_t& out, int64_t dflt);
  RecordReader& flag_or(const char* key, bool& out, bool dflt);

 private:
  enum class Need { Required, Nullable, Defaulted };
  // The field's value, or nothing (absent, or the reader has failed).
  const Json* field(const char* key, Need need);
  void fail(std::string e);
  void refuse(const char* key, const std::string& why);
  template <class T>
  RecordReader& required(const char* key, T& out, TextKind kind = TextKind::Line);
  template <class T>
  RecordReader& nullable(const char* key, std::optional<T>& out, TextKind kind = TextKind::Line);
  template <class T>
  RecordReader& defaulted(const char* key, T& out, T dflt);

  const Json& v_;
  const char* type_;
  std::string& err_;
  RecordStyle style_;
  bool positional_ = false;
  size_t next_ = 0;
  bool ok_ = true;
};

}  // namespace korvane
