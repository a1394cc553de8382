// The backup sweep: which outcome each state of the folder, the settings and
// the panic stop leads to, and what a done sweep did.
#include "store/backup_sweep.h"

#include <fstream>

#include "kernel/helpers.h"
#include "store_fixture.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// The sweep reads its time from opt.now, so a fixed clock makes the age of a stamped snapshot
// exact to the millisecond.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kDay = 86'400'000;

class SweepTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
    fs::create_directories(backups());
  }
  // Runs one sweep at a chosen time. A sweep that returns an error is reported here and replaced
  // by an empty outcome, so the caller's own checks still run and r is not read without a value.
  BackupSweepOutcome sweep(bool paused = false, int64_t now = kNow, const SnapshotHooks* hooks = nullptr) {
    SweepOptions opt;
    opt.paused = paused;
    opt.now = [now] { return now; };
    opt.snapshot = hooks;
    auto r = db_backup_sweep(*state, opt);
    EXPECT_TRUE(r) << app_error_text(r.error());
    return r.value_or(BackupSweepOutcome{});
  }
};

TEST_F(SweepTest, PanicStopAndCadence) {
  struct Case {
    const char* name;
    bool paused;
    std::optional<std::string> cadence;  // stored text
    const char* outcome;
  };
  const Case cases[] = {
      {"panic stop beats manual", true, "\"manual\"", "stopped"},
      {"panic stop", true, std::nullopt, "stopped"},
      {"manual", false, "\"manual\"", "manual"},
      {"manual with blanks around the JSON", false, " \"manual\" ", "manual"},
      {"other letter case", false, "\"Manual\"", "done"},
      {"bare word, not JSON", false, "manual", "done"},
      {"daily", false, "\"daily\"", "done"},
      {"not a string", false, "[\"manual\"]", "done"},
      {"no row", false, std::nullopt, "done"},
  };
  // Each case sweeps one millisecond later than the one before, so the snapshot names differ from
  // case to case.
  int64_t now = kNow;
  for (const auto& c : cases) {
    // A snapshot left by an earlier done case would turn the next one into fresh. The folder is
    // not made again, so the done cases also show that a sweep copes with a missing folder.
    fs::remove_all(backups());
    // The row outlives a case, so a case without a cadence has to delete what the previous one
    // stored.
    if (c.cadence) set_setting("backup_cadence_v1", *c.cadence);
    else ASSERT_TRUE(state->conn->exec("DELETE FROM settings WHERE key = 'backup_cadence_v1'"));
    auto o = sweep(c.paused, ++now);
    EXPECT_EQ(o.outcome, c.outcome) << c.name;
    if (o.outcome != std::string("done")) {
      // Compares the JSON from the file field to its end, which pins field order as well as the
      // idle values. If that field were absent, find would give npos and substr would throw.
      EXPECT_EQ(json_dump(Json(o)).substr(json_dump(Json(o)).find(",\"file\"")),
                R"(,"file":"","bytes":0,"modified_ms":0,"pruned":0,"offsite":"none","offsite_folder":"",)"
                R"("offsite_landed_ms":0,"error":""})")
          << c.name;
      EXPECT_TRUE(backup_list_snapshots(backups()).empty()) << c.name;
    }
  }
}

TEST_F(SweepTest, FreshnessBoundaries) {
  struct Case {
    const char* name;
    std::optional<int64_t> newest;  // time in the newest snapshot's name
    const char* outcome;
  };
  // A stamp holds a backup off while it lies less than a day from now on either side: 86,399,999
  // ms old is fresh, 86,400,000 ms old is not.
  const Case cases[] = {
      {"empty folder", std::nullopt, "done"},
      {"86,399,999 ms old", kNow - (kDay - 1), "fresh"},
      {"86,400,000 ms old", kNow - kDay, "done"},
      {"taken this very moment", kNow, "fresh"},
      {"an hour in the future", kNow + 3'600'000, "fresh"},
      {"less than a day in the future", kNow + kDay - 1, "fresh"},
      // Stamped by a clock set years ahead: it must not hold off backups until then.
      {"years in the future", kNow + 3000 * kDay, "done"},
      {"as far ahead as a name can be", INT64_MAX, "done"},
  };
  for (const auto& c : cases) {
    fs::remove_all(backups());
    fs::create_directories(backups());
    if (c.newest) touch(backups() / snapshot_name(*c.newest));
    auto o = sweep();
    EXPECT_EQ(o.outcome, c.outcome) << c.name;
  }
}

TEST_F(SweepTest, FreshnessLooksPastAFutureStampToTheNewestRealOne) {
  // In a newest-first list this stamp comes ahead of the one from a second ago. Judging by the
  // first entry alone would give done.
  touch(backups() / snapshot_name(kNow + 3000 * kDay));
  touch(backups() / snapshot_name(kNow - 1000));
  EXPECT_EQ(sweep().outcome, "fresh");
}

