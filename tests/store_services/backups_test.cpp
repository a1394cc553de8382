// Snapshots and the backups folder: the name rules, listing and pruning, a
// verified snapshot taken beside a live store, its refusals, and what an
// interrupted snapshot leaves behind.
#include "store/backups.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/open_path.h"
#include "store_fixture.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// Splits milliseconds into whole seconds and nanoseconds: 200 becomes 0 s and 200,000,000 ns. Pass
// zero or more, since a negative remainder is not a valid tv_nsec. A failed assertion here returns
// from this helper only, not from the calling test.
void set_mtime_ms(const fs::path& p, int64_t ms) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Looks for the text anywhere in the name, so side files such as "x.db.part-journal" count too.
bool any_part(const fs::path& dir) {
  for (const auto& n : names_in(dir))
    if (n.find(".part") != std::string::npos) return true;
  return false;
}

TEST(BackupNames, SnapshotAndSetAsideRules) {
  struct Case {
    const char* name;
    std::optional<int64_t> snapshot;
    std::optional<int64_t> set_aside;
  };
  // The number must be plain digits that fit an int64_t: one past INT64_MAX gives no time instead
  // of wrapping round. Leading zeros are allowed, so two different names can carry the same time.
  // Snapshot and set-aside names exclude each other, and letter case matters in both.
  const Case cases[] = {
      {"dirurar-1700000000000.db", 1700000000000, std::nullopt},
      {"dirurar-0001.db", 1, std::nullopt},
      {"dirurar-9223372036854775807.db", INT64_MAX, std::nullopt},
      {"dirurar-9223372036854775808.db", std::nullopt, std::nullopt},
      {"dirurar-99999999999999999999.db", std::nullopt, std::nullopt},
      {"dirurar-.db", std::nullopt, std::nullopt},
      {"dirurar--5.db", std::nullopt, std::nullopt},
      {"dirurar-+5.db", std::nullopt, std::nullopt},
      {"dirurar- 5.db", std::nullopt, std::nullopt},
      {"dirurar-12.DB", std::nullopt, std::nullopt},
      {"DIRURAR-12.db", std::nullopt, std::nullopt},
      {"dirurar-abc.db", std::nullopt, std::nullopt},
      {"dirurar-5.db.part", std::nullopt, std::nullopt},
      {"dirurar.pre-restore-5.db", std::nullopt, 5},
      {"dirurar.pre-restore-.db", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot_name_ms(c.name), c.snapshot) << c.name;
    EXPECT_EQ(set_aside_name_ms(c.name), c.set_aside) << c.name;
  }
  EXPECT_EQ(snapshot_name(1700000000000), "dirurar-1700000000000.db");
}

TEST(BackupNames, NameCheckAcceptsOnlyOneBareBackupName) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Both kinds of backup name pass, but only bare. A separator of either style, a drive prefix or
  // a trailing slash is enough for refusal, so an accepted name cannot lead out of the folder it
  // is joined to.
  const Case cases[] = {
      {"dirurar-5.db", true},          {"dirurar.pre-restore-5.db", true}, {"../dirurar-5.db", false},
      {"..\\dirurar-5.db", false},     {"C:dirurar-5.db", false},          {"sub/dirurar-5.db", false},
      {"/tmp/dirurar-5.db", false},    {"dirurar-5.db.part", false},       {"staged-5.db", false},
      {"dirurar-5.db/", false},        {".", false},                       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_name_check(c.text).has_value(), c.accepted) << c.text;
}

TEST(BackupFiles, SidecarsAndDigest) {
  TempDataHome t;
  fs::path db = t.path() / "x.db";
  EXPECT_EQ(sidecar_path(db, "-wal"), t.path() / "x.db-wal");
  EXPECT_EQ(sidecar_path(db, ""), db);
  // The empty suffix is the database itself, so this makes the main file and its three side files.
  for (const char* s : {"", "-wal", "-shm", "-journal"}) touch(sidecar_path(db, s));
  touch(t.path() / "x.db-other");
  remove_with_sidecars(db);
  remove_with_sidecars(db);  // nothing left to remove is no failure
  // Removal goes by exact suffixes, not by the prefix "x.db", so this neighbour stays.
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"x.db-other"});

  touch(db, "abc");
  // The published SHA-256 test value for the three bytes "abc", which also requires touch to write
  // no newline.
  EXPECT_EQ(file_sha256(db).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = file_sha256(t.path() / "gone.db");
  EXPECT_EQ(missing.error(), "could not read " + (t.path() / "gone.db").string() + ": No such file or directory");
}

