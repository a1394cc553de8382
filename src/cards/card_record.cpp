/*
 * Converts cards between database rows, JSON records and the descriptive text that goes into a
 * proposal. Two field tables drive all of it: each entry ties a member name to a pointer into the
 * struct, and the readers and writers loop over the table instead of naming members. A change to a
 * record therefore has to be made in the struct, its table and, for the row, the select list
 * together.
 */
#include "cards/card_record.h"

#include <array>
#include <map>

#include "common/utf8.h"
#include "kernel/command.h"
#include "kernel/record_reader.h"
#include "store/row_reader.h"

namespace korvane {

namespace {

// One member of a record: exactly one of the three pointers is set.
template <class R>
struct Field {
  const char* name;
  std::string R::*req = nullptr;                 // required text
  std::optional<std::string> R::*opt = nullptr;  // optional text
  int64_t R::*num = nullptr;                     // required signed 64-bit integer
  // Used only when reading JSON; the row reader and the writers ignore it.
  TextKind kind = TextKind::Line;
};

// The order is a contract: an entry's index is both its column number in kCardColumns and its
// place in the array form. "ts", for example, must stay at index 14.
constexpr std::array<Field<CardRow>, 17> kCardRowFields{{
    {"id", &CardRow::id},
    {"kind", &CardRow::kind},
    {"badge", nullptr, &CardRow::badge},
    {"badge_tone", nullptr, &CardRow::badge_tone},
    {"time_label", nullptr, &CardRow::time_label},
    {"title", &CardRow::title},
    {"subtitle", nullptr, &CardRow::subtitle},
    {"body_json", nullptr, &CardRow::body_json, nullptr, TextKind::Long},
    {"draft", nullptr, &CardRow::draft, nullptr, TextKind::Long},
    {"labels_json", nullptr, &CardRow::labels_json, nullptr, TextKind::Long},
    {"source_kind", &CardRow::source_kind},
    {"source_ref", &CardRow::source_ref, nullptr, nullptr, TextKind::Identifier},
    {"status", &CardRow::status},
    {"hash", &CardRow::hash, nullptr, nullptr, TextKind::Identifier},
    {"ts", nullptr, nullptr, &CardRow::ts},
    {"archetype", nullptr, &CardRow::archetype},
    {"payload_json", nullptr, &CardRow::payload_json, nullptr, TextKind::Long},
}};

// Each name here must also be in kCardRowFields, because card_row_json_text looks it up there and
// a missing key would throw.
constexpr std::array<Field<CardRowJson>, 10> kCardRowJsonFields{{
    {"kind", &CardRowJson::kind},
    {"badge", nullptr, &CardRowJson::badge},
    {"badge_tone", nullptr, &CardRowJson::badge_tone},
    {"time_label", nullptr, &CardRowJson::time_label},
    {"subtitle", nullptr, &CardRowJson::subtitle},
    {"body_json", nullptr, &CardRowJson::body_json, nullptr, TextKind::Long},
    {"draft", nullptr, &CardRowJson::draft, nullptr, TextKind::Long},
    {"labels_json", nullptr, &CardRowJson::labels_json, nullptr, TextKind::Long},
    {"archetype", nullptr, &CardRowJson::archetype},
    {"payload_json", nullptr, &CardRowJson::payload_json, nullptr, TextKind::Long},
}};

// Reads a record from an object (by exact member name, other names ignored,
// a repeated name refused) or from an array of exactly N values in field order.
template <class R, size_t N>
bool read_struct(const Json& v, R& out, std::string& err, const std::array<Field<R>, N>& fields, const char* type) {
  // Resets the target, so no value from an earlier read survives.
  out = R{};
  RecordReader r(v, type, err, RecordStyle{.positional = N});
  for (const auto& f : fields) {
    if (f.num) {
      r.i64(f.name, out.*f.num);
    } else if (f.req) {
      r.text(f.name, out.*f.req, f.kind);
    } else {
      r.opt_text(f.name, out.*f.opt, f.kind);
    }
  }
  return r.ok();
}

}  // namespace

Result<CardRow> card_row_from_stmt(const Stmt& st) {
  CardRow c;
  RowReader r(st);
  for (size_t i = 0; i < kCardRowFields.size(); ++i) {
    const auto& f = kCardRowFields[i];
    const int col = static_cast<int>(i);
    const std::string* text = nullptr;
    if (f.num) {
      c.*f.num = r.i64(col);
    } else if (f.req) {
      // Keeps a pointer to the text just stored in the record, so that one UTF-8 check below
      // serves required and optional columns. An absent optional leaves it null and skips the
      // check.
      text = &(c.*f.req = r.text(col));
    } else if ((c.*f.opt = r.opt_text(col))) {
      text = &*(c.*f.opt);
    }
    // Asked after each column, so the first bad column ends the read and a wrong storage type is
    // reported before the encoding is looked at.
    if (auto ok = r.status(); !ok) return fail(ok.error());
    if (text && !utf8_valid(*text)) {
      return fail(AppError::db("sqlite: Invalid UTF-8 text at index: " + std::to_string(i) + ", name: " + f.name));
    }
  }
  return c;
}

void to_json(Json& j, const CardRow& c) {
  j = Json::object();
  for (const auto& f : kCardRowFields) {
    if (f.num) {
      j[f.name] = c.*f.num;
    } else if (f.req) {
      j[f.name] = c.*f.req;
    } else {
      j[f.name] = json_or_null(c.*f.opt);
    }
  }
}

bool read_record(const Json& v, CardRow& out, std::string& err) {
  return read_struct(v, out, err, kCardRowFields, "struct CardRow");
}

std::expected<CardRowJson, std::string> card_row_json_parse(std::string_view text) {
  std::string err;
  auto j = json_parse(text, &err);
  if (!j) return std::unexpected(err);
  CardRowJson out;
  if (!read_struct(*j, out, err, kCardRowJsonFields, "struct CardRowJson")) return std::unexpected(err);
  return out;
}

std::string card_row_json_text(const CardRow& c) {
  // The members card_row_json_parse reads back, keys in ascending order of name.
  Json all;
  to_json(all, c);
  // The map does the sorting: "archetype" comes out first and "time_label" last, whatever the
  // order of the field table. Equal cards thus give equal text.
  std::map<std::string, Json> sorted;
  for (const auto& f : kCardRowJsonFields) sorted[f.name] = all.at(f.name);
  Json j = Json::object();
  for (auto& [name, value] : sorted) j[name] = std::move(value);
  return json_dump(j);
}

}  // namespace korvane
