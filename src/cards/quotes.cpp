/*
 * Converts quote rows to and from JSON and keeps them in the SQLite table quotes. Both writers run
 * check_state inside with_db before any SQL, so an unknown state comes back as an error and the
 * table is untouched. Inserting also trims old paid rows, while changing a state touches just the
 * one row.
 */
#include "cards/quotes.h"

#include "kernel/record_reader.h"

namespace korvane {

namespace {

Status check_state(const std::string& state) {
  if (state == "sent" || state == "accepted" || state == "paid") return {};
  return fail(AppError::db("quote state '" + state + "' refused. Must be one of sent/accepted/paid"));
}

}  // namespace

bool read_record(const Json& v, QuoteRow& out, std::string& err) {
  return RecordReader(v, "struct QuoteRow", err, kRepeatsOfFieldsRefused)
      .text("card_id", out.card_id)
      .text("sheet_id", out.sheet_id)
      .text("conversation_id", out.conversation_id)
      .text("contact", out.contact)
      .opt_text("amount_canon", out.amount_canon)
      .text("state", out.state)
      .i64("created_ms", out.created_ms)
      .ok();
}

void to_json(Json& j, const QuoteRow& r) {
  j = Json::object();
  j["card_id"] = r.card_id;
  j["sheet_id"] = r.sheet_id;
  j["conversation_id"] = r.conversation_id;
  j["contact"] = r.contact;
  j["amount_canon"] = json_or_null(r.amount_canon);
  j["state"] = r.state;
  j["created_ms"] = r.created_ms;
}

Status db_upsert_quote(DbState& state, const QuoteRow& q) {
  return with_db(state, [&](Sqlite& db) -> Status {
    // Must come before the insert: OR IGNORE turns a constraint violation into a silent skip, so a
    // bad state has to be reported here.
    if (auto ok = check_state(q.state); !ok) return ok;
    {
      auto st = db.prepare(
          "INSERT OR IGNORE INTO quotes (card_id, sheet_id, conversation_id, contact, amount_canon, state, "
          "created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (!st) return fail(st.error());
      st->bind_all(q.card_id, q.sheet_id, q.conversation_id, q.contact, q.amount_canon, q.state, q.created_ms);
      if (auto r = st->run(); !r) return r;
    }
    // Runs even when the insert was ignored. With 2001 paid rows the subquery lists the newest
    // 2000 and the remaining one is deleted; sent and accepted rows are neither counted nor
    // removed.
    auto st = db.prepare(
        "DELETE FROM quotes WHERE state = 'paid' AND card_id NOT IN (SELECT card_id FROM quotes WHERE state = "
        "'paid' ORDER BY created_ms DESC LIMIT ?1)");
    if (!st) return fail(st.error());
    st->bind_all(kPaidQuotesKept);
    return st->run();
  });
}

Status db_set_quote_state(DbState& state, const std::string& card_id, const std::string& new_state) {
  return with_db(state, [&](Sqlite& db) -> Status {
    if (auto ok = check_state(new_state); !ok) return ok;
    auto st = db.prepare("UPDATE quotes SET state = ?2 WHERE card_id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(card_id, new_state);
    if (auto r = st->run(); !r) return r;
    // SQLite counts matched rows even if the value stays the same, so zero means the card has no
    // quote, not that it was already in this state.
    if (db.changes() == 0) {
      return fail(AppError::db("no quote row for card '" + card_id + "'. State not written"));
    }
    return {};
  });
}

Result<std::vector<QuoteRow>> db_list_quotes(DbState& state) {
  return with_db(state, [&](Sqlite& db) -> Result<std::vector<QuoteRow>> {
    auto st = db.prepare(
        "SELECT card_id, sheet_id, conversation_id, contact, amount_canon, state, created_ms FROM quotes "
        "ORDER BY created_ms DESC, card_id ASC");
    if (!st) return fail(st.error());
    // The indexes follow the column order of the SELECT above; change both together.
    return step_rows<QuoteRow>(*st, [](const Stmt& r) {
      return QuoteRow{r.text(0), r.text(1), r.text(2), r.text(3), r.opt_text(4), r.text(5), r.i64(6)};
    });
  });
}

}  // namespace korvane