TEST(BackupFolder, ListingOrderAndWhatItShows) {
  TempDataHome t;
  fs::path d = t.path();
  touch(d / "dirurar-100.db", "12345");
  touch(d / "dirurar-300.db");
  touch(d / "dirurar-0300.db");  // same time as the one above: name order decides
  touch(d / "dirurar-abc.db");
  // No number can be read from this name, so its place in the list comes from the modified time.
  set_mtime_ms(d / "dirurar-abc.db", 200);
  touch(d / "dirurar-12.DB");
  // The upper-case extension still gets the file listed, but not as a stamped name: the list shows
  // the modified time 50, not the 12 in the name.
  set_mtime_ms(d / "dirurar-12.DB", 50);
  touch(d / "dirurar-99999999999999999999.db");
  // The digits overflow an int64_t, so this one falls back to its modified time as well.
  set_mtime_ms(d / "dirurar-99999999999999999999.db", 150);
  for (const char* other : {"DIRURAR-12.db", "dirurar-5.db.part", "dirurar-5.db-wal", "dirurar.pre-restore-9.db",
                            "notes.txt"}) {
    touch(d / other);
  }
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& e : backup_list_snapshots(d)) got.emplace_back(e.file, e.modified_ms);
  // Newest first. On equal times the greater name wins: "dirurar-300.db" precedes
  // "dirurar-0300.db" because '3' sorts after '0'.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"dirurar-300.db", 300}, {"dirurar-0300.db", 300}, {"dirurar-abc.db", 200},
      {"dirurar-99999999999999999999.db", 150}, {"dirurar-100.db", 100}, {"dirurar-12.DB", 50},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(backup_list_snapshots(d).back().file, "dirurar-12.DB");
  // Index 4 is "dirurar-100.db", the one file written with five bytes.
  EXPECT_EQ(backup_list_snapshots(d)[4].bytes, 5);
  EXPECT_TRUE(backup_list_snapshots(d / "missing").empty());
}

TEST(BackupFolder, PruneKeepsTheTenNewestByTheirNames) {
  struct Case {
    const char* name;
    int snapshots;
    int64_t pruned;
  };
  for (const Case& c : {Case{"twelve", 12, 2}, Case{"ten", 10, 0}, Case{"three", 3, 0}}) {
    TempDataHome t;
    for (int i = 1; i <= c.snapshots; ++i) {
      touch(t.path() / snapshot_name(i * 1000));
      // Modified times run against the names: with twelve files, number 1 gets 99,000 ms and
      // number 12 gets 88,000 ms. Pruning by modified time would delete 12 and 11 instead of 1 and
      // 2.
      set_mtime_ms(t.path() / snapshot_name(i * 1000), (100 - i) * 1000);  // mtimes do not count
    }
    // None of these five is a strictly stamped snapshot name, so they are neither deleted nor
    // counted towards the ten. With twelve snapshots, 12 - 2 + 5 = 15 files remain.
    for (const char* keep : {"dirurar-abc.db", "dirurar-1.DB", "dirurar-99999999999999999999.db",
                             "dirurar.pre-restore-1.db", "dirurar-1.db.part"}) {
      touch(t.path() / keep);
    }
    EXPECT_EQ(backup_prune_keep_newest(t.path()), c.pruned) << c.name;
    for (int i = 1; i <= c.snapshots; ++i) {
      // Numbers up to c.pruned are the oldest and must be gone, while those above it must still be
      // there.
      EXPECT_EQ(fs::exists(t.path() / snapshot_name(i * 1000)), i > c.pruned) << c.name << " " << i;
    }
    EXPECT_EQ(names_in(t.path()).size(), static_cast<size_t>(c.snapshots - c.pruned + 5)) << c.name;
  }
}

