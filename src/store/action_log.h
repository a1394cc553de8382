// The operator-visible action log: the entry record and its JSON reader, the
// append with its repeat collapse, the "ledger-appended" event and the two
// list queries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace korvane {

struct ActionLogEntry {
  std::optional<std::string> watcher_id;
  std::optional<std::string> classification;
  std::optional<std::string> action_text;
  std::optional<int64_t> took_ms;
  std::optional<std::string> card_id;
  int64_t ts = 0;
};

// Reads an entry from JSON: an object by member name (unknown members
// skipped, null reads as absent, ts required) or an array of exactly six
// values in field order. On failure err holds the reader's text.
bool read_record(const Json& v, ActionLogEntry& out, std::string& err);

// {watcher_id, classification, card_id, ts} of the entry.
Json ledger_appended_payload(const ActionLogEntry& e);
// Emits "ledger-appended" for the entry once the application handle is set;
// before that, and on any emit failure, nothing happens. Call it after the
// store lock is released.
void ledger_emit_appended(const ActionLogEntry& e);

// Appends (or collapses into the watcher's newest row) on a connection the
// caller already holds locked, inside the caller's transaction if it has one.
// Returns the entry when a new row was written (emit it with
// ledger_emit_appended after unlocking), nothing when it collapsed.
Result<std::optional<ActionLogEntry>> db_append_action_log_locked(Sqlite& db, const ActionLogEntry& e);
// A plain insert that never collapses, on a locked connection.
Status db_insert_action_log_locked(Sqlite& db, const ActionLogEntry& e);

// The locked append through the store state; emits after the lock is released.
Status db_append_action_log(DbState& s, const ActionLogEntry& e);

struct ActionLogRow {
  int64_t id = 0;
  std::optional<std::string> watcher_id;
  std::optional<std::string> classification;
  std::optional<std::string> action_text;
  std::optional<int64_t> took_ms;
  std::optional<std::string> card_id;
  int64_t ts = 0;
  int64_t repeat_count = 1;
};
void to_json(Json& j, const ActionLogRow& r);

struct ActionLogAttributedRow {
  int64_t id = 0;
  std::optional<std::string> watcher_id;
  std::optional<std::string> classification;
  std::optional<std::string> card_id;
  int64_t ts = 0;
  std::optional<std::string> card_source_kind;
  std::optional<std::string> card_source_ref;
  std::optional<int64_t> took_ms;
  int64_t repeat_count = 1;
  bool card_practice = false;
};
void to_json(Json& j, const ActionLogAttributedRow& r);

// Newest ts first; an absent limit is 200, a negative one means every row.
Result<std::vector<ActionLogRow>> db_list_action_log(DbState& s, std::optional<int64_t> limit);
// Rows at or after since_ms with ids above after_id, in id order, at most
// limit (2000 when absent), with what is known of each row's card.
Result<std::vector<ActionLogAttributedRow>> db_list_action_log_attributed(DbState& s, int64_t since_ms,
                                                                          std::optional<int64_t> after_id,
                                                                          std::optional<int64_t> limit);

}  // namespace korvane
