/*
 * Moves shifts between JSON, the shifts table and ShiftRow. A record goes through read_record
 * before db_save_shift stores it, and db_list_shifts rebuilds rows that to_json can write out.
 * Each database function does its work inside with_db, and a failed prepare returns before
 * anything is bound. The range functions share the same date test, so publishing a range stamps
 * the shifts that listing it returns.
 */
#include "records/shifts.h"

#include "kernel/record_reader.h"
#include "store/row_reader.h"

namespace korvane {

// Use out only after true: fields are read straight into it, so a refusal can leave it partly
// filled. An absent break_min becomes 0, but a null one is refused.
bool read_record(const Json& v, ShiftRow& out, std::string& err) {
  RecordReader r(v, "struct ShiftRow", err, kNamedRefusals);
  r.text("id", out.id);
  r.text("staff_id", out.staff_id);
  r.text("date", out.date);
  r.i64("start_min", out.start_min);
  r.i64("dur", out.dur);
  r.i64_or("break_min", out.break_min, 0);
  r.opt_text("note", out.note, TextKind::Long);
  r.opt_i64("published_at", out.published_at);
  r.i64("created_ms", out.created_ms);
  return r.ok();
}

void to_json(Json& j, const ShiftRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["staff_id"] = r.staff_id;
  j["date"] = r.date;
  j["start_min"] = r.start_min;
  j["dur"] = r.dur;
  j["break_min"] = r.break_min;
  j["note"] = json_or_null(r.note);
  j["published_at"] = json_or_null(r.published_at);
  j["created_ms"] = r.created_ms;
}

// An update leaves created_ms as first stored, whatever the row carries. published_at is
// overwritten, so saving a published shift without it unpublishes the shift.
Status db_save_shift(DbState& s, const ShiftRow& r) {
  return with_db(s, [&](Sqlite& db) -> Status {
    // The conflict clause covers the id only: another shift of the same
    // person and day breaks the unique index and the save fails whole.
    auto st = db.prepare(
        "INSERT INTO shifts (id, staff_id, date, start_min, dur, break_min, note, published_at, created_ms) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET staff_id=excluded.staff_id, "
        "date=excluded.date, start_min=excluded.start_min, dur=excluded.dur, break_min=excluded.break_min, "
        "note=excluded.note, published_at=excluded.published_at");
    if (!st) return fail(st.error());
    st->bind_all(r.id, r.staff_id, r.date, r.start_min, r.dur, r.break_min, r.note, r.published_at, r.created_ms);
    return st->run();
  });
}

// Dates compare as text, so both bounds must be written like the stored ones. From 2024-03-04 to
// 2024-03-11 covers the 4th through the 10th; equal bounds give an empty list.
Result<std::vector<ShiftRow>> db_list_shifts(DbState& s, const std::string& from_date, const std::string& to_date) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<ShiftRow>> {
    auto st = db.prepare(
        "SELECT id, staff_id, date, start_min, dur, break_min, note, published_at, created_ms FROM shifts WHERE date "
        ">= ?1 AND date < ?2 ORDER BY date ASC, start_min ASC");
    if (!st) return fail(st.error());
    st->bind_all(from_date, to_date);
    return collect_rows<ShiftRow>(*st, [](RowReader& r) {
      ShiftRow row;
      row.id = r.text(0);
      row.staff_id = r.text(1);
      row.date = r.text(2);
      row.start_min = r.i64(3);
      row.dur = r.i64(4);
      row.break_min = r.i64(5);
      row.note = r.opt_text(6);
      row.published_at = r.opt_i64(7);
      row.created_ms = r.i64(8);
      return row;
    });
  });
}

Status db_delete_shift(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM shifts WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    return st->run();
  });
}

// Shifts already published in the range get the new time too.
Status db_mark_shifts_published(DbState& s, const std::string& from_date, const std::string& to_date, int64_t at_ms) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("UPDATE shifts SET published_at = ?3 WHERE date >= ?1 AND date < ?2");
    if (!st) return fail(st.error());
    st->bind_all(from_date, to_date, at_ms);
    return st->run();
  });
}

}  // namespace korvane