TEST(BackupFolder, StalePartsOfOurOwnNamingAreCleared) {
  TempDataHome t;
  // Side files count as stale even when their ".part" is gone, as for 6 and 7 here.
  for (const char* n : {"dirurar-5.db.part", "dirurar-5.db.part-journal", "dirurar-6.db.part-wal",
                        "dirurar-7.db.part-journal"}) {
    touch(t.path() / n);
  }
  // These differ from the program's own temporary names in prefix, in number or in lacking
  // ".part", so clearing has to leave them.
  for (const char* n : {"dirurar-5.db", "other.db.part", "dirurar-x.db.part", "staged-5.db.part", "dirurar-5.db-journal"}) {
    touch(t.path() / n);
  }
  // A part that a snapshot (of this process or another) is writing is
  // locked by it: neither it nor its side file goes.
  touch(t.path() / "dirurar-8.db.part");
  touch(t.path() / "dirurar-8.db.part-journal");
  // An flock lock belongs to the open file description, so this descriptor shuts out a second open
  // even within the same process. That lets the test stand in for another writer.
  int held = ::open((t.path() / "dirurar-8.db.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Counts the four files of the first list. The locked part and its journal are passed over.
  EXPECT_EQ(backup_clear_stale_parts(t.path()), 4);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dirurar-5.db", "dirurar-5.db-journal", "dirurar-8.db.part",
                                                          "dirurar-8.db.part-journal", "dirurar-x.db.part",
                                                          "other.db.part", "staged-5.db.part"}));
  // Once its writer lets go (or dies), it is stale like any other.
  ::close(held);
  // Closing the only descriptor released the lock, so the part and its journal both go now.
  EXPECT_EQ(backup_clear_stale_parts(t.path()), 2);
  EXPECT_FALSE(fs::exists(t.path() / "dirurar-8.db.part-journal"));
}

TEST(OpenBackupsDir, PathTravelsAsOneArgumentWithoutAShell) {
  TempDataHome t;
  fs::path script = t.path() / "fake-open";
  fs::path log = t.path() / "args.txt";
  {
    // The inner block closes the stream before the script is run: its text must be on disk, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream s(script);
    // The script records its argument count and first argument in a ".tmp" file and then renames
    // it. The log thus appears complete, and the wait below cannot pick up a half-written one.
    s << "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$1\"; } > '" << log.string() << ".tmp'\nmv '" << log.string()
      << ".tmp' '" << log.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // A shell would split this at the blanks and the semicolon and run the substitutions. Arriving
  // unchanged as a single argument shows that none was involved.
  const std::string odd = (t.path() / "my backups; touch pwned $(id) `id`").string();
  ASSERT_TRUE(open_path_with(script.string(), odd));
  // The script runs in a process of its own, so wait for its log, for 1000 sleeps of 10 ms, about
  // 10 s, at the most.
  for (int i = 0; i < 1000 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(log);
  std::string argc, arg;
  std::getline(in, argc);
  std::getline(in, arg);
  EXPECT_EQ(argc, "1");
  EXPECT_EQ(arg, odd);
  EXPECT_FALSE(fs::exists("pwned"));

  // A program that cannot be started must be reported to the caller, not lost in the launched
  // process.
  auto missing = open_path_with((t.path() / "no-such-program").string(), "/tmp");
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// ---- snapshots of a live store

class SnapshotTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
    fs::create_directories(backups());
    // Gives three tables known rows, so a snapshot that lost a table would differ in its dump. The
    // damaged-index case also needs the two jobs rows.
    sql("INSERT INTO jobs (key, kind, payload_json, created_ms) VALUES ('a','k','{}',1), ('b','k','[]',2);"
        "INSERT INTO settings (key, value_json, updated_at_ms) VALUES ('x','1',1);"
        "INSERT INTO usage_log (ts, lane, purpose, prompt_chars, completion_chars) VALUES (1,'local','chat',1,1);");
  }

  // Every row of every table, in one text, read through a connection of its own.
  static std::string dump(const fs::path& file) {
    std::string err;
    auto db = Sqlite::open(file.string(), &err, true);
    EXPECT_TRUE(db) << err;
    // Two files that both fail to open would give equal texts, but the expectation above has
    // already failed the test by then.
    if (!db) return "";
    std::string out;
    std::vector<std::string> tables;
    {
      // The inner block ends this statement before the tables are read. A failed prepare or step
      // ends the loop in the same way as the last row.
      auto st = db->prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
      while (st && st->step().value_or(false)) tables.push_back(st->text(0));
    }
    for (const auto& t : tables) {
      // Sorting by the first column makes the text independent of the order in which rows are
      // stored. For jobs it gives "jobs:a|k|{}|1|;b|k|[]|2|;".
      auto st = db->prepare("SELECT * FROM \"" + t + "\" ORDER BY 1");
      out += t + ":";
      while (st && st->step().value_or(false)) {
        for (int i = 0; i < st->column_count(); ++i) out += st->text(i) + "|";
        out += ";";
      }
      out += "\n";
    }
    auto v = db->query_i64("PRAGMA user_version");
    // The result is checked on two levels, the query and then its value. Without either, the
    // version is written as -1.
    out += "v" + std::to_string(v && *v ? **v : -1);
    return out;
  }
};

TEST_F(SnapshotTest, SnapshotOpensPassesTheCheckAndHoldsTheSameRows) {
  auto e = backup_snapshot_locked(*state, backups(), 1700000000000);
  ASSERT_TRUE(e) << app_error_text(e.error().error);
  EXPECT_EQ(e->file, "dirurar-1700000000000.db");
  EXPECT_EQ(e->modified_ms, 1700000000000);
  EXPECT_EQ(e->bytes, static_cast<int64_t>(fs::file_size(backups() / e->file)));
  EXPECT_TRUE(backup_verify_integrity(backups() / e->file));
  EXPECT_EQ(dump(backups() / e->file), dump(store_path()));
  // Equal dumps alone would also hold if both lacked the rows, so this checks that the rows are
  // really there.
  EXPECT_NE(dump(store_path()).find("jobs:a|k|{}|1|;b|k|[]|2|;"), std::string::npos);
  // A self-contained file: no side files, and none appear after reading it.
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"dirurar-1700000000000.db"});
}

