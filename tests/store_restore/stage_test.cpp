// Staging a backup: what is refused (and that nothing changes then), what
// is taken, and the report and ticket it leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "kernel/helpers.h"
#include "restore_fixture.h"
#include "store/restore_stage.h"
#include "store/store_fixture.h"

namespace korvane::test {
namespace {

// Builds backup files of many kinds, stages each against a small live store and checks the
// outcome. Files that must be refused leave the live store's digest, the staging folder and the
// pending marker as they were; files that are taken leave one staged copy and a ticket whose hash
// and size match it. The fixture opens the live store before a test body runs, so a test only has
// to make a candidate file and pass its path on. The fixed time below names the staged copy, here
// staged-1800000000000.db.
constexpr int64_t kNow = 1800000000000;

// An index expression that fails exactly when the panic stop is saved as on.
constexpr const char* kStopSaveFails =
    "CASE WHEN key = 'kill_switch_paused' AND value_json = 'true' THEN abs(-9223372036854775807 - 1) END";

// A store made by the schema steps up to `version`, plus any extra SQL.
void make_store_at(const fs::path& path, int version, const std::string& extra_sql = {}) {
  // ASSERT macros in a void helper return from the helper alone. The calling test carries on with
  // a half-made file, though it is already marked as failed.
  std::string err;
  auto db = Sqlite::open(path.string(), &err);
  ASSERT_TRUE(db) << err;
  // Skips the waits for the disk. That costs durability in a power cut, which a throwaway test
  // store does not need.
  ASSERT_TRUE(db->exec("PRAGMA synchronous=OFF"));
  // Step n sits at index n - 1, so version 23 runs indexes 0 to 22. Version 0 runs no step at all,
  // which leaves a file holding just the extra SQL.
  for (int n = 1; n <= version && n <= kSchemaVersion; ++n) {
    for (auto sql : schema_steps()[static_cast<size_t>(n - 1)]) {
      ASSERT_TRUE(db->exec(sql)) << sql;
    }
  }
  ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(version)));
  // Runs last, on a finished layout, so it can drop, alter or fill anything the steps made.
  if (!extra_sql.empty()) {
    ASSERT_TRUE(db->exec(extra_sql));
  }
}

// Common ground for the staging tests: a temporary directory tree, an open live store with two
// customers, and a secrets table for opening it. A gtest fixture is built anew for each test, so
// staged files do not carry over from one test to the next.
struct Stage : ::testing::Test {
  RestoreDir dir;
  DbState state;
  FakeSecrets secrets;
  void SetUp() override {
    // The store file is made before db_init_at opens it. The count of 2 comes back later as
    // live_customers in the report.
    make_store(dir.live(), "live", 2);
    db_init_at(state, dir.live(), secrets.table());
    ASSERT_TRUE(db_health(state).ready);
  }
  // Stages with the fixed time, so the staged name is predictable. Tests that need another time or
  // another DbState call stage_restore_at themselves.
  Result<StagedRestoreReport> stage(const std::string& path, const std::string& source = "picked") {
    return stage_restore_at(state, dir.paths(), path, source, kNow);
  }
  // The names in the staging folder as a set, so a test can compare the whole content and notice
  // leftovers as well as missing files.
  std::set<std::string> staging_files() { return census(dir.staging()); }
};

