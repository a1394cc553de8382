/*
 * Reads, checks, stores, lists and deletes form targets. read_record settles only the JSON shape
 * of a row; the rules on its content are in form_target_check, which db_save_form_target runs
 * before it prepares any SQL. The same check filters rows in the settings migration, so a rule
 * changed here also changes what that migration drops.
 */
#include "records/form_targets.h"

#include "common/utf8.h"
#include "kernel/record_reader.h"
#include "store/row_reader.h"

namespace korvane {

bool read_record(const Json& v, FormTargetRow& out, std::string& err) {
  RecordReader r(v, "struct FormTargetRow", err, kNamedRefusals);
  r.text("id", out.id);
  r.text("name", out.name);
  r.text("app_name", out.app_name);
  r.text("window_title", out.window_title);
  r.text("fields_json", out.fields_json, TextKind::Long);
  r.i64("created_ms", out.created_ms);
  r.flag("auto_fire", out.auto_fire);
  r.i64("fit_threshold", out.fit_threshold);
  return r.ok();
}

// fields_json goes out as a string holding JSON text, not as a nested array, which matches how
// read_record takes it in.
void to_json(Json& j, const FormTargetRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["app_name"] = r.app_name;
  j["window_title"] = r.window_title;
  j["fields_json"] = r.fields_json;
  j["created_ms"] = r.created_ms;
  j["auto_fire"] = r.auto_fire;
  j["fit_threshold"] = r.fit_threshold;
}

namespace {
bool blank(const std::string& s) { return trim_unicode_space(s).empty(); }
}  // namespace

// The order of the tests decides which reason is reported when several apply. The migration relies
// on the created_ms test too, because an unusable legacy time arrives here as 0.
std::optional<std::string> form_target_check(const FormTargetRow& row) {
  if (blank(row.id) || blank(row.name)) return std::string("empty id or name");
  if (blank(row.app_name) || blank(row.window_title)) {
    return std::string("a target needs BOTH window-identity halves (app name + title)");
  }
  if (row.fit_threshold < 0) return std::string("negative fit threshold");
  if (row.created_ms <= 0) return std::string("missing created_ms");
  // Strict: anything but white space after the array fails the parse.
  Json labels = Json::parse(row.fields_json, nullptr, false);
  bool strings = labels.is_array();
  if (strings)
    for (const auto& l : labels) strings = strings && l.is_string();
  if (!strings) return std::string("fields_json is not a JSON string array");
  bool any_blank = false;
  // get_ref throws on a value that is not a string, so this loop must stay behind the string test
  // above.
  for (const auto& l : labels) any_blank = any_blank || blank(l.get_ref<const std::string&>());
  // An empty array and one blank label are both refused: ["Name", " "] fails although its first
  // label is usable.
  if (labels.empty() || any_blank) return std::string("a target needs at least one non-empty writable label");
  return std::nullopt;
}

Status db_save_form_target(DbState& s, const FormTargetRow& row) {
  return with_db(s, [&](Sqlite& db) -> Status {
    if (auto why = form_target_check(row)) {
      return fail(AppError::db("form-target save refused: " + *why + " (nothing was saved)"));
    }
    // OR REPLACE swaps out the whole conflicting row, so each column is listed and bound; one left
    // out would fall back to its default.
    auto st = db.prepare(
        "INSERT OR REPLACE INTO form_targets (id, name, app_name, window_title, fields_json, created_ms, auto_fire, "
        "fit_threshold) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st) return fail(st.error());
    st->bind_all(row.id, row.name, row.app_name, row.window_title, row.fields_json, row.created_ms, row.auto_fire,
                 row.fit_threshold);
    return st->run();
  });
}

Result<std::vector<FormTargetRow>> db_list_form_targets(DbState& s) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<FormTargetRow>> {
    auto st = db.prepare(
        "SELECT id, name, app_name, window_title, fields_json, created_ms, auto_fire, fit_threshold FROM form_targets "
        "ORDER BY created_ms ASC, id ASC");
    if (!st) return fail(st.error());
    // Indexes follow the column order of the SELECT above, so the two must change together.
    return collect_rows<FormTargetRow>(*st, [](RowReader& r) {
      FormTargetRow t;
      t.id = r.text(0);
      t.name = r.text(1);
      t.app_name = r.text(2);
      t.window_title = r.text(3);
      t.fields_json = r.text(4);
      t.created_ms = r.i64(5);
      t.auto_fire = r.flag(6);
      t.fit_threshold = r.i64(7);
      return t;
    });
  });
}

// Deleting an id that does not exist succeeds, since the number of changed rows is not looked at.
Status db_delete_form_target(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM form_targets WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id);
    return st->run();
  });
}

}  // namespace korvane