TEST_F(SnapshotTest, TheStoreLockIsFreeWhileTheCopyIsChecked) {
  SnapshotHooks hooks;
  bool lock_was_free = false;
  hooks.after_copy = [&](const fs::path&) {
    // Only tries the lock, so a snapshot that still held it would fail the test instead of hanging
    // it.
    std::unique_lock lk(state->mu, std::try_to_lock);
    lock_was_free = lk.owns_lock();
    if (lk.owns_lock()) {
      // Written after the copy began: in the live store, not in the snapshot.
      ASSERT_TRUE(state->conn->exec("INSERT INTO jobs (key, kind, payload_json, created_ms) VALUES ('late','k','',3)"));
    }
  };
  auto e = backup_snapshot_locked(*state, backups(), 42, &hooks);
  ASSERT_TRUE(e) << app_error_text(e.error().error);
  EXPECT_TRUE(lock_was_free);
  std::string snap = dump(backups() / e->file);
  // The late row is missing here yet present in the live store, so the file holds the state from
  // before the hook ran.
  EXPECT_EQ(snap.find("late|"), std::string::npos);
  EXPECT_NE(dump(store_path()).find("late|"), std::string::npos);
}

TEST_F(SnapshotTest, WritesDuringTheSnapshotLeaveItAConsistentPrefix) {
  // Enough data that the copy takes a while.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
      "INSERT INTO usage_log (ts, lane, purpose, prompt_chars, completion_chars) "
      "SELECT i, 'cloud', hex(randomblob(200)), i, i FROM n;");
  // Shared by both threads without a lock, so it has to be atomic.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Write i stores created_ms = 1000 + i. An unbroken run of numbers from the start is what
    // makes a gap visible below.
    for (int i = 0; !stop; ++i) {
      auto r = with_db(*state, [&](Sqlite& db) -> Status {
        auto st = db.prepare("INSERT INTO jobs (key, kind, payload_json, created_ms) VALUES (?1, 'w', '', ?2)");
        if (!st) return fail(st.error());
        return st->bind_all("w" + std::to_string(i), static_cast<int64_t>(1000 + i)).run();
      });
      ASSERT_TRUE(r);
    }
  });
  auto e = backup_snapshot_locked(*state, backups(), 7);
  stop = true;
  // The join comes before the assertion: returning from the test with a joinable thread would
  // terminate the program, and the thread uses locals of this function.
  writer.join();
  ASSERT_TRUE(e) << app_error_text(e.error().error);
  std::string err;
  auto snap = Sqlite::open((backups() / e->file).string(), &err, true);
  ASSERT_TRUE(snap);
  auto n = snap->query_i64("SELECT count(*) FROM jobs WHERE kind = 'w'");
  // With writes 0 to 41 the maximum is 1041, and 1041 - 999 = 42 equals the row count. A lost
  // write in between would leave the count lower. COALESCE covers a snapshot without any such row,
  // where both sides are 0.
  auto top = snap->query_i64("SELECT COALESCE(MAX(created_ms) - 999, 0) FROM jobs WHERE kind = 'w'");
  ASSERT_TRUE(n && top);
  EXPECT_EQ(**n, **top) << "every write up to the snapshot's point, none after a gap";
}