// Runs one table of bad candidates through the same checks. Every row shares one live store, so a
// row that altered it would also fail the rows after it.
TEST_F(Stage, RefusalsLeaveEverythingAsItWas) {
  const fs::path other = dir.root() / "elsewhere";
  fs::create_directories(other);
  struct Row {
    const char* name;
    // Called in the loop and not while the table is built, so a failure inside it is reported
    // under its own row's name.
    std::function<fs::path()> make;
    std::string want;  // the refusal begins with, or contains, this
  };
  const std::vector<Row> rows = {
      {"missing file", [&] { return other / "gone.db"; },
       "that file isn't there any more. Nothing here was changed (" + (other / "gone.db").string() + ")"},
      {"the live store itself", [&] { return dir.live(); }, "that is the store Korvane is using right now"},
      {"the live store through a symlink",
       [&] {
         // The path text differs from the live one, so comparing strings would miss this; the link
         // has to be followed to the file behind it.
         fs::create_symlink(dir.live(), other / "link.db");
         return other / "link.db";
       },
       "that is the store Korvane is using right now"},
      {"the live store through a hard link",
       [&] {
         // A hard link has no target to resolve: both names are equal entries for one file.
         // Comparing resolved paths would miss it, so the identity of the file itself must count.
         fs::create_hard_link(dir.live(), other / "hard.db");
         return other / "hard.db";
       },
       "that is the store Korvane is using right now"},
      {"a text file named .db",
       [&] {
         write_text(other / "notes.db", "just some notes, not a database\n");
         return other / "notes.db";
       },
       "that file isn't a Korvane backup, or it didn't arrive whole. Nothing here was changed (db: "},
      {"an SQLite file of another program",
       [&] {
         std::string err;
         auto db = Sqlite::open((other / "foreign.db").string(), &err);
         // A sound SQLite database, so opening it succeeds and the refusal has to come from what
         // it contains.
         EXPECT_TRUE(db->exec("CREATE TABLE photos (id INTEGER PRIMARY KEY, name TEXT)"));
         return other / "foreign.db";
       },
       "that file is a database, but it isn't a Korvane backup. Nothing here was changed"},
      {"a newer schema version",
       [&] {
         // Built complete at the current version and then raised by one, so the version number is
         // the one thing that sets it apart from a store that would be taken.
         make_store_at(other / "newer.db", kSchemaVersion);
         std::string err;
         EXPECT_TRUE(Sqlite::open((other / "newer.db").string(), &err)->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)));
         return other / "newer.db";
       },
       "newer-schema: that backup was made by a newer Korvane than this one."},
      {"an extra trigger",
       [&] {
         make_store_at(other / "trigger.db", kSchemaVersion,
                       "CREATE TRIGGER sneaky AFTER INSERT ON action_log BEGIN UPDATE settings SET value_json='\"x\"' "
                       "WHERE key='send_policy'; END");
         return other / "trigger.db";
       },
       "that file is a database, but its layout isn't one Korvane makes"},
      {"an extra view",
       [&] {
         make_store_at(other / "view.db", kSchemaVersion, "CREATE VIEW v AS SELECT * FROM settings");
         return other / "view.db";
       },
       "its layout isn't one Korvane makes"},
      {"an older copy that a later schema step cannot upgrade",
       [&] {
         // Two shifts for one person on one day: the unique index of a later step fails on it.
         make_store_at(other / "two-shifts.db", 23,
                       "INSERT INTO shifts (id, staff_id, date, start_min, dur, created_ms) VALUES "
                       "('a', 's1', '2026-01-05', 540, 240, 1), ('b', 's1', '2026-01-05', 900, 120, 2)");
         return other / "two-shifts.db";
       },
       "that backup comes from an older Korvane and could not be brought up to date, so it was not taken. Nothing "
       "here was changed (migration 24 failed: UNIQUE constraint failed: shifts.staff_id, shifts.date"},
      {"an extra index",
       [&] {
         make_store_at(other / "index.db", kSchemaVersion, "CREATE INDEX extra ON settings(value_json)");
         return other / "index.db";
       },
       "its layout isn't one Korvane makes"},
      {"an index on other columns under our name",
       [&] {
         // Name and table stay the same and the indexed column alone changes, so a check that
         // compared index names would let it through.
         make_store_at(other / "index-cols.db", kSchemaVersion,
                       "DROP INDEX idx_shifts_date; CREATE INDEX idx_shifts_date ON shifts(note)");
         return other / "index-cols.db";
       },
       "its layout isn't one Korvane makes"},
      {"an extra column",
       [&] {
         make_store_at(other / "column.db", kSchemaVersion, "ALTER TABLE settings ADD COLUMN extra TEXT");
         return other / "column.db";
       },
       "its layout isn't one Korvane makes"},
      {"an extra table",
       [&] {
         make_store_at(other / "table.db", kSchemaVersion, "CREATE TABLE extra (x TEXT)");
         return other / "table.db";
       },
       "its layout isn't one Korvane makes"},
      // A settings table that refuses the panic stop's row: the stop could
      // be engaged but never saved, and would be off after a restart.
      {"a foreign CHECK on the settings table",
       [&] {
         // The columns match the genuine table exactly. The CHECK stands on its own after them, so
         // the refusal speaks of a constraint and not of a column.
         make_store_at(other / "check.db", kSchemaVersion,
                       "DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, "
                       "updated_at_ms INTEGER NOT NULL, CHECK (key <> 'kill_switch_paused'))");
         return other / "check.db";
       },
       "(table settings: unexpected constraint check (key <> 'kill_switch_paused'))"},
      {"a foreign CHECK on one column",
       [&] {
         // Here the CHECK belongs to the column's own definition, so the refusal shows the whole
         // column beside the expected one. Both are quoted in lower case, whatever the file wrote.
         make_store_at(other / "column-check.db", kSchemaVersion,
                       "DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY CHECK (key NOT LIKE 'kill%'), "
                       "value_json TEXT NOT NULL, updated_at_ms INTEGER NOT NULL)");
         return other / "column-check.db";
       },
       "(table settings: column key is `key text primary key check (key not like 'kill%')` where this version has "
       "`key text primary key`)"},
      {"a foreign COLLATE",
       [&] {
         // NOCASE on the primary key would make keys that differ only in letter case collide, as
         // 'A' and 'a' would.
         make_store_at(other / "collate.db", kSchemaVersion,
                       "DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY COLLATE NOCASE, "
                       "value_json TEXT NOT NULL, updated_at_ms INTEGER NOT NULL)");
         return other / "collate.db";
       },
       "(table settings: column key is `key text primary key collate nocase` where this version has `key text "
       "primary key`)"},
      {"a conflict clause that drops writes without a word",
       [&] {
         // With this clause, inserting a NULL value_json skips the row and reports success, where
         // the genuine column raises an error.
         make_store_at(other / "ignore.db", kSchemaVersion,
                       "DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL ON "
                       "CONFLICT IGNORE, updated_at_ms INTEGER NOT NULL)");
         return other / "ignore.db";
       },
       "(table settings: column value_json is `value_json text not null on conflict ignore` where this version has "
       "`value_json text not null`)"},
      {"a changed column type",
       [&] {
         // Text affinity would turn stored times into strings, so 1 would be kept as '1' and would
         // sort as text.
         make_store_at(other / "type.db", kSchemaVersion,
                       "DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, "
                       "updated_at_ms TEXT NOT NULL)");
         return other / "type.db";
       },
       "(table settings: column updated_at_ms is `updated_at_ms text not null` where this version has "
       "`updated_at_ms integer not null`)"},
      {"a trigger named in the refusal",
       [&] {
         // RAISE(IGNORE) abandons the insert without an error, so the writer would believe the
         // panic stop's row had been saved.
         make_store_at(other / "trigger2.db", kSchemaVersion,
                       "CREATE TRIGGER keep_running BEFORE INSERT ON settings WHEN NEW.key = 'kill_switch_paused' "
                       "BEGIN SELECT RAISE(IGNORE); END");
         return other / "trigger2.db";
       },
       "(unexpected trigger keep_running on settings)"},
      {"a view named in the refusal",
       [&] {
         make_store_at(other / "view2.db", kSchemaVersion, "CREATE VIEW v2 AS SELECT key FROM settings");
         return other / "view2.db";
       },
       "(unexpected view v2)"},
      {"an index named in the refusal",
       [&] {
         make_store_at(other / "index2.db", kSchemaVersion, "CREATE INDEX extra2 ON settings(value_json)");
         return other / "index2.db";
       },
       "(unexpected index extra2 on settings)"},
      {"a version-24 copy whose step-25 column is not the one the step adds",
       [&] {
         // Step 25 adds practice as INTEGER NOT NULL DEFAULT 0. A column of that name is tolerated
         // at version 24 when its definition is the same, as a row in the accepted layouts shows;
         // this one is plain TEXT.
         make_store_at(other / "practice-text.db", 24,
                       "ALTER TABLE card_decisions ADD COLUMN practice TEXT");
         return other / "practice-text.db";
       },
       "(table card_decisions: unexpected column practice text)"},
      // SQLite refuses to create names beginning "sqlite_", but a crafted
      // file carries them; each is compared like any other object.
      {"an index on settings under a name SQLite keeps for itself",
       [&] {
         // The expression takes abs of -9223372036854775808, whose positive value does not fit in
         // 64 bits, so SQLite raises an overflow error. Other rows give NULL and are indexed
         // normally. The index starts under an ordinary name because CREATE INDEX rejects the
         // reserved prefix.
         make_store_at(other / "sqlite-index.db", kSchemaVersion, std::string("CREATE INDEX stopper ON settings(") +
                                                                      kStopSaveFails + ")");
         rename_in_schema(other / "sqlite-index.db", "stopper", "sqlite_stopper");
         return other / "sqlite-index.db";
       },
       "(unexpected index sqlite_stopper on settings)"},
      {"an autoindex name on a real index",
       [&] {
         // SQLite gives names of this form to the indexes behind PRIMARY KEY and UNIQUE
         // constraints. The single text key of settings accounts for number 1, so number 2 belongs
         // to no constraint, and the name must not earn this index a pass.
         make_store_at(other / "autoindex.db", kSchemaVersion, "CREATE INDEX stopper ON settings(value_json)");
         rename_in_schema(other / "autoindex.db", "stopper", "sqlite_autoindex_settings_2");
         return other / "autoindex.db";
       },
       "(unexpected index sqlite_autoindex_settings_2 on settings)"},
      {"a trigger under a name SQLite keeps for itself",
       [&] {
         make_store_at(other / "sqlite-trigger.db", kSchemaVersion,
                       "CREATE TRIGGER quiet BEFORE INSERT ON settings BEGIN SELECT RAISE(IGNORE); END");
         rename_in_schema(other / "sqlite-trigger.db", "quiet", "sqlite_quiet");
         return other / "sqlite-trigger.db";
       },
       "(unexpected trigger sqlite_quiet on settings)"},
      {"statistics this program never gathers",
       [&] {
         // ANALYZE creates sqlite_stat1 inside the file. The reserved prefix does not excuse the
         // table from the comparison.
         make_store_at(other / "analyzed.db", kSchemaVersion, "ANALYZE");
         return other / "analyzed.db";
       },
       "(unexpected table sqlite_stat1)"},
      {"a counter for a table that has none",
       [&] {
         // SQLite keeps AUTOINCREMENT counters in sqlite_sequence, which accepts ordinary writes.
         // The key of settings is text, so it can have no counter.
         make_store_at(other / "counter-settings.db", kSchemaVersion,
                       "INSERT INTO sqlite_sequence (name, seq) VALUES ('settings', 4)");
         return other / "counter-settings.db";
       },
       "(sqlite_sequence: a counter for settings, which has none)"},
      {"two counters for one table",
       [&] {
         // Nothing in sqlite_sequence makes name unique, so both rows go in and it would be
         // unclear which one counts.
         make_store_at(other / "counter-twice.db", kSchemaVersion,
                       "INSERT INTO sqlite_sequence (name, seq) VALUES ('action_log', 4), ('action_log', 9)");
         return other / "counter-twice.db";
       },
       "(sqlite_sequence: two counters for action_log)"},
      {"a counter that is not a whole number",
       [&] {
         // The columns of sqlite_sequence have no declared type, so SQLite stores the word as it
         // is.
         make_store_at(other / "counter-text.db", kSchemaVersion,
                       "INSERT INTO sqlite_sequence (name, seq) VALUES ('action_log', 'many')");
         return other / "counter-text.db";
       },
       "(sqlite_sequence: the counter of action_log is not a whole number from 0 up)"},
      // Every later row of the table would fail with "database or disk is full".
      {"a counter at its maximum",
       [&] {
         make_store_at(other / "counter-max.db", kSchemaVersion,
                       "INSERT INTO sqlite_sequence (name, seq) VALUES ('action_log', 9223372036854775807)");
         return other / "counter-max.db";
       },
       "that backup has used up the numbers Korvane gives its records, so new records could not be saved, or told "
       "apart, once it came back. Nothing here was changed (the counter of action_log stands at 9223372036854775807)"},
      // The next row would be 2^53, and the one after it reads as the same number in the interface.
      {"a counter just under 2^53",
       [&] {
         make_store_at(other / "counter-2p53.db", kSchemaVersion,
                       "INSERT INTO sqlite_sequence (name, seq) VALUES ('action_log', 9007199254740991)");
         return other / "counter-2p53.db";
       },
       "used up the numbers Korvane gives its records, so new records could not be saved, or told apart, once it "
       "came back. Nothing here was changed (the counter of action_log stands at 9007199254740991)"},
      {"a row numbered just under 2^53",
       [&] {
         // Emptying sqlite_sequence afterwards leaves the high number in the row alone. A check
         // that read just the counters would miss it, since SQLite also looks at the largest
         // existing id when it picks the next one.
         make_store_at(other / "row-2p53.db", kSchemaVersion,
                       "INSERT INTO error_reports (id, source, kind, message, ts) VALUES (9007199254740991, 'ui', "
                       "'web', 'm', 1); DELETE FROM sqlite_sequence");
         return other / "row-2p53.db";
       },
       "(a row of error_reports is numbered 9007199254740991)"},
      {"a row numbered at the top of the range",
       [&] {
         make_store_at(other / "row-max.db", kSchemaVersion,
                       "INSERT INTO error_reports (id, source, kind, message, ts) VALUES (9223372036854775807, 'ui', "
                       "'web', 'm', 1); DELETE FROM sqlite_sequence");
         return other / "row-max.db";
       },
       "(a row of error_reports is numbered 9223372036854775807)"},
      {"a settings table alone at version 0",
       [&] {
         // Carries a table name Korvane uses, so it gets the layout refusal, whereas the photos
         // file above is told it isn't a Korvane backup.
         make_store_at(other / "bare.db", 0, "CREATE TABLE settings (key TEXT, value_json TEXT)");
         return other / "bare.db";
       },
       "its layout isn't one Korvane makes"},
  };
  // Taken once before the first row, so all rows are held to the same starting state.
  const std::string live_before = digest(dir.live());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path p = row.make();
    auto r = stage(p.string());
    // Must stop the test here, because the next lines read r.error(), which a successful result
    // does not have.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Restore);
    EXPECT_NE(r.error().message.find(row.want), std::string::npos) << r.error().message;
    EXPECT_TRUE(staging_files().empty());
    EXPECT_EQ(digest(dir.live()), live_before);
    EXPECT_FALSE(fs::exists(dir.pending()));
  }
}

