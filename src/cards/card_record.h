// The card record: one row of `cards`, its row and JSON forms, the smaller
// descriptive record a proposal event carries, and the practice-card rule.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "store/sqlite.h"

namespace korvane {

// A practice card, whatever its status. The store's attributed action-log
// list puts this text unchanged into its own statement.
inline constexpr const char* kPracticeCardCondition =
    "source_kind = 'system' AND source_ref LIKE 'demo-invoice-%' AND hash = source_ref";
// A practice card still waiting for the operator.
inline constexpr const char* kUndecidedPracticeCondition =
    "source_kind = 'system' AND source_ref LIKE 'demo-invoice-%' AND hash = source_ref AND status IN ('pending', "
    "'snoozed')";

// The seventeen columns of `cards`, in table order.
struct CardRow {
  std::string id;
  std::string kind;
  std::optional<std::string> badge;
  std::optional<std::string> badge_tone;
  std::optional<std::string> time_label;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> body_json;
  std::optional<std::string> draft;
  std::optional<std::string> labels_json;
  std::string source_kind;
  std::string source_ref;
  std::string status;
  std::string hash;
  int64_t ts = 0;
  std::optional<std::string> archetype;
  std::optional<std::string> payload_json;
};

// The ten descriptive members of a card (everything but id, title,
// source_kind, source_ref, status, hash and ts).
struct CardRowJson {
  std::string kind;
  std::optional<std::string> badge;
  std::optional<std::string> badge_tone;
  std::optional<std::string> time_label;
  std::optional<std::string> subtitle;
  std::optional<std::string> body_json;
  std::optional<std::string> draft;
  std::optional<std::string> labels_json;
  std::optional<std::string> archetype;
  std::optional<std::string> payload_json;
};

// The select list that card_row_from_stmt reads, in table order.
inline constexpr const char* kCardColumns =
    "id, kind, badge, badge_tone, time_label, title, subtitle, body_json, draft, labels_json, source_kind, "
    "source_ref, status, hash, ts, archetype, payload_json";

// Reads the current result row (the seventeen columns by position). A column
// of another storage type, or text that is not UTF-8, is a db error.
Result<CardRow> card_row_from_stmt(const Stmt& st);

// JSON: an object with the seventeen members in table order, null for absent.
void to_json(Json& j, const CardRow& c);
// Reads a card from an object (snake_case names, others ignored) or from an
// array of exactly seventeen values in field order. err gets the reason.
bool read_record(const Json& v, CardRow& out, std::string& err);

// Reads the descriptive record from JSON text: one object (or a ten-value
// array); kind required; a repeated member refused.
std::expected<CardRowJson, std::string> card_row_json_parse(std::string_view text);
// The descriptive part of a card as compact JSON: all ten keys, ascending by
// name, null for an absent value.
std::string card_row_json_text(const CardRow& c);

}  // namespace korvane
