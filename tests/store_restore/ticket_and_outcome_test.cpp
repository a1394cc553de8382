// The restore ticket's reader and writer, confirm and cancel, and the
// outcome's record in the store that opened.
#include <gtest/gtest.h>

#include <functional>

#include "cards/kill_switch.h"
#include "restore_fixture.h"
#include "store/action_log.h"
#include "store/settings.h"
#include "store/store_fixture.h"

namespace korvane::test {
namespace {

using Kind = RestoreOutcome::Kind;

// Each row's text goes through restore_ticket_parse. Missing and unknown keys are tolerated, while
// a repeated key, trailing text, a wrong type or a number that doesn't fit makes the whole ticket
// unreadable.
TEST(RestoreTicketText, ReadingIsStrictAboutShapeAndLenientAboutKeys) {
  struct Row {
    const char* name;
    std::string text;
    bool readable;
    // Compared only when the text parses, so the unreadable rows leave it empty.
    std::string phase;
  };
  // The two armed_ms rows sit on either side of the signed 64-bit limit: 9223372036854775807 is
  // read, and one more is refused rather than wrapped or rounded. A negative count still parses,
  // so the parser itself sets no lower bound on bytes.
  const std::vector<Row> rows = {
      {"all keys", R"({"staged_file":"s.db","sha256":"ab","bytes":3,"snapshot_ms":4,"source":"app","armed_ms":5,"phase":"promoted"})", true, "promoted"},
      {"phase missing reads as armed", R"({"staged_file":"s.db"})", true, "armed"},
      {"an extra key is skipped", R"({"phase":"rollback","extra":{"x":[1,2]}})", true, "rollback"},
      {"white space around", " \t\r\n{\"phase\":\"staged\"}\n ", true, "staged"},
      {"a key twice", R"({"sha256":"a","sha256":"b"})", false, ""},
      {"trailing text", R"({"phase":"armed"} x)", false, ""},
      {"not JSON", "{\"phase\":", false, ""},
      {"not an object", "[1]", false, ""},
      {"a number for a text", R"({"source":5})", false, ""},
      {"a fraction", R"({"bytes":1.5})", false, ""},
      {"beyond 64 bits", R"({"armed_ms":9223372036854775808})", false, ""},
      {"the largest value", R"({"armed_ms":9223372036854775807})", true, "armed"},
      {"negative", R"({"bytes":-1})", true, "armed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = restore_ticket_parse(r.text);
    // An ASSERT ends the whole test, so the first row that disagrees keeps the later ones from
    // running; the trace above names that row.
    ASSERT_EQ(t.has_value(), r.readable);
    if (t) {
      EXPECT_EQ(t->phase, r.phase);
    }
  }
}

TEST(RestoreTicketText, WritesOneCompactObjectInFieldOrderAndReadsItBack) {
  RestoreDir d;
  // The values follow the struct's field order. 10, 20 and 30 differ so that two number fields
  // swapped by the writer or the reader would show.
  RestoreTicket t{"staged-1.db", std::string(64, 'a'), 10, 20, "removable", 30, "armed"};
  ASSERT_TRUE(restore_ticket_write(d.pending(), t));
  std::ifstream in(d.pending());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compared as exact text, so a change in key order or spacing fails here even if the reader
  // would still accept the result.
  EXPECT_EQ(text, "{\"staged_file\":\"staged-1.db\",\"sha256\":\"" + std::string(64, 'a') +
                      "\",\"bytes\":10,\"snapshot_ms\":20,\"source\":\"removable\",\"armed_ms\":30,\"phase\":\"armed\"}");
  // A finished write must leave no ".part" file beside the ticket.
  EXPECT_FALSE(fs::exists(d.pending().string() + ".part"));
  auto back = restore_ticket_read(d.pending());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, "removable");
  EXPECT_EQ(back->armed_ms, 30);
  // A ticket file that doesn't exist reads as no ticket, not as one filled with defaults.
  EXPECT_FALSE(restore_ticket_read(d.data() / "missing.json"));
}

// Confirms three times against the same folders: with nothing staged, with an intact copy, and
// with a copy altered after staging. Only the second may write the pending ticket and ask for a
// restart.
TEST(RestoreConfirm, ArmsOnlyAnIntactStagedCopy) {
  RestoreDir d;
  int restarts = 0;
  // Stands in for the real restart and counts its calls, so the test can tell a refused
  // confirmation from an accepted one.
  auto restart = [&]() -> Status {
    ++restarts;
    return {};
  };
  auto r = confirm_restore_at(d.paths(), 77, restart);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "there is no backup waiting to be put back. Choose one first");