TEST_F(SnapshotTest, SameMillisecondIsRefusedAndTheFirstStays) {
  auto first = backup_snapshot_locked(*state, backups(), 5);
  ASSERT_TRUE(first);
  // The digest taken before the second attempt shows that the refusal leaves the first file's
  // content unchanged.
  auto before = file_sha256(backups() / "dirurar-5.db");
  auto second = backup_snapshot_locked(*state, backups(), 5);
  ASSERT_FALSE(second);
  EXPECT_EQ(app_error_text(second.error().error), "db: backup refused: dirurar-5.db already exists");
  // Keeps an ordinary refusal apart from a store that is not open, which sets this flag.
  EXPECT_FALSE(second.error().store_closed);
  EXPECT_EQ(file_sha256(backups() / "dirurar-5.db"), before);
}

TEST_F(SnapshotTest, StaleTemporaryOfTheSameTimeDoesNotBlock) {
  // No process holds a lock on these parts, so the snapshot can treat them as stale. The one
  // stamped 3 shows that the clearing covers other times than its own.
  touch(backups() / "dirurar-5.db.part", "junk from a crash");
  touch(backups() / "dirurar-5.db.part-journal", "junk");
  touch(backups() / "dirurar-3.db.part", "an older crash");
  ASSERT_TRUE(backup_snapshot_locked(*state, backups(), 5));
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"dirurar-5.db"});
}

TEST_F(SnapshotTest, DamagedCopyIsRefusedAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string error_start;
  };
  // Goes straight to SQLite's C interface to alter the copy behind the store's back.
  auto raw_exec = [](const fs::path& p, const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // In the first case the index is redefined over kind while its stored entries stay as they were,
  // so the integrity check finds rows that do not match. Garbage bytes still open, because SQLite
  // reads the header only when first needed, and so they fail at the check. A missing file already
  // fails at opening. The expected texts tell these stages apart.
  const Case cases[] = {
      {"an index out of step with its table",
       [&](const fs::path& p) {
         raw_exec(p, "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='CREATE INDEX idx_jobs_created "
                     "ON jobs(kind)' WHERE name='idx_jobs_created';");
       },
       "db: backup verify failed: row "},
      {"not a database at all", [](const fs::path& p) { touch(p, std::string(8192, 'z')); },
       "db: backup verify failed (integrity check unreadable): file is not a database"},
      {"gone", [](const fs::path& p) { fs::remove(p); },
       "db: backup verify failed (not a readable database): unable to open database file"},
  };
  int64_t t = 100;
  for (const auto& c : cases) {
    SnapshotHooks hooks{c.damage};
    // Each case uses a new time, 101 to 103.
    auto e = backup_snapshot_locked(*state, backups(), ++t, &hooks);
    ASSERT_FALSE(e) << c.name;
    std::string text = app_error_text(e.error().error);
    EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << c.name << ": " << text;
    // Neither the final name nor a leftover ".part" may remain after a refusal.
    EXPECT_TRUE(names_in(backups()).empty()) << c.name;
  }
  EXPECT_TRUE(backup_verify_integrity(store_path())) << "the live store is untouched";
}

TEST(SnapshotClosedStore, IsTheDistinctNotInitializedFailure) {
  TempDataHome t;
  DbState s;
  auto e = backup_snapshot_locked(s, t.path(), 1);
  ASSERT_FALSE(e);
  // The flag lets a caller recognise an unopened store without comparing the error text.
  EXPECT_TRUE(e.error().store_closed);
  EXPECT_EQ(app_error_text(e.error().error), "db: db not initialized");
}

