/*
 * Stores pairs of a drafted text and the text that replaced it, and trims the table after each
 * insert so that it can't grow without end. Listing goes by age and search by vector score, but
 * both select the same columns and build their JSON through the same row function.
 */
#include "memory/corrections.h"

#include "common/utf8.h"
#include "kernel/record_reader.h"
#include "memory/scored_rows.h"

namespace korvane {

namespace {
constexpr int64_t kKeep = 500;

// The indexes follow the column order in kColumns, so a change to either must be made in both.
Json row_json(const Stmt& r) {
  Json j = Json::object();
  j["id"] = r.i64(0);
  j["lane"] = r.text(1);
  j["capability"] = r.text(2);
  j["card_id"] = json_or_null(r.opt_text(3));
  j["conversation_id"] = json_or_null(r.opt_text(4));
  j["draft_text"] = r.text(5);
  j["final_text"] = r.text(6);
  j["created_ms"] = r.i64(7);
  return j;
}
constexpr const char* kColumns =
    "SELECT id, lane, capability, card_id, conversation_id, draft_text, final_text, created_ms FROM corrections ";
}  // namespace

bool read_record(const Json& v, CorrectionInput& out, std::string& err) {
  RecordReader r(v, "struct CorrectionInput", err);
  r.text("lane", out.lane);
  r.text("capability", out.capability);
  r.opt_text("card_id", out.card_id);
  r.opt_text("conversation_id", out.conversation_id);
  r.text("draft_text", out.draft_text, TextKind::Long);
  r.text("final_text", out.final_text, TextKind::Long);
  r.i64("ts", out.ts);
  return r.ok();
}

// False means there was nothing to learn, which is not an error: one side is blank, or both are
// equal once trimmed, as with "Hi " and "Hi". The trimmed texts are the ones stored.
Result<bool> db_record_correction(DbState& s, const CorrectionInput& c) {
  return with_db(s, [&](Sqlite& db) -> Result<bool> {
    std::string draft(trim_unicode_space(c.draft_text)), final_text(trim_unicode_space(c.final_text));
    if (draft.empty() || final_text.empty() || draft == final_text) return false;
    auto ins = db.prepare(
        "INSERT INTO corrections (lane, capability, card_id, conversation_id, draft_text, final_text, created_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!ins) return fail(ins.error());
    if (auto r = ins->bind_all(c.lane, c.capability, c.card_id, c.conversation_id, draft, final_text, c.ts).run(); !r)
      return fail(r.error());
    // Age goes by the caller's timestamp, with the higher id winning a tie. At 501 rows the one
    // with the lowest created_ms goes, even if it was inserted last.
    auto prune = db.prepare(
        "DELETE FROM corrections WHERE id NOT IN (SELECT id FROM corrections ORDER BY created_ms DESC, id DESC LIMIT "
        "?1)");
    if (!prune) return fail(prune.error());
    if (auto r = prune->bind(1, kKeep).run(); !r) return fail(r.error());
    return true;
  });
}

Result<Json> db_list_corrections(DbState& s, int64_t limit) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    auto st = db.prepare(std::string(kColumns) + "ORDER BY created_ms DESC, id DESC LIMIT ?1");
    if (!st) return fail(st.error());
    // SQLite reads a negative LIMIT as unlimited, so -1 is turned into 0 and gives an empty list.
    st->bind(1, limit < 0 ? int64_t{0} : limit);
    auto rows = step_rows<Json>(*st, row_json);
    if (!rows) return fail(rows.error());
    return Json(*rows);
  });
}

Result<Json> db_search_corrections(DbState& s, const Blob& query, uint32_t top_k, float min_score,
                                   const std::optional<std::string>& lane) {
  // This empty call only brings out a database failure, so that an empty query reports it too
  // instead of returning an empty array.
  if (auto open = with_db(s, [](Sqlite&) -> Status { return {}; }); !open) return fail(open.error());
  if (query.empty()) return Json::array();
  ScoreRule rule{min_score, top_k, true, nullptr};
  // The lambda refers to lane by reference, which holds because the rule is used only within this
  // call.
  if (lane) rule.admit = [&](const VecMeta& m) { return m.kind == *lane; };
  return search_scored_rows(s, VecTable::Corrections, query, rule, std::string(kColumns) + "WHERE rowid = ?1",
                            [](const Stmt& st, float) { return row_json(st); });
}

}  // namespace korvane
