/*
 * Keeps calculation templates in the calc_templates table, with the same path as any stored record
 * here: JSON into a row, an upsert by id, and rows back out to JSON. The body and params are held
 * as opaque text and are not parsed or checked against each other. Fetching and listing build on
 * one column list and one reader, so those two must change together.
 */
#include "records/calc_templates.h"

#include <algorithm>

#include "kernel/record_reader.h"
#include "store/row_reader.h"

namespace korvane {

bool read_record(const Json& v, CalcTemplateRow& out, std::string& err) {
  RecordReader r(v, "struct CalcTemplateRow", err, kNamedRefusals);
  r.text("id", out.id);
  r.text("name", out.name);
  r.text("body", out.body, TextKind::Long);
  // Params travel as one string in both directions; to_json hands the same text back without
  // expanding it into JSON.
  r.text("params", out.params, TextKind::Long);
  r.opt_text("category", out.category);
  r.opt_text("icon", out.icon);
  r.text("origin", out.origin);
  r.i64("created_ms", out.created_ms);
  r.i64("updated_ms", out.updated_ms);
  return r.ok();
}

void to_json(Json& j, const CalcTemplateRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["body"] = r.body;
  j["params"] = r.params;
  j["category"] = json_or_null(r.category);
  j["icon"] = json_or_null(r.icon);
  j["origin"] = r.origin;
  j["created_ms"] = r.created_ms;
  j["updated_ms"] = r.updated_ms;
}

namespace {
constexpr const char* kSelect =
    "SELECT id, name, body, params, category, icon, origin, created_ms, updated_ms FROM calc_templates ";

// Get and list share this reader.
CalcTemplateRow read_template(RowReader& r) {
  // The indexes follow the column order in kSelect. Category and icon may be NULL and so use
  // opt_text; the other texts are read as required.
  CalcTemplateRow t;
  t.id = r.text(0);
  t.name = r.text(1);
  t.body = r.text(2);
  t.params = r.text(3);
  t.category = r.opt_text(4);
  t.icon = r.opt_text(5);
  t.origin = r.text(6);
  t.created_ms = r.i64(7);
  t.updated_ms = r.i64(8);
  return t;
}
}  // namespace

// The conflict branch leaves created_ms out, so a second save keeps the first creation time
// whatever the new row carries, while updated_ms follows the caller's value.
Status db_save_calc_template(DbState& s, const CalcTemplateRow& t) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare(
        "INSERT INTO calc_templates (id, name, body, params, category, icon, origin, created_ms, updated_ms) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET name=excluded.name, body=excluded.body, "
        "params=excluded.params, category=excluded.category, icon=excluded.icon, origin=excluded.origin, "
        "updated_ms=excluded.updated_ms");
    if (!st) return fail(st.error());
    // Values bind by position to ?1 through ?9, so this order must match the VALUES list, not
    // merely the struct.
    st->bind_all(t.id, t.name, t.body, t.params, t.category, t.icon, t.origin, t.created_ms, t.updated_ms);
    return st->run();
  });
}

Result<std::optional<CalcTemplateRow>> db_get_calc_template(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) -> Result<std::optional<CalcTemplateRow>> {
    auto st = db.prepare(std::string(kSelect) + "WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    return collect_first<CalcTemplateRow>(*st, read_template);
  });
}

Result<std::vector<CalcTemplateRow>> db_list_calc_templates(DbState& s, int64_t limit) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<CalcTemplateRow>> {
    auto st = db.prepare(std::string(kSelect) + "ORDER BY updated_ms DESC, id ASC LIMIT ?1");
    if (!st) return fail(st.error());
    // A negative limit would mean unlimited to SQLite; here -5 becomes 0 and yields an empty list,
    // while 20 passes through unchanged.
    st->bind_all(std::max<int64_t>(limit, 0));
    return collect_rows<CalcTemplateRow>(*st, read_template);
  });
}

// Deletes by exact id. An id with no row removes nothing, which SQLite does not count as an error.
Status db_delete_calc_template(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM calc_templates WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    return st->run();
  });
}

}  // namespace korvane