  make_store(d.staging() / "staged-5.db", "s");
  // The digest is taken from the file just made, so it matches. The byte count of 1 is not the
  // store's real size and confirming still succeeds, so the check rests on the digest. The armed
  // time of 0 is replaced by the 77 passed to the confirmation.
  RestoreTicket t{"staged-5.db", digest(d.staging() / "staged-5.db"), 1, 2, "app", 0, "staged"};
  ASSERT_TRUE(restore_ticket_write(d.staging() / kStagedTicketName, t));
  ASSERT_TRUE(confirm_restore_at(d.paths(), 77, restart));
  EXPECT_EQ(restarts, 1);
  auto armed = restore_ticket_read(d.pending());
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->phase, "armed");
  EXPECT_EQ(armed->armed_ms, 77);
  EXPECT_TRUE(fs::is_directory(d.backups()));
  // Arming writes a separate ticket: the staged one keeps its phase, which lets the next
  // confirmation below find it again.
  EXPECT_EQ(restore_ticket_read(d.staging() / kStagedTicketName)->phase, "staged");

  // Altered on disk after staging: staging is emptied, nothing is armed.
  fs::remove(d.pending());
  // The staged ticket still holds the digest of the old bytes, so the copy no longer matches it.
  write_text(d.staging() / "staged-5.db", "changed");
  r = confirm_restore_at(d.paths(), 78, restart);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "that backup changed while it was waiting. Nothing here was changed. Choose it again.");
  EXPECT_FALSE(fs::exists(d.staging()));
  // Means something only because the earlier pending ticket was removed first; otherwise the one
  // from the accepted confirmation would still be there.
  EXPECT_FALSE(fs::exists(d.pending()));
  EXPECT_EQ(restarts, 1);
}

TEST(RestoreOutcomeText, DatesAreUtcCalendarDays) {
  EXPECT_EQ(utc_date(0), "1970-01-01");
  EXPECT_EQ(utc_date(1706659200000), "2024-01-31");
  EXPECT_EQ(utc_date(951782400000), "2000-02-29");
  // One millisecond before the epoch belongs to the day before. Division that truncates towards
  // zero would give 1970-01-01 instead.
  EXPECT_EQ(utc_date(-1), "1969-12-31");
  EXPECT_EQ(utc_date(253402300799000), "9999-12-31");
}

// Through the real store open: an armed restore, recorded in the store that
// is live afterwards.
TEST(RestoreOutcomeRecord, CompletedRestoreIsRecordedInTheRestoredStore) {
  // Sets up a live store labelled "old" and a staged one labelled "restored", so the labels show
  // afterwards which file ended up where.
  RestoreDir d;
  make_store(d.live(), "old");
  const fs::path staged = d.staging() / "staged-9.db";
  make_store(staged, "restored");
  {
    // The row has to be in the file, and the connection out of scope, before the digest is taken
    // for the ticket; a later change to the copy would no longer match it.
    std::string err;
    auto db = Sqlite::open(staged.string(), &err);
    ASSERT_TRUE(db->exec("INSERT INTO settings (key, value_json, updated_at_ms) VALUES "
                         "('backup_offsite_v1', '{}', 1)"));
  }
  // The two times come back in different places: 1706659200000 is the snapshot's day, 2024-01-31,
  // in the texts, and 1706745600000, the armed time, ends the name of the store that was set
  // aside.
  RestoreTicket t{"staged-9.db", digest(staged), 1, 1706659200000, "app", 1706745600000, "armed"};
  ASSERT_TRUE(restore_ticket_write(d.pending(), t));

  DbState st;
  FakeSecrets secrets;
  // Opening the store carries out the armed restore: it swaps the files, clears the ticket and the
  // staging folder, and records the outcome in the store that is now live.
  db_init_at(st, d.live(), secrets.table());
  ASSERT_TRUE(db_health(st).ready);
  EXPECT_EQ(store_label(d.live()), "restored");
  EXPECT_FALSE(fs::exists(d.pending()));
  EXPECT_FALSE(fs::exists(d.staging()));
  EXPECT_EQ(store_label(d.backups() / "dirurar.pre-restore-1706745600000.db"), "old");

  auto log = db_list_action_log(st, 10);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].watcher_id, "system:migration");
  EXPECT_EQ((*log)[0].classification, "restore_completed");
  EXPECT_EQ((*log)[0].action_text,
            "restored from your backup made 2024-01-31 (UTC); what was here before is kept in the backups folder as "
            "\"dirurar.pre-restore-1706745600000.db\"");
  auto notice = db_read_setting(st, kLastRestoreKey);
  ASSERT_TRUE(notice && *notice);
  auto j = json_parse(**notice);
  ASSERT_TRUE(j);
  // set_aside_ms is 0 although a store was set aside; the notice text for a completed restore
  // gives no date for the kept copy.
  EXPECT_EQ(json_dump(Json::array({(*j)["kind"], (*j)["seen"], (*j)["snapshot_ms"], (*j)["set_aside_ms"]})),
            R"(["restore_completed",false,1706659200000,0])");
  EXPECT_EQ((*j)["text"],
            "Restored from your backup made 2024-01-31. What was here before is kept in the backups folder. Nothing "
            "was thrown away.");
  EXPECT_EQ(j->begin().key(), "kind");
  // The outer value is the result of the read, the inner one whether a row exists. The row put
  // into the staged copy must not come through the restore.
  EXPECT_FALSE(*db_read_setting(st, "backup_offsite_v1"));
}