// A process killed part-way through a snapshot leaves its ".part" behind; the
// next snapshot clears it.
TEST_F(SnapshotTest, KilledSnapshotLeavesNoPartAfterTheNextOne) {
  // hex doubles the 300 random bytes to 600 characters, so 60,000 rows make about 36 MB. The copy
  // must last long enough to be killed part-way.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 60000) "
      "INSERT INTO usage_log (ts, lane, purpose, prompt_chars, completion_chars) "
      "SELECT i, 'cloud', hex(randomblob(300)), i, i FROM n;");
  struct Case {
    const char* name;
    bool stall_after_copy;  // else killed while the copy is written
  };
  int64_t t = 1000;
  for (const Case& c : {Case{"while copying", false}, Case{"before the check", true}}) {
    int64_t when = ++t;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process of its own, with its own connection, as the program would be.
      DbState child;
      std::string err;
      // An SQLite connection must not be used across a fork, so the child opens its own instead of
      // using state.
      child.conn = Sqlite::open(store_path().string(), &err);
      // Holds the child between copy and check until it is killed. The loop is there because pause
      // returns after a handled signal.
      SnapshotHooks stall{[](const fs::path&) {
        for (;;) pause();
      }};
      (void)backup_snapshot_locked(child, backups(), when, c.stall_after_copy ? &stall : nullptr);
      // Reached only if the snapshot ends before the kill. _exit leaves without running the
      // parent's destructors and exit handlers in the child, which could remove the test's folder.
      _exit(0);
    }
    bool seen = false;
    // Waits for the part to appear, for at least 20,000 × 500 µs = 10 s before giving up.
    for (int i = 0; i < 20000 && !seen; ++i) {
      seen = fs::exists(backups() / (snapshot_name(when) + ".part"));
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // SIGKILL cannot be caught, so the child gets no chance to tidy up. Killing and reaping come
    // before the assertions, so a failed one leaves no stalled child behind.
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(seen) << c.name;
    ASSERT_TRUE(WIFSIGNALED(st)) << c.name << ": the snapshot ended before it could be interrupted";
    EXPECT_TRUE(any_part(backups())) << c.name;
  }
  // The kernel dropped the dead child's lock, so what it left behind can be cleared by this
  // snapshot.
  auto e = backup_snapshot_locked(*state, backups(), ++t);
  ASSERT_TRUE(e) << app_error_text(e.error().error);
  EXPECT_FALSE(any_part(backups())) << ::testing::PrintToString(names_in(backups()));
  // A killed snapshot must not show up under its final name either, so the new file stands alone.
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{e->file});
}

// Two programs on one store taking snapshots at the same time (each with its
// own times): each one's clean-up leaves the other's part alone while it is
// written, and both finish with a whole, checked file.
TEST_F(SnapshotTest, TwoProcessesSnapshottingAtOnceBothFinish) {
  // Here 20,000 rows of 400 hex characters give about 8 MB, which makes it likely that the two
  // processes' copies overlap.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
      "INSERT INTO usage_log (ts, lane, purpose, prompt_chars, completion_chars) "
      "SELECT i, 'cloud', hex(randomblob(200)), i, i FROM n;");
  constexpr int kEach = 6;
  std::vector<pid_t> children;
  for (int who = 0; who < 2; ++who) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DbState child;
      std::string err;
      child.conn = Sqlite::open(store_path().string(), &err);
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        // One child takes the even times 5000 to 5010, the other the odd ones 5001 to 5011. A
        // shared millisecond would be refused because the name already exists.
        auto e = backup_snapshot_locked(child, backups(), 5000 + 2 * i + who);
        if (!e) {
          std::fprintf(stderr, "snapshot %d of %d failed: %s\n", i, who, app_error_text(e.error().error).c_str());
          ++failed;
        }
      }
      // The exit status carries the number of failures to the parent. It is at most 6, well within
      // the eight bits that waitpid passes on.
      _exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A child that crashed has no exit status to read, so this comes first.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "snapshots failed";
  }
  auto names = names_in(backups());
  // Twelve names in all, which also means that no ".part" or side file is left over.
  EXPECT_EQ(names.size(), static_cast<size_t>(2 * kEach)) << ::testing::PrintToString(names);
  for (const auto& n : names) EXPECT_TRUE(backup_verify_integrity(backups() / n)) << n;
}

}  // namespace
}  // namespace korvane::test