// The candidate b.db is an ordinary store, so the refusal comes from the pending marker. An armed
// copy must survive, since replacing it would pull away the file the waiting restore relies on.
TEST_F(Stage, AnArmedRestoreRefusesBeforeStagingIsTouched) {
  write_text(dir.staging() / "staged-1.db", "armed copy");
  write_text(dir.pending(), "{}");
  make_store(dir.root() / "b.db", "b");
  auto r = stage((dir.root() / "b.db").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("already waiting to be put back"), std::string::npos);
  EXPECT_EQ(staging_files(), std::set<std::string>{"staged-1.db"});
}

// A name without a folder is looked up among the backups. The counts differ on purpose, 5 in the
// snapshot and 2 live, so swapped fields would show.
TEST_F(Stage, BareSnapshotNameComesFromTheBackupsFolder) {
  make_store(dir.backups() / "dirurar-1700000000000.db", "snap", 5);
  auto r = stage("dirurar-1700000000000.db", "app");
  ASSERT_TRUE(r) << r.error().message;
  // The time comes from the digits in the file name, not from the file's modified time, which
  // would be the moment of this test run.
  EXPECT_EQ(r->snapshot_ms, 1700000000000);
  EXPECT_EQ(r->source, "app");
  EXPECT_EQ(r->staged_file, "staged-" + std::to_string(kNow) + ".db");
  EXPECT_EQ(r->schema_version, kSchemaVersion);
  EXPECT_EQ(r->customers, 5);
  EXPECT_EQ(r->live_customers, 2);
  EXPECT_EQ(r->live_error, "");
  EXPECT_EQ(staging_files(), (std::set<std::string>{r->staged_file, kStagedTicketName}));
  auto t = restore_ticket_read(dir.staging() / kStagedTicketName);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->phase, "staged");
  // Zero means staged but not yet armed.
  EXPECT_EQ(t->armed_ms, 0);
  // The hash is worked out again from the staged file on disk, then matched with the report, so
  // ticket, report and file all have to agree.
  EXPECT_EQ(t->sha256, digest(dir.staging() / r->staged_file));
  EXPECT_EQ(t->sha256, r->sha256);
  EXPECT_EQ(t->bytes, static_cast<int64_t>(fs::file_size(dir.staging() / r->staged_file)));
  // The 15 characters are exactly the opening brace, the quoted key and its colon, which pins
  // staged_file as the first key of the JSON.
  EXPECT_EQ(json_dump(Json(*r)).substr(0, 15), "{\"staged_file\":");
}

