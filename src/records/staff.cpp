/*
 * Moves staff records between JSON, the staff table and StaffRow. read_record fills a row from
 * JSON, db_save_staff inserts or updates it by id, and db_list_staff reads the whole table back in
 * display order. Optional fields stay distinct from empty text all the way: none is stored as NULL
 * and written as JSON null.
 */
#include "records/staff.h"

#include "kernel/record_reader.h"
#include "store/row_reader.h"

namespace korvane {

// Only id, display_name and created_ms are required. The fields go directly into out, so its
// contents count only when the result is true.
bool read_record(const Json& v, StaffRow& out, std::string& err) {
  RecordReader r(v, "struct StaffRow", err, kNamedRefusals);
  r.text("id", out.id);
  r.text("display_name", out.display_name);
  r.opt_text("standing_availability", out.standing_availability, TextKind::Long);
  r.opt_i64("weekly_hours_target", out.weekly_hours_target);
  r.opt_text("note", out.note, TextKind::Long);
  r.opt_text("active_from", out.active_from);
  r.opt_text("active_to", out.active_to);
  r.i64("created_ms", out.created_ms);
  return r.ok();
}

void to_json(Json& j, const StaffRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["display_name"] = r.display_name;
  j["standing_availability"] = json_or_null(r.standing_availability);
  j["weekly_hours_target"] = json_or_null(r.weekly_hours_target);
  j["note"] = json_or_null(r.note);
  j["active_from"] = json_or_null(r.active_from);
  j["active_to"] = json_or_null(r.active_to);
  j["created_ms"] = r.created_ms;
}

// The whole row is replaced, not patched: an optional field that is none clears the stored value.
// To change one field, the caller must send the others as they stand.
Status db_save_staff(DbState& s, const StaffRow& r) {
  return with_db(s, [&](Sqlite& db) -> Status {
    // created_ms stays as the first save wrote it.
    auto st = db.prepare(
        "INSERT INTO staff (id, display_name, standing_availability, weekly_hours_target, note, active_from, "
        "active_to, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
        "display_name=excluded.display_name, standing_availability=excluded.standing_availability, "
        "weekly_hours_target=excluded.weekly_hours_target, note=excluded.note, active_from=excluded.active_from, "
        "active_to=excluded.active_to");
    if (!st) return fail(st.error());
    st->bind_all(r.id, r.display_name, r.standing_availability, r.weekly_hours_target, r.note, r.active_from,
                 r.active_to, r.created_ms);
    return st->run();
  });
}

Result<std::vector<StaffRow>> db_list_staff(DbState& s) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<StaffRow>> {
    // The IS NOT NULL test yields 0 or 1, so people without an end date sort first. The date
    // itself is not compared with today: someone leaving next year is already in the second group.
    auto st = db.prepare(
        "SELECT id, display_name, standing_availability, weekly_hours_target, note, active_from, active_to, "
        "created_ms FROM staff ORDER BY (active_to IS NOT NULL) ASC, display_name ASC");
    if (!st) return fail(st.error());
    // Column numbers follow the SELECT list; a column added in its middle shifts the later ones.
    return collect_rows<StaffRow>(*st, [](RowReader& r) {
      StaffRow row;
      row.id = r.text(0);
      row.display_name = r.text(1);
      row.standing_availability = r.opt_text(2);
      row.weekly_hours_target = r.opt_i64(3);
      row.note = r.opt_text(4);
      row.active_from = r.opt_text(5);
      row.active_to = r.opt_text(6);
      row.created_ms = r.i64(7);
      return row;
    });
  });
}

}  // namespace korvane
