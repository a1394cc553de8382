/*
 * Stores calculation sheets in the calc table and converts them to and from JSON. A sheet enters
 * through read_record, is inserted or updated by id, and comes back through read_calc, which the
 * single fetch and the listing share. Each database function prepares and runs its one statement
 * inside with_db and returns a prepare error before binding anything.
 */
#include "records/calc_sheets.h"

#include <algorithm>

#include "kernel/record_reader.h"
#include "store/row_reader.h"

namespace korvane {

bool read_record(const Json& v, CalcRow& out, std::string& err) {
  RecordReader r(v, "struct CalcRow", err, kNamedRefusals);
  r.text("id", out.id);
  r.text("name", out.name);
  r.text("body", out.body, TextKind::Long);
  r.opt_text("folder", out.folder);
  r.opt_text("tags", out.tags);
  r.flag("pinned", out.pinned);
  r.opt_text("source_template_id", out.source_template_id);
  r.i64("created_ms", out.created_ms);
  r.i64("updated_ms", out.updated_ms);
  return r.ok();
}

void to_json(Json& j, const CalcRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["body"] = r.body;
  j["folder"] = json_or_null(r.folder);
  j["tags"] = json_or_null(r.tags);
  j["pinned"] = r.pinned;
  j["source_template_id"] = json_or_null(r.source_template_id);
  j["created_ms"] = r.created_ms;
  j["updated_ms"] = r.updated_ms;
}

namespace {
// Positions 0 to 8 must stay in step with read_calc; a column added in the middle shifts every
// later index there.
constexpr const char* kSelect =
    "SELECT id, name, body, folder, tags, pinned, source_template_id, created_ms, updated_ms FROM calc ";

CalcRow read_calc(RowReader& r) {
  CalcRow c;
  c.id = r.text(0);
  c.name = r.text(1);
  c.body = r.text(2);
  c.folder = r.opt_text(3);
  c.tags = r.opt_text(4);
  c.pinned = r.flag(5);
  c.source_template_id = r.opt_text(6);
  c.created_ms = r.i64(7);
  c.updated_ms = r.i64(8);
  return c;
}
}  // namespace

// On a known id everything but created_ms is replaced. A sheet first saved with both times at 100
// and saved again with both at 500 ends up with created_ms 100 and updated_ms 500.
Status db_save_calc(DbState& s, const CalcRow& c) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare(
        "INSERT INTO calc (id, name, body, folder, tags, pinned, source_template_id, created_ms, updated_ms) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET name=excluded.name, body=excluded.body, "
        "folder=excluded.folder, tags=excluded.tags, pinned=excluded.pinned, "
        "source_template_id=excluded.source_template_id, updated_ms=excluded.updated_ms");
    if (!st) return fail(st.error());
    st->bind_all(c.id, c.name, c.body, c.folder, c.tags, c.pinned, c.source_template_id, c.created_ms, c.updated_ms);
    return st->run();
  });
}

// The optional inside the Result keeps a sheet that does not exist apart from a failed query.
Result<std::optional<CalcRow>> db_get_calc(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) -> Result<std::optional<CalcRow>> {
    auto st = db.prepare(std::string(kSelect) + "WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    return collect_first<CalcRow>(*st, read_calc);
  });
}

Result<std::vector<CalcRow>> db_list_calc(DbState& s, int64_t limit) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<CalcRow>> {
    // The id breaks ties between equal updated_ms values, so the order, and the cut made by LIMIT,
    // stay the same from call to call.
    auto st = db.prepare(std::string(kSelect) + "ORDER BY updated_ms DESC, id ASC LIMIT ?1");
    if (!st) return fail(st.error());
    // SQLite takes a negative LIMIT as no limit at all. Raising it to 0 makes a limit of -1 return
    // no rows instead of the whole table.
    st->bind_all(std::max<int64_t>(limit, 0));
    return collect_rows<CalcRow>(*st, read_calc);
  });
}

Status db_delete_calc(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM calc WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    return st->run();
  });
}

}  // namespace korvane