TEST_F(SweepTest, FreshnessCountsAnyListedNameByItsModifiedTime) {
  touch(backups() / "dirurar-manual-copy.db");  // listed by its modified time, which is now
  // Uses the real clock because the modified time comes from the file system. Measured against
  // kNow, that time would lie far in the future and not count as fresh.
  EXPECT_EQ(sweep(false, now_unix_ms()).outcome, "fresh");
}

TEST_F(SweepTest, DoneSnapshotsPrunesAndReports) {
  // Ten days old, so none counts as fresh. With the new snapshot there are 12, and keeping ten
  // removes the two oldest, i = 1 and i = 2.
  for (int i = 1; i <= 11; ++i) touch(backups() / snapshot_name(kNow - 10 * kDay + i));
  auto o = sweep();
  EXPECT_EQ(o.outcome, "done");
  EXPECT_EQ(o.file, snapshot_name(kNow));
  EXPECT_EQ(o.modified_ms, kNow);
  EXPECT_EQ(o.bytes, static_cast<int64_t>(fs::file_size(backups() / o.file)));
  EXPECT_EQ(o.pruned, 2);
  EXPECT_FALSE(fs::exists(backups() / snapshot_name(kNow - 10 * kDay + 1)));
  EXPECT_FALSE(fs::exists(backups() / snapshot_name(kNow - 10 * kDay + 2)));
  EXPECT_EQ(backup_list_snapshots(backups()).size(), 10u);
  EXPECT_EQ(o.offsite, "none");
  EXPECT_EQ(o.offsite_folder, "");
  EXPECT_EQ(o.offsite_landed_ms, 0);
  EXPECT_EQ(o.error, "");
}

TEST_F(SweepTest, OffsiteOutcomes) {
  fs::path stick = home.path() / "stick";
  fs::create_directories(stick);
  // The setting holds JSON, so the path is stored as a quoted JSON string.
  set_setting("backup_destination_v1", json_dump(Json(stick.string())));
  auto landed = sweep(false, kNow);
  EXPECT_EQ(landed.offsite, "ok");
  EXPECT_EQ(landed.offsite_folder, stick.string());
  EXPECT_EQ(landed.offsite_landed_ms, kNow);

  fs::remove_all(stick);  // unplugged
  // One full day later the first snapshot is no longer fresh. Any earlier and the sweep would stop
  // at fresh without trying the copy to the folder.
  auto later = sweep(false, kNow + kDay);
  EXPECT_EQ(later.outcome, "done");
  EXPECT_EQ(later.offsite, "failed");
  EXPECT_EQ(later.offsite_folder, stick.string());
  EXPECT_EQ(later.offsite_landed_ms, kNow) << "the earlier landing";
}

TEST_F(SweepTest, FailedSnapshotIsAnOutcomeNotAFailure) {
  // The hook overwrites the temporary copy before it is verified, so the snapshot fails at the
  // check.
  SnapshotHooks damage{[](const fs::path& temp) { std::ofstream(temp) << std::string(8192, 'z'); }};
  // Eleven is one more than pruning keeps. A prune after the failed snapshot would therefore show
  // up as a missing file.
  for (int i = 1; i <= 11; ++i) touch(backups() / snapshot_name(i));
  auto o = sweep(false, kNow, &damage);
  EXPECT_EQ(o.outcome, "failed");
  EXPECT_EQ(o.error.rfind("db: backup verify failed", 0), 0u) << o.error;
  EXPECT_EQ(o.pruned, 0);
  EXPECT_EQ(o.file, "");
  EXPECT_EQ(backup_list_snapshots(backups()).size(), 11u) << "nothing pruned";
}

TEST(SweepClosedStore, FailsTheCommand) {
  TempDataHome home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  DbState s;
  SweepOptions opt;
  auto r = db_backup_sweep(s, opt);
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "db: db not initialized");
  // The same unopened store now gives an outcome instead of an error, so the panic stop has to be
  // checked before the connection.
  opt.paused = true;
  auto stopped = db_backup_sweep(s, opt);
  ASSERT_TRUE(stopped) << "a stopped sweep never touches the store";
  EXPECT_EQ(stopped->outcome, "stopped");
}

TEST(SweepCadence, OnlyTheExactJsonStringIsManual) {
  EXPECT_TRUE(backup_cadence_is_manual("\"manual\""));
  EXPECT_FALSE(backup_cadence_is_manual(std::nullopt));
  // A blank inside the quotes changes the string and text after them spoils the JSON, whereas
  // blanks around the whole value are accepted, as the cadence table above shows.
  EXPECT_FALSE(backup_cadence_is_manual("\"manual \""));
  EXPECT_FALSE(backup_cadence_is_manual("\"manual\" x"));
}

}  // namespace
}  // namespace korvane::test
