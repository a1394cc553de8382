// Finding restore candidates and managing set-aside copies.
#include <gtest/gtest.h>

#include "restore_fixture.h"
#include "store/restore_candidates.h"

namespace korvane::test {
namespace {

// Small text files in a temporary tree stand in for backups, so the results depend on names,
// places and file kinds, and listing must not need a readable store. Probing merges the candidates
// from several places into one list, while set-asides are listed from, and removed in, a single
// backups folder. In both listings the number in the file name serves as the time, newest first.
// Removal checks the form of the name before it looks for the file, so a foreign name and a
// missing copy give different errors.
TEST(RestoreProbe, PlacesInOrderSnapshotNamesOnlyNewestFirst) {
  RestoreDir d;
  const fs::path dest = d.root() / "dest", usb = d.root() / "usb", dl = d.root() / "dl";
  for (auto n : {"dirurar-3.db", "dirurar.pre-restore-5.db", "staged-5.db", "dirurar-5.db.part", "dirurar-5.db-wal",
                 "DIRURAR-5.db", "dirurar-5.DB"}) {
    write_text(d.backups() / n, "x");
  }
  fs::create_directories(d.backups() / "dirurar-99.db");  // a folder is never a candidate
  fs::create_symlink(d.backups() / "dirurar-3.db", d.backups() / "dirurar-98.db");
  write_text(dest / "Korvane backups" / "dirurar-7.db", "xx");
  write_text(usb / "dirurar-5.db", "x");
  write_text(usb / "Korvane backups" / "dirurar-9.db", "x");
  write_text(usb / "Korvane backups" / "dirurar-7.db", "x");
  write_text(dl / "dirurar-1.db", "x");

  // The drive "no-medium" is never created: a place that cannot be read adds nothing and must not
  // end the probe.
  ProbePlaces p{d.backups(), dest, {usb, d.root() / "no-medium"}, dl, {}};
  auto got = restore_probe_places(p);
  std::vector<std::string> seen;
  for (const auto& c : got) seen.push_back(fs::relative(c.path, d.root()).string() + " " + c.source);
  // The two files numbered 7 tie, and the removable one comes before the destination one.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "usb/Korvane backups/dirurar-9.db removable",
                      "usb/Korvane backups/dirurar-7.db removable",
                      "dest/Korvane backups/dirurar-7.db destination",
                      "usb/dirurar-5.db removable",
                      "data/backups/dirurar-3.db app",
                      "dl/dirurar-1.db downloads",
                  }));
  EXPECT_EQ(got[2].bytes, 2);
  // The 7 comes from the name, since the file itself was written only moments ago.
  EXPECT_EQ(got[2].modified_ms, 7);
}

TEST(RestoreProbe, TheBudgetStopsLaterPlacesButNotTheAppsOwn) {
  RestoreDir d;
  write_text(d.backups() / "dirurar-3.db", "x");
  write_text(d.root() / "usb" / "dirurar-4.db", "x");
  write_text(d.root() / "dl" / "dirurar-5.db", "x");
  // The clock jumps past the budget while the first removable drive is searched.
  int64_t t = 0;
  int calls = 0;
  ProbePlaces p{d.backups(), std::nullopt, {d.root() / "usb"}, d.root() / "dl", [&] {
                  // Calls one to three return 0 and the fourth onwards is past the budget, so an
                  // added or dropped clock read in the probe shifts where the search stops.
                  if (++calls > 3) t = kProbeBudgetMs + 1;
                  return t;
                }};
  auto got = restore_probe_places(p);
  std::vector<int64_t> ms;
  for (const auto& c : got) ms.push_back(c.modified_ms);
  // Had downloads been searched, its 5 would lead the list.
  EXPECT_EQ(ms, (std::vector<int64_t>{4, 3}));

  ProbePlaces only{d.backups() / "empty", std::nullopt, {}, std::nullopt, {}};
  EXPECT_TRUE(restore_probe_places(only).empty());
}

TEST(RestoreSetAsides, ListedByTheTimeInTheirNames) {
  RestoreDir d;
  write_text(d.backups() / "dirurar.pre-restore-9.db", "nine");
  write_text(d.backups() / "dirurar.pre-restore-5.db", "five!");
  write_text(d.backups() / "dirurar-7.db", "snapshot");
  write_text(d.backups() / "dirurar.pre-restore-8.db-wal", "side");
  // Ageing the file by two days would put it last if the order came from file times.
  fs::last_write_time(d.backups() / "dirurar.pre-restore-9.db", fs::file_time_type::clock::now() - std::chrono::hours(48));
  auto list = list_set_asides(d.backups());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].file, "dirurar.pre-restore-9.db");
  EXPECT_EQ(list[0].modified_ms, 9);
  EXPECT_EQ(list[1].modified_ms, 5);
  // This 5 is the length of "five!", not the number in the name.
  EXPECT_EQ(list[1].bytes, 5);
  EXPECT_TRUE(list_set_asides(d.root() / "missing").empty());
}

TEST(RestoreSetAsides, RemovalTakesOnlyOwnSetAsideNames) {
  RestoreDir d;
  write_text(d.backups() / "dirurar-5.db", "snapshot");
  write_text(d.backups() / "dirurar.pre-restore-5.db.part", "part");
  for (std::string bad : {"dirurar-5.db", "..\\dirurar.pre-restore-5.db", "../dirurar.pre-restore-5.db",
                          "dirurar.pre-restore-5.db.part", "x/dirurar.pre-restore-5.db"}) {
    SCOPED_TRACE(bad);
    auto r = db_remove_set_aside(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Db);
    EXPECT_EQ(r.error().message, "that is not a set-aside this app made");
  }
  EXPECT_EQ(census(d.backups()).size(), 2u);

  // The name is well formed now, so the refusal comes from the absent file.
  auto gone = remove_set_aside_in(d.backups(), "dirurar.pre-restore-5.db");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "that copy is not here any more");
  for (auto s : {"", "-wal", "-shm"}) write_text(d.backups() / (std::string("dirurar.pre-restore-5.db") + s), "x");
  ASSERT_TRUE(remove_set_aside_in(d.backups(), "dirurar.pre-restore-5.db"));
  // The side files go with their store, while the ".part" file sharing the prefix stays.
  EXPECT_EQ(census(d.backups()), (std::set<std::string>{"dirurar-5.db", "dirurar.pre-restore-5.db.part"}));
}

}  // namespace
}  // namespace korvane::test
