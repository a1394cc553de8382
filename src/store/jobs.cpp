/*
 * Stores JobRow records in the jobs table and converts them to and from JSON. Database calls run
 * under with_db's lock and pass SQL failures back as errors. A row's key names it for replacing
 * and deleting, while created_ms sets its place in the list and its age for pruning.
 */
#include "store/jobs.h"

#include "store/record_read.h"

namespace korvane {

bool read_record(const Json& v, JobRow& out, std::string& err) {
  return StoreRecordReader(v, "struct JobRow", err)
      .text("key", out.key)
      .text("kind", out.kind)
      .text("payload_json", out.payload_json, TextKind::Long)
      .i64("created_ms", out.created_ms)
      .ok();
}

void to_json(Json& j, const JobRow& r) {
  j = Json::object();
  j["key"] = r.key;
  j["kind"] = r.kind;
  j["payload_json"] = r.payload_json;
  j["created_ms"] = r.created_ms;
}

Status db_save_job(DbState& s, const JobRow& row) {
  return with_db(s, [&](Sqlite& db) -> Status {
    // A second save under the same key also takes the new created_ms, so a job first saved at 100
    // and saved again at 300 now lists after one from 200.
    auto st = db.prepare("INSERT OR REPLACE INTO jobs (key, kind, payload_json, created_ms) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail(st.error());
    return st->bind_all(row.key, row.kind, row.payload_json, row.created_ms).run();
  });
}

Result<std::vector<JobRow>> db_list_jobs(DbState& s) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<JobRow>> {
    auto st = db.prepare("SELECT key, kind, payload_json, created_ms FROM jobs ORDER BY created_ms ASC");
    if (!st) return fail(st.error());
    return step_rows<JobRow>(*st, [](const Stmt& r) { return JobRow{r.text(0), r.text(1), r.text(2), r.i64(3)}; });
  });
}

Status db_delete_job(DbState& s, const std::string& key) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("DELETE FROM jobs WHERE key = ?1");
    if (!st) return fail(st.error());
    return st->bind_all(key).run();
  });
}

Result<int64_t> db_prune_jobs(DbState& s, int64_t before_ms) {
  return with_db(s, [&](Sqlite& db) -> Result<int64_t> {
    // A row created exactly at before_ms stays.
    auto st = db.prepare("DELETE FROM jobs WHERE created_ms < ?1");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(before_ms).run(); !r) return fail(r.error());
    return static_cast<int64_t>(sqlite3_changes64(db.raw()));
  });
}

}  // namespace korvane
