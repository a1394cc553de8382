/*
 * Keeps failure reports as rows of the error_reports table, with the message cut to length, and
 * lists, counts and deletes them by their ts. The database functions run one statement each inside
 * with_db, so the connection stays locked until the rows or the change count have been read, and a
 * closed store or an SQL failure comes back as an error. The boot helper goes through the same
 * insert.
 */
#include "store/error_reports.h"

#include <algorithm>

#include "common/utf8.h"
#include "kernel/helpers.h"

namespace korvane {

void to_json(Json& j, const ErrorReportRow& r) {
  j = Json::object();
  j["source"] = r.source;
  j["kind"] = r.kind;
  j["message"] = r.message;
  j["dropped_since_last"] = r.dropped_since_last;
  j["ts"] = r.ts;
}

std::string_view error_report_cut(std::string_view message) { return utf8_head(message, kErrorReportMessageMax); }

Status db_report_error(DbState& s, std::string_view source, std::string_view kind, std::string_view message,
                       int64_t dropped_since_last, int64_t ts) {
  std::string_view cut = error_report_cut(message);
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare(
        "INSERT INTO error_reports (source, kind, message, dropped_since_last, ts) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return fail(st.error());
    return st->bind_all(source, kind, cut, dropped_since_last, ts).run();
  });
}

Result<std::vector<ErrorReportRow>> db_recent_error_reports(DbState& s, int64_t limit) {
  // A limit of 0 or -5 becomes 1 and 9000 becomes 500; SQLite would read a negative LIMIT as no
  // limit at all.
  limit = std::clamp<int64_t>(limit, 1, 500);
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<ErrorReportRow>> {
    auto st = db.prepare("SELECT source, kind, message, dropped_since_last, ts FROM error_reports ORDER BY ts DESC LIMIT ?1");
    if (!st) return fail(st.error());
    st->bind_all(limit);
    return step_rows<ErrorReportRow>(*st, [](const Stmt& r) {
      return ErrorReportRow{r.text(0), r.text(1), r.text(2), r.i64(3), r.i64(4)};
    });
  });
}

Result<int64_t> db_count_error_reports(DbState& s, int64_t since_ms) {
  return with_db(s, [&](Sqlite& db) -> Result<int64_t> {
    // Practice rows are left out of this count alone; the listing and the pruning still take them
    // in.
    auto st = db.prepare("SELECT count(*) FROM error_reports WHERE ts >= ?1 AND source <> 'practice'");
    if (!st) return fail(st.error());
    st->bind_all(since_ms);
    auto r = st->step();
    if (!r) return fail(r.error());
    return *r ? st->i64(0) : 0;
  });
}

Result<int64_t> db_prune_error_reports(DbState& s, int64_t before_ts) {
  return with_db(s, [&](Sqlite& db) -> Result<int64_t> {
    auto st = db.prepare("DELETE FROM error_reports WHERE ts < ?1");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(before_ts).run(); !r) return fail(r.error());
    // Read before the lock is released, since another write on the shared connection would replace
    // the count.
    return static_cast<int64_t>(sqlite3_changes64(db.raw()));
  });
}

void error_report_boot_compose_hold(DbState& s, const AppError& failure) {
  (void)db_report_error(s, "boot", "web", "compose-hold rehydrate failed: " + app_error_text(failure), 0,
                        now_unix_ms());
}

}  // namespace korvane
