/*
 * Moves usage records between JSON, the usage_log table and the typed rows. An entry is filled by
 * read_record and inserted by db_log_usage; the two query functions read the table back, one as
 * single rows and one as grouped totals, and the to_json overloads turn those into objects. The
 * database functions work on the connection that with_db gives them and pass a failed prepare on
 * as their error.
 */
#include "store/usage.h"

#include <limits>

#include "store/record_read.h"

namespace korvane {

// The opt_ readers serve exactly the fields that are std::optional in UsageEntry, so a field that
// changes its kind there has to change here too.
bool read_record(const Json& v, UsageEntry& out, std::string& err) {
  return StoreRecordReader(v, "struct UsageEntry", err)
      .i64("ts", out.ts)
      .text("lane", out.lane)
      .text("purpose", out.purpose)
      .opt_text("provider", out.provider)
      .opt_text("model_id", out.model_id)
      .i64("prompt_chars", out.prompt_chars)
      .i64("completion_chars", out.completion_chars)
      .opt_i64("prompt_tokens", out.prompt_tokens)
      .opt_i64("completion_tokens", out.completion_tokens)
      .opt_i64("took_ms", out.took_ms)
      .ok();
}

// The entry's fields lie flat beside the id rather than in a nested object, and an unset optional
// still gets its key.
void to_json(Json& j, const UsageLogRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["ts"] = r.e.ts;
  j["lane"] = r.e.lane;
  j["purpose"] = r.e.purpose;
  j["provider"] = json_or_null(r.e.provider);
  j["model_id"] = json_or_null(r.e.model_id);
  j["prompt_chars"] = r.e.prompt_chars;
  j["completion_chars"] = r.e.completion_chars;
  j["prompt_tokens"] = json_or_null(r.e.prompt_tokens);
  j["completion_tokens"] = json_or_null(r.e.completion_tokens);
  j["took_ms"] = json_or_null(r.e.took_ms);
}

void to_json(Json& j, const UsageSummaryRow& r) {
  j = Json::object();
  j["lane"] = r.lane;
  j["purpose"] = r.purpose;
  j["requests"] = r.requests;
  j["prompt_chars"] = r.prompt_chars;
  j["completion_chars"] = r.completion_chars;
}

Status db_log_usage(DbState& s, const UsageEntry& e) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare(
        "INSERT INTO usage_log (ts, lane, purpose, provider, model_id, prompt_chars, completion_chars, "
        "prompt_tokens, completion_tokens, took_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!st) return fail(st.error());
    return st
        ->bind_all(e.ts, e.lane, e.purpose, e.provider, e.model_id, e.prompt_chars, e.completion_chars,
                   e.prompt_tokens, e.completion_tokens, e.took_ms)
        .run();
  });
}

Result<std::vector<UsageLogRow>> db_list_usage(DbState& s, int64_t since_ms, int64_t limit) {
  // SQLite reads a negative LIMIT as no limit, so -1 passed through would answer the whole window;
  // 0 answers no rows.
  if (limit < 1) limit = 0;
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<UsageLogRow>> {
    auto st = db.prepare(
        "SELECT id, ts, lane, purpose, provider, model_id, prompt_chars, completion_chars, prompt_tokens, "
        "completion_tokens, took_ms FROM usage_log WHERE ts >= ?1 ORDER BY ts DESC, id DESC LIMIT ?2");
    if (!st) return fail(st.error());
    st->bind_all(since_ms, limit);
    // Result columns count from 0 in SELECT order, while bound parameters count from 1. A column
    // added in the middle of the query shifts each number after it.
    return step_rows<UsageLogRow>(*st, [](const Stmt& r) {
      UsageLogRow row;
      row.id = r.i64(0);
      row.e.ts = r.i64(1);
      row.e.lane = r.text(2);
      row.e.purpose = r.text(3);
      row.e.provider = r.opt_text(4);
      row.e.model_id = r.opt_text(5);
      row.e.prompt_chars = r.i64(6);
      row.e.completion_chars = r.i64(7);
      row.e.prompt_tokens = r.opt_i64(8);
      row.e.completion_tokens = r.opt_i64(9);
      row.e.took_ms = r.opt_i64(10);
      return row;
    });
  });
}

Result<std::vector<UsageSummaryRow>> db_usage_summary(DbState& s, int64_t since_ms, std::optional<int64_t> until_ms) {
  // An absent end becomes the largest int64, so one statement serves both cases.
  int64_t until = until_ms.value_or(std::numeric_limits<int64_t>::max());
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<UsageSummaryRow>> {
    // With the end left out of the window, adjacent windows count a row once: of 0 to 1000 and
    // 1000 to 2000, ts 1000 falls in the second. A pair without rows forms no group and is missing
    // from the answer, not shown with zeros.
    auto st = db.prepare(
        "SELECT lane, purpose, COUNT(*), SUM(prompt_chars), SUM(completion_chars) FROM usage_log WHERE ts >= ?1 "
        "AND ts < ?2 GROUP BY lane, purpose ORDER BY COUNT(*) DESC, lane ASC, purpose ASC");
    if (!st) return fail(st.error());
    st->bind_all(since_ms, until);
    return step_rows<UsageSummaryRow>(*st, [](const Stmt& r) {
      return UsageSummaryRow{r.text(0), r.text(1), r.i64(2), r.i64(3), r.i64(4)};
    });
  });
}

}  // namespace korvane
