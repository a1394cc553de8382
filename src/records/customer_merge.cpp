/*
 * Moves links between customers and remembers pairs that were kept apart, with each database call
 * made inside with_db. The merge and the link both check first, then update, and commit as their
 * last step, so a refusal or a failed statement returns before anything is committed. They share
 * one list of tables and columns, from which their SQL is built, and merged_state, which tells a
 * missing customer from a merged one. Declined pairs sit in a table of their own in a fixed order,
 * so a pair has one form whichever way round it is given.
 */
#include "records/customer_merge.h"

#include "kernel/helpers.h"
#include "store/row_reader.h"

namespace korvane {

// Built on first use and returned by reference for the life of the program. hard_facts is
// addressed by key instead of id, and both fact tables hold the customer in subject_customer_id. A
// row added here is at once moved by merges and accepted by db_link_customer.
const std::vector<CustomerLinkEntity>& customer_link_entities() {
  static const std::vector<CustomerLinkEntity> kEntities = {
      {"conversation", "conversations", "id", "customer_id"},
      {"booking", "bookings", "id", "customer_id"},
      {"file_chunk", "file_chunks", "id", "customer_id"},
      {"hard_fact", "hard_facts", "key", "subject_customer_id"},
      {"long_term_fact", "long_term_facts", "id", "subject_customer_id"},
  };
  return kEntities;
}

void to_json(Json& j, const MergeDeclineRow& r) {
  j = Json::object();
  j["a"] = r.a;
  j["b"] = r.b;
  j["ts"] = r.ts;
}

namespace {

// merged_into of a customer: none when the customer does not exist, an
// inner none when it is live.
Result<std::optional<std::optional<std::string>>> merged_state(Sqlite& db, const std::string& id) {
  auto st = db.prepare("SELECT merged_into FROM customers WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind_all(id);
  // collect_first supplies the outer optional and opt_text the inner one, so callers unwrap in
  // order: an error, then no such row, then a merged_into that is set.
  return collect_first<std::optional<std::string>>(*st, [](RowReader& r) { return r.opt_text(0); });
}

Status run_bound(Sqlite& db, const std::string& sql, const std::string& p1, const std::string& p2) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind_all(p1, p2);
  return st->run();
}

}  // namespace

Status db_merge_customers(DbState& s, const std::string& winner, const std::string& loser) {
  return with_db(s, [&](Sqlite& db) -> Status {
    // Without this test the updates below would set the customer's merged_into to its own id and
    // turn it into a tombstone of itself.
    if (winner == loser) return fail(AppError::db("merge refused: a customer cannot merge into itself"));
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    // Both sides must be live: a merged winner would collect links that belong with its survivor,
    // and a merged loser has already given its links away.
    for (auto [role, id] : {std::pair<const char*, const std::string*>{"winner", &winner}, {"loser", &loser}}) {
      auto m = merged_state(db, *id);
      if (!m) return fail(m.error());
      if (!*m) return fail(AppError::db(std::string("merge refused: ") + role + " does not exist"));
      if (**m) return fail(AppError::db(std::string("merge refused: ") + role + " is already merged (tombstone)"));
    }
    for (const auto& e : customer_link_entities()) {
      std::string col(e.customer_column);
      // For the booking entry this gives "UPDATE bookings SET customer_id = ?1 WHERE customer_id =
      // ?2", with the winner bound as ?1 and the loser as ?2.
      std::string sql = "UPDATE " + std::string(e.table) + " SET " + col + " = ?1 WHERE " + col + " = ?2";
      if (auto ok = run_bound(db, sql, winner, loser); !ok) return ok;
    }
    // If A was merged into B earlier and B now loses to C, the second statement sets B to C and
    // the third changes A from B to C. Both then reach C in one step, which
    // db_get_customer_resolved relies on.
    for (const char* sql : {"UPDATE customer_aliases SET customer_id = ?1 WHERE customer_id = ?2",
                            "UPDATE customers SET merged_into = ?1 WHERE id = ?2",
                            // Older tombstones of the loser follow, so no tombstone names a tombstone.
                            "UPDATE customers SET merged_into = ?1 WHERE merged_into = ?2"}) {
      if (auto ok = run_bound(db, sql, winner, loser); !ok) return ok;
    }
    return txn->commit();
  });
}

Status db_link_customer(DbState& s, const std::string& entity, const std::string& id,
                        const std::optional<std::string>& customer_id, const std::optional<bool>& replace) {
  return with_db(s, [&](Sqlite& db) -> Status {
    const CustomerLinkEntity* found = nullptr;
    for (const auto& e : customer_link_entities())
      if (e.kind == entity) found = &e;
    if (!found) return fail(AppError::db("link refused: unknown entity kind '" + entity + "'"));
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    // With no customer_id there is nothing to look up or protect, so both checks are skipped and
    // the update clears the link.
    if (customer_id) {
      auto m = merged_state(db, *customer_id);
      if (!m) return fail(m.error());
      if (!*m) return fail(AppError::db("link refused: no such customer"));
      if (**m) return fail(AppError::db("link refused: customer is merged (link to the winner instead)"));
    }
    if (customer_id && !replace.value_or(false)) {
      // A link is never silently replaced: whose a record is was decided already.
      auto st = db.prepare("SELECT " + std::string(found->customer_column) + " FROM " + std::string(found->table) +
                           " WHERE " + std::string(found->id_column) + " = ?1");
      if (!st) return fail(st.error());
      st->bind_all(id);
      auto more = st->step();
      if (!more) return fail(more.error());
      // An unlinked record and one already linked to this customer both pass. A missing row passes
      // too and is caught after the update by the count of changed rows.
      if (*more && st->opt_text(0) && *st->opt_text(0) != *customer_id)
        return fail(AppError::db("link refused: this " + entity + " is linked to another customer"));
    }
    std::string sql = "UPDATE " + std::string(found->table) + " SET " + std::string(found->customer_column) +
                      " = ?2 WHERE " + std::string(found->id_column) + " = ?1";
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind_all(id, customer_id);
    if (auto ok = st->run(); !ok) return ok;
    // SQLite counts a matched row as changed even when the value stays the same, so linking again
    // to the same customer succeeds and zero means that no row has this id.
    if (db.changes() == 0) return fail(AppError::db("link refused: no such " + entity + " row"));
    return txn->commit();
  });
}

Status db_record_merge_decline(DbState& s, const std::string& a, const std::string& b) {
  int64_t now = now_unix_ms();
  return with_db(s, [&](Sqlite& db) -> Status {
    if (a == b) return fail(AppError::db("decline refused: a pair needs two distinct customers"));
    // std::string compares bytes as unsigned char, a prefix first.
    const std::string& lo = a < b ? a : b;
    // The pairs ("c9", "c10") and ("c10", "c9") are both stored as a = "c10", b = "c9", because
    // the byte '1' sorts before '9'.
    const std::string& hi = a < b ? b : a;
    auto st = db.prepare("INSERT OR REPLACE INTO customer_merge_declines (a, b, ts) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    st->bind_all(lo, hi, now);
    return st->run();
  });
}

Result<std::vector<MergeDeclineRow>> db_list_merge_declines(DbState& s) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<MergeDeclineRow>> {
    auto st = db.prepare("SELECT a, b, ts FROM customer_merge_declines ORDER BY ts DESC");
    if (!st) return fail(st.error());
    return collect_rows<MergeDeclineRow>(*st, [](RowReader& r) { return MergeDeclineRow{r.text(0), r.text(1), r.i64(2)}; });
  });
}

}  // namespace korvane
