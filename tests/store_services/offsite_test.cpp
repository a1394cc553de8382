// The off-site second copy: each status it can end in, what it leaves in the
// second-copy folder, the stored record, and the same-disk check.
#include "store/offsite.h"

#include <sys/stat.h>

#include <fstream>

#include "store_fixture.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// Copies snapshot files from the backups folder to a second folder and checks the returned status,
// the files left there and the record saved in settings. The destination is itself a setting, so a
// test writes it first, then makes a snapshot and runs the copy with a fixed clock. The saved
// record feeds the next attempt, because an earlier landing can carry over into a failure. Two
// tests outside the fixture cover parsing of that record and the same-disk check.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// SetUp creates the destination but not the subfolder that receives the copies, so a test can
// leave it missing, fill it beforehand or put a plain file in its place.
class OffsiteTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
    fs::create_directories(backups());
    dest = home.path() / "stick";
    fs::create_directories(dest);
    sub = dest / "Korvane backups";
  }
  // Settings hold JSON text, so the path is stored as a quoted and escaped JSON string.
  void set_destination(const std::string& path) { set_setting("backup_destination_v1", json_dump(Json(path))); }
  // Reads the raw saved text, to be compared with the returned status; a missing row or a failed
  // query gives an empty string.
  std::string stored_status() {
    auto st = state->conn->prepare("SELECT value_json FROM settings WHERE key = 'backup_offsite_v1'");
    return st && st->step().value_or(false) ? st->text(0) : "";
  }
  // A snapshot-named file in backups with the given content.
  BackupFileEntry snapshot(int64_t ms, const std::string& content = "snapshot bytes") {
    touch(backups() / snapshot_name(ms), content);
    return {snapshot_name(ms), static_cast<int64_t>(content.size()), ms};
  }
  // Replaces the clock with the constant now and can run a callback on the temporary copy. The
  // hooks are a local passed by pointer, valid only until the call returns.
  OffsiteStatus copy(const BackupFileEntry& e, int64_t now, std::function<void(const fs::path&)> after = nullptr) {
    OffsiteHooks h{[now] { return now; }, std::move(after)};
    return backup_copy_offsite(*state, backups(), e, &h);
  }

  fs::path dest;
  fs::path sub;
};

TEST_F(OffsiteTest, NoDestinationStoresTheEmptyStatus) {
  // The null entry must come first, since the later ones save a row that stays. Its cast lets the
  // list deduce one element type. A blank string, a number and broken JSON all count as no
  // destination, and attempt_ms stays 0 although the clock says 99.
  for (const char* stored : {static_cast<const char*>(nullptr), "\"\"", "\"  \\t \"", "42", "not json"}) {
    if (stored) set_setting("backup_destination_v1", stored);
    auto st = copy(snapshot(1), 99);
    EXPECT_EQ(json_dump(Json(st)),
              R"({"folder":"","ok":false,"file":"","landed_ms":0,"attempt_ms":0,"error":"","error_kind":"","same_disk":false})")
        << (stored ? stored : "no row");
    EXPECT_EQ(stored_status(), json_dump(Json(st)));
  }
}

TEST_F(OffsiteTest, CopyLandsVerifiedUnderTheSnapshotName) {
  // Blanks around the saved path are trimmed before use, and the status reports the trimmed
  // folder.
  set_destination("  " + dest.string() + "\t ");
  auto st = copy(snapshot(5), 1234);
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_EQ(st.folder, dest.string());
  EXPECT_EQ(st.file, "dirurar-5.db");
  EXPECT_EQ(st.landed_ms, 1234);
  EXPECT_EQ(st.attempt_ms, 1234);
  EXPECT_TRUE(st.same_disk);  // the temporary destination sits beside the data folder
  EXPECT_EQ(read_all(sub / "dirurar-5.db"), "snapshot bytes");
  // Exactly one name in the folder also shows that no temporary file stays behind.
  EXPECT_EQ(names_in(sub), std::vector<std::string>{"dirurar-5.db"});
  EXPECT_EQ(stored_status(), json_dump(Json(st)));
}

