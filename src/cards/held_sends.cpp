/*
 * Keeps sends that wait out a hold window in the pending_sends table. A save looks the id up and
 * then takes one of two paths, an insert for a new id or a restricted update for a known one, with
 * lookup and write inside one with_db call. The stored payload text is the fixed point: a later
 * save may wrap it in an exec-start marker, and pending_send_unwrap_payload takes that marker off
 * again.
 */
#include "cards/held_sends.h"

#include "kernel/helpers.h"
#include "kernel/record_reader.h"

namespace korvane {

namespace {

constexpr const char* kSelectColumns =
    "SELECT id, label, kind, payload_json, created_ms, arm_at, flushed_at FROM pending_sends";

const char* kPreFlushed =
    "pending-send save refused: a NEW hold cannot arrive pre-flushed. The flush marker is set by re-saving an "
    "EXISTING row (nothing was saved)";
const char* kWrongMarker =
    "pending-send save refused: the exec-start marker must wrap the STORED payload. A marker carrying a different "
    "payload would swap the held send behind the crash fence (nothing was saved)";

std::string hold_too_short_text() {
  return "pending-send save refused: the hold window is too short (arm_at must be at least " +
         std::to_string(kMinHoldMs) + "ms from now, the cancel window is load-bearing; nothing was saved)";
}

// Reads by position, so the indexes 0 to 6 must follow the column order in kSelectColumns; a
// reordered column list would fill the wrong fields.
PendingSendRow row_from(const Stmt& st) {
  return PendingSendRow{st.text(0), st.text(1), st.text(2), st.text(3), st.i64(4), st.i64(5), st.opt_i64(6)};
}

// One JSON value, white space around it allowed, nothing else: no repair of
// the text, so what is compared is exactly what was stored.
std::optional<Json> parse_strict(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Further keys in the object are tolerated. An object that has just one of the two keys, or one
// with the wrong type, counts as an ordinary payload.
std::optional<std::string> marker_inner(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto at = v.find("execStartedAt");
  auto inner = v.find("payloadJson");
  if (at == v.end() || !at->is_number() || inner == v.end() || !inner->is_string()) return std::nullopt;
  return inner->get<std::string>();
}

// The new row takes created_ms from now_ms, not from the caller's row, so list order and pruning
// follow the store's clock.
Status save_new(Sqlite& db, const PendingSendRow& row, int64_t now_ms) {
  if (row.flushed_at) return fail(AppError::db(kPreFlushed));
  // With now_ms 10000, an arm_at of 11499 is refused and 11500 is accepted.
  if (row.arm_at < now_ms + kMinHoldMs) return fail(AppError::db(hold_too_short_text()));
  auto st = db.prepare(
      "INSERT OR REPLACE INTO pending_sends (id, label, kind, payload_json, created_ms, arm_at, flushed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return fail(st.error());
  st->bind_all(row.id, row.label, row.kind, row.payload_json, now_ms, row.arm_at, nullptr);
  return st->run();
}

// flushed_at is written just as the caller passes it, so a re-save that should keep the flush
// marker has to carry it.
Status resave(Sqlite& db, const PendingSendRow& row, int64_t now_ms, int64_t stored_arm,
              const std::string& stored_payload) {
  // The payload may only become a marker around the stored text; any other
  // new text is ignored so the send behind the hold cannot be swapped.
  const std::string* payload = &stored_payload;
  // Once a marker is stored, it is itself the stored text. Re-saving the bare original then leaves
  // the marker in place, while a second marker around the original is refused, because its inner
  // text no longer equals what is stored.
  if (row.payload_json != stored_payload) {
    if (auto v = parse_strict(row.payload_json)) {
      if (auto inner = marker_inner(*v)) {
        if (*inner != stored_payload) return fail(AppError::db(kWrongMarker));
        payload = &row.payload_json;
      }
    }
  }
  // A request that fails either test keeps the stored time without an error. With now_ms 10000 and
  // a stored 12000, 13000 is taken and 11000 is not; with a stored 9000, 10500 is later but less
  // than kMinHoldMs away, so 9000 stays.
  int64_t arm = (row.arm_at > stored_arm && row.arm_at >= now_ms + kMinHoldMs) ? row.arm_at : stored_arm;
  auto st = db.prepare("UPDATE pending_sends SET flushed_at = ?2, arm_at = ?3, payload_json = ?4 WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind_all(row.id, row.flushed_at, arm, *payload);
  return st->run();
}

}  // namespace

bool read_record(const Json& v, PendingSendRow& out, std::string& err) {
  return RecordReader(v, "struct PendingSendRow", err, kRepeatsOfFieldsRefused)
      .text("id", out.id)
      .text("label", out.label)
      .text("kind", out.kind)
      .text("payload_json", out.payload_json, TextKind::Long)
      .i64("created_ms", out.created_ms)
      .i64("arm_at", out.arm_at)
      .opt_i64("flushed_at", out.flushed_at)
      .ok();
}

void to_json(Json& j, const PendingSendRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["label"] = r.label;
  j["kind"] = r.kind;
  j["payload_json"] = r.payload_json;
  j["created_ms"] = r.created_ms;
  j["arm_at"] = r.arm_at;
  j["flushed_at"] = json_or_null(r.flushed_at);
}

Status db_save_pending_send(DbState& state, const PendingSendRow& row, int64_t now_ms) {
  return with_db(state, [&](Sqlite& db) -> Status {
    struct Stored {
      int64_t arm_at;
      std::string payload;
    };
    std::optional<Stored> stored;
    {
      // The block ends this SELECT before the write is prepared; Stored owns the text needed
      // afterwards.
      auto st = db.prepare("SELECT arm_at, payload_json FROM pending_sends WHERE id = ?1");
      if (!st) return fail(st.error());
      st->bind_all(row.id);
      auto found = st->step();
      if (!found) return fail(found.error());
      if (*found) stored = Stored{st->i64(0), st->text(1)};
    }
    if (!stored) return save_new(db, row, now_ms);
    return resave(db, row, now_ms, stored->arm_at, stored->payload);
  });
}

Status db_save_pending_send(DbState& state, const PendingSendRow& row) {
  return db_save_pending_send(state, row, now_unix_ms());
}

Result<std::vector<PendingSendRow>> db_list_pending_sends(DbState& state) {
  return with_db(state, [&](Sqlite& db) -> Result<std::vector<PendingSendRow>> {
    auto st = db.prepare(std::string(kSelectColumns) + " ORDER BY created_ms DESC LIMIT 500");
    if (!st) return fail(st.error());
    return step_rows<PendingSendRow>(*st, row_from);
  });
}

Status db_delete_pending_send(DbState& state, const std::string& id) {
  return with_db(state, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM pending_sends WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    return st->run();
  });
}

// Age goes first, so the count limit applies to what is left. With five rows, one of them stale,
// and keep_max 2, the deletes remove 1 and 2 rows and the result is 3. A keep_max of 0 empties the
// table.
Result<int64_t> db_prune_pending_sends(DbState& state, int64_t keep_max, int64_t stale_before_ms) {
  return with_db(state, [&](Sqlite& db) -> Result<int64_t> {
    int64_t deleted = 0;
    {
      auto st = db.prepare("DELETE FROM pending_sends WHERE created_ms < ?1");
      if (!st) return fail(st.error());
      st->bind_all(stale_before_ms);
      if (auto r = st->run(); !r) return fail(r.error());
      // Read before the next DELETE runs, since SQLite reports only the latest statement's count.
      deleted += db.changes();
    }
    auto st = db.prepare(
        "DELETE FROM pending_sends WHERE id NOT IN (SELECT id FROM pending_sends ORDER BY created_ms DESC LIMIT ?1)");
    if (!st) return fail(st.error());
    st->bind_all(keep_max);
    if (auto r = st->run(); !r) return fail(r.error());
    deleted += db.changes();
    return deleted;
  });
}

Result<std::optional<PendingSendRow>> db_get_pending_send(DbState& state, const std::string& id) {
  return with_db(state, [&](Sqlite& db) -> Result<std::optional<PendingSendRow>> {
    auto st = db.prepare(std::string(kSelectColumns) + " WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) return std::optional<PendingSendRow>{};
    return std::optional<PendingSendRow>(row_from(*st));
  });
}

std::optional<std::string> exec_start_marker_inner(std::string_view payload_json) {
  auto v = parse_strict(payload_json);
  if (!v) return std::nullopt;
  return marker_inner(*v);
}

// Takes off one marker layer only. A marker whose inner text does not parse gives nothing, not the
// marker itself; {"execStartedAt":5,"payloadJson":"[1]"} gives [1].
std::optional<Json> pending_send_unwrap_payload(std::string_view payload_json) {
  auto v = parse_strict(payload_json);
  if (!v) return std::nullopt;
  if (auto inner = marker_inner(*v)) return parse_strict(*inner);
  return v;
}

}  // namespace korvane