TEST_F(Stage, OtherNamesTakeTheModifiedTimeAndASecondStagingReplacesTheFirst) {
  make_store(dir.root() / "shop.db", "shop");
  // The name shop.db holds no time, so the modified time is what's left. Setting it an hour back
  // separates it from the moment of staging.
  fs::last_write_time(dir.root() / "shop.db",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto first = stage_restore_at(state, dir.paths(), (dir.root() / "shop.db").string(), "picked", kNow);
  ASSERT_TRUE(first);
  // The file clock need not count from the Unix epoch. A value passed on without conversion could
  // fall far outside these two bounds.
  EXPECT_GT(first->snapshot_ms, 1600000000000);
  EXPECT_LT(first->snapshot_ms, now_unix_ms());
  // One millisecond later gives the copy another name, so a first copy left behind would show up
  // as a third entry in the folder.
  auto second = stage_restore_at(state, dir.paths(), (dir.root() / "shop.db").string(), "picked", kNow + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(staging_files(), (std::set<std::string>{second->staged_file, kStagedTicketName}));
}

TEST_F(Stage, AnOlderCopyWithoutQuotesCountsZeroAndAClosedStoreIsUnreadable) {
  // The report keeps the copy's own version, 19, and a count it cannot take from so old a layout
  // comes back as 0.
  make_store_at(dir.root() / "old.db", 19);
  // Never initialised, so there is no live store to count. Staging still succeeds, and live_error
  // tells this zero apart from a store that is really empty.
  DbState closed;
  auto r = stage_restore_at(closed, dir.paths(), (dir.root() / "old.db").string(), "picked", kNow);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->schema_version, 19);
  EXPECT_EQ(r->quotes, 0);
  EXPECT_EQ(r->live_error, "unreadable");
  EXPECT_EQ(r->live_customers, 0);
}

// A store copied while another process is writing to it: the rows that are
// only in its write-ahead log are folded into the staged copy.
TEST_F(Stage, ACopyTakenWhileAnotherProcessWritesCountsItsLogRows) {
  const fs::path src = dir.root() / "running" / "data" / kStoreFileName;
  make_store(src, "running", 1);
  // The child reports through this pipe once its rows are committed. Without it the copy could be
  // taken too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string err;
    // The child opens its own connection after the fork, because SQLite connections must not be
    // carried across one.
    auto db = Sqlite::open(src.string(), &err);
    // Automatic checkpoints are switched off so that the two new rows stay in the -wal file and
    // are not moved into the main one.
    bool ok = db && db->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;") &&
              db->exec("INSERT INTO customers (id, display_name, created_ms) VALUES ('w1','n',1), ('w2','n',1)");
    char b = ok ? 'y' : 'n';
    (void)!::write(ready[1], &b, 1);
    // Keeps the connection open until the kill. A clean close of the last connection would fold
    // the log into the store and delete it, and leaving this block would run the rest of the test
    // in the child too.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char b = 0;
  // Waits for the child's byte. The parent has closed its own writing end, so a child that died
  // early gives 0 here and not an endless wait.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  const fs::path copy = dir.root() / "copied" / "dirurar-1700000000001.db";
  fs::create_directories(copy.parent_path());
  fs::copy_file(src, copy);
  // The log has to sit beside the copy under the matching name, or SQLite would not find it and
  // the two rows would be lost.
  fs::copy_file(src.string() + "-wal", copy.string() + "-wal");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Guards the test itself: with an empty log the count below would prove nothing about folding.
  ASSERT_GT(fs::file_size(copy.string() + "-wal"), 0u);

  auto r = stage(copy.string());
  ASSERT_TRUE(r) << r.error().message;
  // One customer from make_store plus w1 and w2 from the log. The set below also shows that no
  // separate log file remains in staging.
  EXPECT_EQ(r->customers, 3);
  EXPECT_EQ(staging_files(), (std::set<std::string>{r->staged_file, kStagedTicketName}));
}

// A statement with the same meaning written otherwise: lower case, a
// comment and a line break after each comma, spaces inside brackets, all
// outside quoted text.
std::string respaced(std::string_view sql) {
  std::string out;
  // Holds the quote character that opened the current text, or 0 outside it. A doubled quote
  // closes and reopens at once, so it passes through unchanged.
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == ',') {
      // The line break is needed to end the comment; without it the rest of the statement would be
      // swallowed. As an example, A(B,'X,Y') keeps 'X,Y' whole, while the comma before it gains
      // the comment.
      out += " , -- next\n    ";
    } else if (c == '(') {
      out += "( /* in */ ";
    } else if (c == ')') {
      out += "\n)";
    } else {
      // The cast matters because tolower is undefined for negative values, which a plain char may
      // hold.
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Genuine stores whose schema text differs from what the steps write today
// are taken: the layouts are compared by what they hold, not by their text.
TEST_F(Stage, GenuineLayoutsWrittenDifferentlyAreTaken) {
  const fs::path other = dir.root() / "elsewhere";
  fs::create_directories(other);
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    // The version the layout is checked against and the one the report must give. A row sets it
    // when its file is left below the current version.
    int64_t version = kSchemaVersion;
  };
  const std::vector<Row> rows = {
      {"other spacing, letter case and comments throughout",
       [](const fs::path& p) {
         std::string err;
         auto db = Sqlite::open(p.string(), &err);
         ASSERT_TRUE(db) << err;
         for (const auto& step : schema_steps()) {
           for (auto sql : step) ASSERT_TRUE(db->exec(respaced(sql))) << respaced(sql);
         }
         ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)));
       }},
      {"counters that have counted rows, some of them since deleted",
       [](const fs::path& p) {
         // The counter of action_log reaches 2 and the deletion leaves one row with id 1. A
         // counter ahead of its rows is normal and must not be refused.
         make_store_at(p, kSchemaVersion,
                       "INSERT INTO action_log (watcher_id, classification, action_text, ts) VALUES ('w', 'c', 'a', 1), "
                       "('w', 'c', 'b', 2); DELETE FROM action_log WHERE action_text = 'b'; INSERT INTO error_reports "
                       "(source, kind, message, ts) VALUES ('ui', 'web', 'm', 1)");
       }},
      // The next row is 2^53 - 1, which the interface still holds exactly.
      {"a counter two below 2^53",
       [](const fs::path& p) {
         make_store_at(p, kSchemaVersion, "INSERT INTO sqlite_sequence (name, seq) VALUES ('action_log', 9007199254740990)");
       }},
      {"a version-24 copy that already has the column step 25 adds",
       [](const fs::path& p) {
         make_store_at(p, 24, "ALTER TABLE card_decisions ADD COLUMN practice INTEGER NOT NULL DEFAULT 0");
       },
       24},
      {"a column that was already there when its step ran",
       [](const fs::path& p) {
         std::string err;
         auto db = Sqlite::open(p.string(), &err);
         ASSERT_TRUE(db) << err;
         // Runs steps 1 to 24, so step 25 is left for db_migrate.
         for (int n = 1; n < 25; ++n) {
           for (auto sql : schema_steps()[static_cast<size_t>(n - 1)]) {
             std::string s(sql);
             const std::string head = "CREATE TABLE card_decisions (";
             // The search from position 0 is a starts-with test. The column goes in first, whereas
             // ADD COLUMN would append it, so the comparison must not depend on column order here.
             if (s.rfind(head, 0) == 0) s.insert(head.size(), "practice INTEGER NOT NULL DEFAULT 0, ");
             ASSERT_TRUE(db->exec(s)) << s;
           }
         }
         // Tells db_migrate where to resume. It then brings the file to the current version, which
         // is why this row keeps the default version.
         ASSERT_TRUE(db->exec("PRAGMA user_version = 24"));
         // Step 25's ADD COLUMN meets the column and goes on.
         auto migrated = db_migrate(*db);
         ASSERT_TRUE(migrated) << migrated.error().message;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first eight characters of the row's name become the file name, as in "counters.db". A
    // new row must differ within those eight, or it would write into an earlier row's file.
    fs::path p = other / (std::string(row.name).substr(0, 8) + ".db");
    row.make(p);
    {
      // Asks the layout check directly, where an empty answer means a match, so a failure shows
      // whether the comparison or a later part of staging is at fault. The inner scope closes this
      // handle before staging opens the file.
      std::string err;
      auto db = Sqlite::open(p.string(), &err, true);
      ASSERT_TRUE(db);
      EXPECT_EQ(restore_schema_mismatch(*db, row.version), "");
    }
    auto r = stage(p.string());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->schema_version, row.version);
  }
}

// Holds one current store against several versions. For an older version, the answer names an
// object that a later step made, such as the index from step 24 when compared with version 23.
TEST(RestoreSchemaCheck, AFreshStoreMatchesItsVersion) {
  RestoreDir d;
  make_store(d.live(), "x");
  std::string err;
  auto db = Sqlite::open(d.live().string(), &err, true);
  struct Case {
    int64_t version;
    const char* want;
  };
  const Case cases[] = {
      {kSchemaVersion, ""},
      // The column step 26 adds is what that step accepts as already there; the table it makes is not.
      {25, "unexpected index sqlite_autoindex_forgotten_conversations_1 on forgotten_conversations"},
      {23, "unexpected index idx_shifts_person_day on shifts"},
      {0, "unexpected index idx_action_log_ts on action_log"},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_schema_mismatch(*db, c.version), c.want) << c.version;
}

}  // namespace
}  // namespace korvane::test
