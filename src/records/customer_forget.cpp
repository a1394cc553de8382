/*
 * Erases a customer and the rows tied to them, and keeps a short list of the conversations that
 * were removed. One transaction checks that the customer exists, copies the conversation ids, runs
 * the deletes in order, writes the action-log row and commits. Only after that succeeds is the log
 * entry announced. The list query reads the kept conversations back, latest forgotten first.
 */
#include "records/customer_forget.h"

#include "kernel/helpers.h"
#include "store/action_log.h"
#include "store/row_reader.h"

namespace korvane {

void to_json(Json& j, const ForgottenConversationRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["chat_id"] = json_or_null(r.chat_id);
  j["forgotten_ms"] = r.forgotten_ms;
}

namespace {
// Rows that find the customer's conversations through conversations.customer_id
// go before the conversations; the customer rows go last.
constexpr const char* kCascade[] = {
    "DELETE FROM messages WHERE conversation_id IN (SELECT id FROM conversations WHERE customer_id = ?1)",
    "DELETE FROM send_draft_origins WHERE conversation_id IN (SELECT id FROM conversations WHERE customer_id = ?1)",
    "DELETE FROM corrections WHERE conversation_id IN (SELECT id FROM conversations WHERE customer_id = ?1)",
    "DELETE FROM quotes WHERE conversation_id IN (SELECT id FROM conversations WHERE customer_id = ?1)",
    "DELETE FROM conversations WHERE customer_id = ?1",
    "DELETE FROM bookings WHERE customer_id = ?1",
    "DELETE FROM file_chunks WHERE customer_id = ?1",
    "DELETE FROM hard_facts WHERE subject_customer_id = ?1",
    "DELETE FROM long_term_facts WHERE subject_customer_id = ?1",
    "DELETE FROM customer_aliases WHERE customer_id = ?1",
    "DELETE FROM customer_merge_declines WHERE a = ?1 OR b = ?1",
    "DELETE FROM customers WHERE id = ?1 OR merged_into = ?1",
};
}  // namespace

Result<int64_t> db_forget_customer(DbState& s, const std::string& id) {
  // Taken once, so the remembered conversations and the log entry carry the same time.
  int64_t now = now_unix_ms();
  // Declared outside the lambda because it is filled in there but still needed after with_db has
  // returned.
  ActionLogEntry entry;
  auto total = with_db(s, [&](Sqlite& db) -> Result<int64_t> {
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    {
      auto st = db.prepare("SELECT id FROM customers WHERE id = ?1");
      if (!st) return fail(st.error());
      st->bind_all(id);
      // A failed step and a missing row are told apart: the first passes on the database error,
      // the second refuses before anything is written.
      auto found = st->step();
      if (!found) return fail(found.error());
      if (!*found) return fail(AppError::db("forget refused: no such customer"));
    }
    {
      // Their chats and addresses stay forgotten: the watches meet them again only once they write after now.
      auto st = db.prepare(
          "INSERT OR REPLACE INTO forgotten_conversations (id, chat_id, forgotten_ms) "
          "SELECT id, chat_id, ?2 FROM conversations WHERE customer_id = ?1");
      if (!st) return fail(st.error());
      // This copy has to run before the cascade, which empties the conversations it selects from.
      // An id already remembered is replaced with the new time.
      st->bind_all(id, now);
      if (auto ok = st->run(); !ok) return fail(ok.error());
    }
    int64_t count = 0;
    for (const char* sql : kCascade) {
      auto st = db.prepare(sql);
      if (!st) return fail(st.error());
      st->bind_all(id);
      if (auto ok = st->run(); !ok) return fail(ok.error());
      // Added up after each statement, because SQLite's change count covers only the latest one.
      // Five messages, one conversation, two aliases and one customer row give 9, logged as "9
      // rows"; the remembered conversations are not counted.
      count += db.changes();
    }
    entry = ActionLogEntry{"spine:forget", "customer_forget_cascade", std::to_string(count) + " rows", int64_t{0},
                           std::nullopt, now};
    // Written inside the same transaction, so a log row that cannot be stored also stops the
    // forget from committing.
    if (auto ok = db_insert_action_log_locked(db, entry); !ok) return fail(ok.error());
    if (auto ok = txn->commit(); !ok) return fail(ok.error());
    return count;
  });
  // Emitted only once the commit has succeeded, so listeners never hear of a forget that failed.
  if (total) ledger_emit_appended(entry);
  return total;
}

Result<std::vector<ForgottenConversationRow>> db_list_forgotten_conversations(DbState& s) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<ForgottenConversationRow>> {
    auto st = db.prepare("SELECT id, chat_id, forgotten_ms FROM forgotten_conversations ORDER BY forgotten_ms DESC, id ASC");
    if (!st) return fail(st.error());
    return collect_rows<ForgottenConversationRow>(
        *st, [](RowReader& r) { return ForgottenConversationRow{r.text(0), r.opt_text(1), r.i64(2)}; });
  });
}

}  // namespace korvane