TEST_F(OffsiteTest, FailureStatuses) {
  struct Case {
    const char* name;
    std::string destination;
    std::function<void()> arrange;
    std::function<void(const fs::path&)> after_copy;
    std::string kind;
    std::string error;
    std::vector<std::string> left_in_sub;
  };
  // Each case sets up one way to fail. For the read-back case the callback overwrites the
  // temporary copy with "torn", so the bytes no longer match the snapshot. In the collision case
  // the file already there must survive.
  const Case cases[] = {
      {"unreachable", (dest / "unplugged").string(), nullptr, nullptr, "unreachable",
       "db: " + (dest / "unplugged").string() + " could not be reached", {}},
      {"collision", dest.string(),
       [&] {
         fs::create_directories(sub);
         touch(sub / "dirurar-5.db", "other bytes");
       },
       nullptr, "collision",
       "db: a different copy of that backup is already in " + sub.string() + ". Nothing there was changed",
       {"dirurar-5.db"}},
      {"read-back", dest.string(), nullptr, [](const fs::path& temp) { touch(temp, "torn"); }, "read-back",
       "db: the copy in " + sub.string() + " did not read back whole. Nothing was left there", {}},
      {"second-copy folder cannot be made", dest.string(),
       [&] { touch(sub, "a file where the folder goes"); }, nullptr, "other",
       "db: could not write to " + sub.string() + ": Not a directory", {}},
  };
  for (const auto& c : cases) {
    // Empties the destination between cases, so neither a colliding file nor the plain file at sub
    // reaches the next one.
    fs::remove_all(dest);
    fs::create_directories(dest);
    set_destination(c.destination);
    // An earlier copy landed in this same folder; a failure keeps naming it.
    set_setting("backup_offsite_v1",
                json_dump(Json(OffsiteStatus{c.destination, true, "dirurar-1.db", 111, 111, "", "", true})));
    if (c.arrange) c.arrange();
    auto st = copy(snapshot(5), 500, c.after_copy);
    EXPECT_FALSE(st.ok) << c.name;
    EXPECT_EQ(st.error_kind, c.kind) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    // The saved record names the same folder, so its file and landed_ms of 111 are kept, while
    // attempt_ms moves to 500. A failure thus still tells when the last good copy landed.
    EXPECT_EQ(st.file, "dirurar-1.db") << c.name;
    EXPECT_EQ(st.landed_ms, 111) << c.name;
    EXPECT_EQ(st.attempt_ms, 500) << c.name;
    // In the last case sub is a plain file, so there is no folder to list.
    if (fs::is_directory(sub)) {
      EXPECT_EQ(names_in(sub), c.left_in_sub) << c.name;
    }
    EXPECT_EQ(stored_status(), json_dump(Json(st))) << c.name;
  }
}

TEST_F(OffsiteTest, CollisionLeavesTheOtherFileUntouched) {
  set_destination(dest.string());
  fs::create_directories(sub);
  touch(sub / "dirurar-5.db", "other bytes");
  auto st = copy(snapshot(5), 500);
  EXPECT_EQ(st.error_kind, "collision");
  EXPECT_EQ(read_all(sub / "dirurar-5.db"), "other bytes");
}

TEST_F(OffsiteTest, IdenticalCopyLandsWithoutCopyingOrPruning) {
  set_destination(dest.string());
  fs::create_directories(sub);
  // Twelve old files and the matching snapshot make 13, above the ten that a new copy would prune
  // to. Because the same bytes are already there, nothing is copied or deleted, yet landed_ms
  // still moves to 700.
  for (int i = 1; i <= 12; ++i) touch(sub / snapshot_name(i), "old");
  touch(sub / snapshot_name(50), "snapshot bytes");
  // The write time is compared later to show that the existing file was not rewritten with equal
  // content.
  auto before = fs::last_write_time(sub / snapshot_name(50));
  auto st = copy(snapshot(50), 700);
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_EQ(st.landed_ms, 700);
  EXPECT_EQ(names_in(sub).size(), 13u) << "no pruning";
  EXPECT_EQ(fs::last_write_time(sub / snapshot_name(50)), before);
}

