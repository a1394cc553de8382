// The business records through the real start-up and router, as the
// interface calls them.
#include <gtest/gtest.h>


#include "store/db.h"
#include "store/sqlite.h"
#include "support/invoke.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// Gives -1 when the query fails or yields no value; no COUNT can equal that, so the caller's
// comparison fails as well.
int64_t count(Sqlite& db, const std::string& sql) {
  auto v = db.query_i64(sql);
  EXPECT_TRUE(v) << sql;
  return v && *v ? **v : -1;
}

// Follows one customer through a single batch whose order matters: c2 must exist before it is
// merged into c1, and the booking must be saved before it is linked. The last five commands read
// the merged state, forget c1 and look again.
TEST(RecordsInvoke, ACustomerFromFirstAliasToForgotten) {
  TempDataHome home;
  auto r = invoke_batch(
      home.path(),
      {
          R"(db_upsert_customer {"id":"c1","displayName":"Ann","aliasKind":"phone","aliasValue":"+6591234567","aliasRaw":"9123 4567","source":"whatsapp"})",
          R"(db_add_customer_alias {"customerId":"c1","kind":"handle","value":"@ann","source":"instagram"})",
          R"(db_upsert_customer {"id":"c2","displayName":"Annie","aliasKind":"name","aliasValue":"annie","source":"mail"})",
          R"(db_upsert_customer {"id":"c3","displayName":"Cy","aliasKind":"name","aliasValue":"cy","source":"mail"})",
          R"(db_record_merge_decline {"a":"c3","b":"c1"})",
          R"(db_merge_customers {"winner":"c1","loser":"c2"})",
          R"(db_save_booking {"booking":{"id":"b1","kind":"booking","customer":"Ann","service":"cut","date":"2025-03-03","start_min":600,"dur":45,"status":"confirmed","created_ms":1}})",
          R"(db_link_customer {"entity":"booking","id":"b1","customerId":"c1"})",
          R"(db_list_bookings_by_customer {"customerId":"c2"})",
          R"(db_list_bookings_by_customer {"customerId":"c1"})",
          R"(db_lookup_customer_by_alias {"kind":"name","value":"annie"})",
          R"(db_forget_customer {"id":"c1"})",
          R"(db_get_customer {"id":"c2"})",
          R"(db_lookup_customer_by_alias {"kind":"phone","value":"+6591234567"})",
          R"(db_forget_customer {"id":"c1"})",
      });
  // Each command answers with one line, in order, so out[n] is the reply to the nth command
  // counted from zero.
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 15u) << r.out << r.err;
  // The first eight commands are the writes that set the scene; only their success matters here.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i].rfind("ok ", 0), 0u) << out[i];
  // The booking was linked to c1, so asking by the merged id c2 finds nothing.
  EXPECT_EQ(out[8], "ok []");
  EXPECT_NE(out[9].find(R"("customer_id":"c1")"), std::string::npos) << out[9];
  // The alias annie was created for c2; after the merge it leads to c1.
  EXPECT_NE(out[10].find(R"("id":"c1")"), std::string::npos) << out[10];
  // c1 and its tombstone c2, three aliases, one decline, one booking.
  EXPECT_EQ(out[11], "ok 7");
  // Forgetting c1 also removed the customer merged into it, although the command named only c1.
  EXPECT_EQ(out[12], "ok null");
  EXPECT_EQ(out[13], "ok null");
  // A second forget is an error, unlike the lookups, which answer null for a customer that is
  // gone.
  EXPECT_EQ(out[14], "err db: forget refused: no such customer");
  // The match stops at "ts": because the time after it differs from run to run.
  EXPECT_NE(r.err.find(R"([event] ledger-appended {"watcher_id":"spine:forget","classification":"customer_forget_cascade","card_id":null,"ts":)"),
            std::string::npos)
      << r.err;

  // Opens the store file directly, to check the tables themselves and not just what the commands
  // choose to return.
  std::string open_err;
  auto db = Sqlite::open((home.data_dir() / kStoreFileName).string(), &open_err);
  ASSERT_TRUE(db) << open_err;
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers WHERE id IN ('c1', 'c2')"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customer_aliases WHERE customer_id IN ('c1', 'c2')"), 0);
  // The decline paired c3 with c1; it goes with c1 even though c3 remains.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customer_merge_declines"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM bookings"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), 1);  // c3 stays
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM action_log WHERE action_text = '7 rows'"), 1);
}

TEST(RecordsInvoke, TheLegacyTargetsRowMovesWhenTheStoreOpens) {
  TempDataHome home;
  // This first call creates the store and its tables; without it the INSERT below would have no
  // settings table to write to.
  ASSERT_EQ(invoke(home.path(), "db_list_form_targets").out, "[]\n");
  {
    // The inner scope ends this connection before the next call opens the same file.
    std::string open_err;
    auto db = Sqlite::open((home.data_dir() / kStoreFileName).string(), &open_err);
    ASSERT_TRUE(db) << open_err;
    // The values go in by position: key, JSON text, update time. The array holds one complete
    // target and two malformed elements, the number 5 and an object with only an id.
    ASSERT_TRUE(db->exec(
        R"(INSERT INTO settings VALUES ('form_targets', '[{"id":"t1","name":"Invoice","appName":"ledger","title":"New",)"
        R"("labels":["Amount"],"createdMs":5,"fitThreshold":1,"autoFire":false}, 5, {"id":"x"}]', 1))"));
  }
  // The same command as before now returns a target, because opening the store ran the move before
  // the command was answered.
  auto r = invoke(home.path(), "db_list_form_targets");
  EXPECT_EQ(r.out, R"([{"id":"t1","name":"Invoice","app_name":"ledger","window_title":"New",)"
                   R"("fields_json":"[\"Amount\"]","created_ms":5,"auto_fire":false,"fit_threshold":1}])"
                   "\n");
  EXPECT_NE(r.err.find("[korvane-harness] form_targets settings row migrated to the M4 table: 1 imported, 2 dropped\n"),
            std::string::npos)
      << r.err;
  // Written while the store opened: in the log, without an event.
  EXPECT_EQ(r.err.find("[event] ledger-appended"), std::string::npos) << r.err;
  // The log is read through another call, which shows that the row was stored and not just
  // printed.
  r = invoke(home.path(), "db_list_action_log");
  EXPECT_NE(r.out.find(R"("watcher_id":"system:migration","classification":"form_targets_migration_dropped","action_text":"1 form targets migrated, 2 dropped as malformed")"),
            std::string::npos)
      << r.out;
}

}  // namespace
