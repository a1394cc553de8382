// Held sends: the durable row of an approved mail or web chat send that waits
// out its hold window, and the rules that keep that row trustworthy.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct PendingSendRow {
  std::string id;
  std::string label;
  std::string kind;  // the lane: "mail-send" or "web-send"
  std::string payload_json;
  int64_t created_ms = 0;
  int64_t arm_at = 0;
  std::optional<int64_t> flushed_at;
};

bool read_record(const Json& v, PendingSendRow& out, std::string& err);
void to_json(Json& j, const PendingSendRow& r);

// The shortest hold a new row may arrive with; the operator's cancel window.
inline constexpr int64_t kMinHoldMs = 1500;

// Creates the row, or re-saves an existing one: the arm time only moves
// later, label/kind/created_ms stay, and the payload changes only by being
// wrapped in an exec-start marker around the stored text. now_ms is the
// store's clock (tests pass their own).
Status db_save_pending_send(DbState& db, const PendingSendRow& row, int64_t now_ms);
Status db_save_pending_send(DbState& db, const PendingSendRow& row);
// The newest 500 rows, newest first.
Result<std::vector<PendingSendRow>> db_list_pending_sends(DbState& db);
Status db_delete_pending_send(DbState& db, const std::string& id);
// Deletes rows created before stale_before_ms, then all but the newest
// keep_max (negative: no count limit); the sum of both deletes.
Result<int64_t> db_prune_pending_sends(DbState& db, int64_t keep_max, int64_t stale_before_ms);

// For the mail and web chat send paths at fire time: the row as stored, or
// nothing when no row has that id.
Result<std::optional<PendingSendRow>> db_get_pending_send(DbState& db, const std::string& id);

// The effective payload of a row: the parsed text, or the parsed inner text
// of an exec-start marker; nothing when either does not parse.
std::optional<Json> pending_send_unwrap_payload(std::string_view payload_json);

// The stored-payload text an exec-start marker wraps, when text is one
// (an object with a numeric "execStartedAt" and a string "payloadJson").
std::optional<std::string> exec_start_marker_inner(std::string_view payload_json);

}  // namespace korvane