// A restore brings back an older store, whose panic-stop row may say the
// stop was off: a stop in force when the restore was applied stays in force.
TEST(RestoreOutcomeRecord, NoRestoreLiftsAPanicStopInForce) {
  struct Case {
    const char* name;
    // The row in the store that is set aside; "garbage": a live file that is
    // no store; "absent": no live store (a first restore on a new machine).
    std::optional<std::string> live;
    // No value means the store has no such row.
    std::optional<std::string> restored;  // the row in the backup
    bool paused;                          // after the restore, at start-up
    // Put into the staged copy after it was made: a ticket and a copy that
    // someone planted in the data folder, never staged here.
    std::function<void(const fs::path&)> plant = nullptr;
  };
  // The trigger deletes the stop's row within the same statement that inserts it, so a save would
  // appear to succeed and leave nothing behind.
  const auto trigger = [](const fs::path& p) {
    std::string err;
    ASSERT_TRUE(Sqlite::open(p.string(), &err)
                    ->exec("CREATE TRIGGER drop_stop AFTER INSERT ON settings WHEN NEW.key = 'kill_switch_paused' "
                           "BEGIN DELETE FROM settings WHERE key = 'kill_switch_paused'; END"));
  };
  // For the stop's row with the value 'true' the index expression takes abs() of the smallest
  // 64-bit integer, which SQLite reports as an overflow, so that save fails. Other rows give NULL
  // and are saved normally.
  const auto reserved_index = [](const fs::path& p) {
    std::string err;
    ASSERT_TRUE(Sqlite::open(p.string(), &err)
                    ->exec("CREATE INDEX stopper ON settings(CASE WHEN key = 'kill_switch_paused' AND value_json = "
                           "'true' THEN abs(-9223372036854775807 - 1) END)"));
    // SQLite refuses to create an index whose name starts with "sqlite_", so it is made under a
    // plain name and renamed in the schema afterwards.
    rename_in_schema(p, "stopper", "sqlite_stopper");
  };
  // The stop ends up on if either store had it on, or if the live file can't be read as a store.
  // With no live file at all there was no stop to keep, so the backup's "false" stands.
  const Case cases[] = {
      {"on before, off in the backup", "true", "false", true},
      {"on before, no row in the backup", "true", std::nullopt, true},
      {"off before, off in the backup", "false", "false", false},
      {"off before, on in the backup", "false", "true", true},
      {"never set before, none in the backup", std::nullopt, std::nullopt, false},
      {"a live file that is no store at all", "garbage", "false", true},
      {"no store here before", "absent", "false", false},
      {"on before, a planted copy whose trigger deletes every save of the stop", "true", "false", true, trigger},
      {"on before, a planted copy whose index makes saving the stop fail", "true", "false", true, reserved_index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreDir d;
    auto set_row = [](const fs::path& p, const std::optional<std::string>& v) {
      if (!v) return;
      std::string err;
      auto db = Sqlite::open(p.string(), &err);
      auto st =
          db->prepare("INSERT INTO settings (key, value_json, updated_at_ms) VALUES ('kill_switch_paused', ?1, 1)");
      ASSERT_TRUE(st && st->bind_all(*v).run());
    };
    // A live value of nullopt equals neither word, so it falls to the second branch, where a store
    // is made and set_row adds nothing.
    if (c.live == "garbage") {
      write_text(d.live(), std::string(8192, 'z'));
    } else if (c.live != "absent") {
      make_store(d.live(), "old");
      set_row(d.live(), c.live);
    }
    const fs::path staged = d.staging() / "staged-9.db";
    make_store(staged, "restored");
    set_row(staged, c.restored);
    // Planting comes after the row is set, since the trigger would delete that row, and before the
    // digest is taken. The ticket therefore matches the planted copy, and the refusal has to come
    // from the layout check.
    if (c.plant) c.plant(staged);
    ASSERT_TRUE(
        restore_ticket_write(d.pending(), RestoreTicket{"staged-9.db", digest(staged), 1, 1, "app", 2, "armed"}));

    DbState st;
    FakeSecrets secrets;
    db_init_at(st, d.live(), secrets.table());
    ASSERT_TRUE(db_health(st).ready);
    // A planted copy is checked as staging checks a backup, and refused.
    ASSERT_EQ(store_label(d.live()), c.plant ? "old" : "restored");
    KillSwitchState ks;
    kill_switch_restore(ks, st);
    EXPECT_EQ(kill_switch_is_paused(ks), c.paused);
    if (c.plant) {
      auto notice = db_read_setting(st, kLastRestoreKey);
      ASSERT_TRUE(notice && *notice);
      EXPECT_EQ(json_parse(**notice).value_or(Json())["kind"], "restore_refused");
      auto log = db_list_action_log(st, 10);
      ASSERT_TRUE(log && !log->empty());
      EXPECT_NE((*log)[0].action_text.value_or("").find("the backup that was waiting is not one Korvane can take (that file is a "
                                           "database, but its layout isn't one Korvane makes"),
                std::string::npos)
          << (*log)[0].action_text.value_or("");
      // The stop can still be switched off and on, and stays as set.
      ASSERT_TRUE(kill_switch_persist(st, false));
      ASSERT_TRUE(kill_switch_persist(st, true));
      // Reads the stop back from the store, so the check covers the saved row and not a state left
      // in memory.
      kill_switch_restore(ks, st);
      EXPECT_TRUE(kill_switch_is_paused(ks));
    }
  }
}

// Hands each outcome straight to restore_record_outcome, with no files swapped, and checks both
// places it writes to: the action log and the last-restore setting.
TEST(RestoreOutcomeRecord, EachOutcomeHasItsClassificationAndTexts) {
  struct Row {
    RestoreOutcome o;
    std::string cls, log_text, notice;
  };
  auto make = [](Kind k, std::string reason, int64_t snap, int64_t sa) {
    RestoreOutcome o;
    o.kind = k;
    o.reason = std::move(reason);
    o.snapshot_ms = snap;
    o.set_aside_ms = sa;
    return o;
  };
  // The reason "why" appears in the log text but never in the notice. A time of 0 prints as
  // 1970-01-01, and 86400000, exactly one day, as 1970-01-02.
  const std::vector<Row> rows = {
      {make(Kind::CompletedAfterRestart, "", 0, 0), "restore_completed",
       "restore from your backup made 1970-01-01 (UTC) finished after an interrupted restart",
       "Restored from your backup made 1970-01-01. What was here before is kept in the backups folder. Nothing was "
       "thrown away."},
      {make(Kind::Refused, "why", 0, 0), "restore_refused", "that restore did not happen and nothing was changed: why",
       "That restore didn't happen. Nothing was changed. Your data is exactly as it was."},
      {make(Kind::RolledBack, "why", 0, 0), "restore_rolled_back",
       "that restore did not happen; what was here before was put back: why",
       "That restore didn't happen. What was here before was put back. Nothing was lost."},
      {make(Kind::PutBackOlder, "why", 0, 86400000), "restore_put_back_older",
       "that restore did not happen; the store put back was set aside on 1970-01-02 (UTC), not by this restore: why",
       "That restore didn't happen. Korvane put back the copy of your data it saved on 1970-01-02. Have a look and "
       "check it holds what you expect."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cls);
    // A fresh folder and store for each row, so the log holds exactly one record when it is
    // counted.
    RestoreDir d;
    DbState st;
    FakeSecrets secrets;
    db_init_at(st, d.live(), secrets.table());
    ASSERT_TRUE(with_db(st, [&](Sqlite& db) -> Status {
      restore_record_outcome(db, r.o);
      return {};
    }));
    auto log = db_list_action_log(st, 10);
    ASSERT_TRUE(log && log->size() == 1u);
    EXPECT_EQ((*log)[0].classification, r.cls);
    EXPECT_EQ((*log)[0].action_text, r.log_text);
    auto j = json_parse(**db_read_setting(st, kLastRestoreKey));
    EXPECT_EQ((*j)["text"], r.notice);
    EXPECT_EQ((*j)["set_aside_ms"], r.o.kind == Kind::PutBackOlder ? 86400000 : 0);
  }
}

}  // namespace
}  // namespace korvane::test