TEST_F(OffsiteTest, NewCopyPrunesTheSecondCopyFolderToTen) {
  set_destination(dest.string());
  fs::create_directories(sub);
  // Eleven old snapshots and the new one make 12, so the two oldest, 1 and 2, are deleted. Ten
  // snapshots and notes.txt, which pruning does not touch, leave 11 entries.
  for (int i = 1; i <= 11; ++i) touch(sub / snapshot_name(i), "old");
  touch(sub / "notes.txt", "kept");
  auto st = copy(snapshot(50), 700);
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_FALSE(fs::exists(sub / snapshot_name(1)));
  EXPECT_FALSE(fs::exists(sub / snapshot_name(2)));
  EXPECT_TRUE(fs::exists(sub / snapshot_name(3)));
  EXPECT_TRUE(fs::exists(sub / "notes.txt"));
  EXPECT_EQ(names_in(sub).size(), 11u);
}

TEST_F(OffsiteTest, LastLandingCarriesOverOnlyForTheSameFolderText) {
  set_destination(dest.string());
  ASSERT_TRUE(copy(snapshot(5), 100).ok);
  // The same folder written differently is another destination as far as the record goes.
  set_destination(dest.string() + "/");
  auto moved = copy(snapshot(6), 200);
  EXPECT_TRUE(moved.ok);
  EXPECT_EQ(moved.landed_ms, 200);
  // This path differs from the folder in the saved record, so the landing at 200 is not carried
  // over and the failed status has no file and a landed_ms of 0.
  set_destination((dest / "gone").string());
  auto st = copy(snapshot(7), 300);
  EXPECT_EQ(st.error_kind, "unreachable");
  EXPECT_EQ(st.file, "");
  EXPECT_EQ(st.landed_ms, 0);
}

TEST(OffsiteStatusRecord, ReadingAStoredStatus) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> parsed;  // re-serialised
  };
  // Missing keys take defaults and unknown keys are ignored, but a wrong type, a fraction, an
  // integer beyond int64_t, a duplicate key or trailing text rejects the whole record.
  const Case cases[] = {
      {"whole", R"({"folder":"/f","ok":true,"file":"a","landed_ms":5,"attempt_ms":6,"error":"","error_kind":"","same_disk":true})",
       R"({"folder":"/f","ok":true,"file":"a","landed_ms":5,"attempt_ms":6,"error":"","error_kind":"","same_disk":true})"},
      {"missing keys default", R"({"folder":"/f","other":[1,2]})",
       R"({"folder":"/f","ok":false,"file":"","landed_ms":0,"attempt_ms":0,"error":"","error_kind":"","same_disk":false})"},
      {"duplicate key", R"({"folder":"/f","folder":"/g"})", std::nullopt},
      {"wrong type", R"({"folder":"/f","landed_ms":"5"})", std::nullopt},
      {"fraction", R"({"landed_ms":5.5})", std::nullopt},
      {"above i64", R"({"landed_ms":9223372036854775808})", std::nullopt},
      {"not an object", R"(["/f"])", std::nullopt},
      {"bad JSON", R"({"folder":)", std::nullopt},
      {"trailing junk", R"({"folder":"/f"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto st = offsite_status_parse(c.text);
    // Serialising the parsed status again makes the filled-in defaults visible to the comparison.
    EXPECT_EQ(st ? std::optional<std::string>(json_dump(Json(*st))) : std::nullopt, c.parsed) << c.name;
  }
}

TEST(CheckDestination, SameDiskByDevice) {
  TempDataHome home;
  // db_check_destination receives only the path and finds the data folder through the environment,
  // so this must be set before the first call.
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  fs::create_directories(home.path() / "beside");
  struct stat tmp{}, shm{};
  // /dev/shm serves as a second disk only if it can be read and has another device number than the
  // temporary folder; otherwise that case is left out.
  bool other_device = stat(home.path().c_str(), &tmp) == 0 && stat("/dev/shm", &shm) == 0 && tmp.st_dev != shm.st_dev;
  struct Case {
    std::string path;
    bool same;
  };
  std::vector<Case> cases = {
      {"", false},
      {" \t\u3000", false},
      {(home.path() / "missing").string(), false},
      {(home.path() / "beside").string(), true},
      {"  " + (home.path() / "beside").string() + "  ", true},
      {(home.path() / "beside" / ".." / "beside").string(), true},
  };
  if (other_device) cases.push_back({"/dev/shm", false});
  for (const auto& c : cases) {
    auto r = db_check_destination(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.same) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "backups")) << "the check makes the backups folder";
}

}  // namespace
}  // namespace korvane::test
