#include <sys/resource.h>

#include <csignal>
#include "documents/documents_fixture.h"
#include "kernel/app_error.h"
#include "store/mods.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class Mods : public test::DocumentsHome {};

TEST_F(Mods, GuideIsWrittenOnlyWithANewFolder) {
  auto dir = mods_dir_ensure();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, mods_dir());
  std::string guide = read(mods_dir() / "README.md");
  EXPECT_TRUE(guide.starts_with("# Korvane mods — how to write one\n"));
  EXPECT_NE(guide.find("<!-- CENSUS:BEGIN -->"), std::string::npos);
  EXPECT_NE(guide.find("<!-- CENSUS:END -->"), std::string::npos);
  EXPECT_NE(guide.find("`MOD_SURFACE_VERSION` is 2"), std::string::npos);
  // It sends the reader to the page by the name the window gives it.
  EXPECT_NE(guide.find("Acknowledge the mod on the Automations page."), std::string::npos);
  EXPECT_EQ(guide.find("Mods page"), std::string::npos);
  write(mods_dir() / "README.md", "my own notes");
  ASSERT_TRUE(mods_dir_ensure());
  EXPECT_EQ(read(mods_dir() / "README.md"), "my own notes");
  fs::remove(mods_dir() / "README.md");
  ASSERT_TRUE(mods_dir_ensure());
  EXPECT_FALSE(fs::exists(mods_dir() / "README.md"));
}

TEST_F(Mods, AFileInThePlaceOfTheFolderFails) {
  fs::create_directories(data_dir());
  write(mods_dir(), "not a folder");
  auto r = list_mods();
  ASSERT_FALSE(r);
  EXPECT_TRUE(app_error_text(r.error()).starts_with("mod: create mods dir failed: ")) << app_error_text(r.error());
}

TEST_F(Mods, ListKeepsJsonFilesSortedByName) {
  ASSERT_TRUE(mods_dir_ensure());
  write(mods_dir() / "b-rule.json", "{\"id\":\"b\"}");
  write(mods_dir() / "A-upper.JSON", "{\"id\":\"a\"}");
  write(mods_dir() / "notes.txt", "not a mod");
  write(mods_dir() / "bad.json", std::string("\xff\xfe", 2));
  fs::create_directory(mods_dir() / "folder.json");
  write(mods_dir() / "kept.data", "{\"id\":\"linked\"}");
  fs::create_symlink(mods_dir() / "kept.data", mods_dir() / "c-link.json");
  fs::create_symlink(root_ / "gone.json", mods_dir() / "d-dangling.json");
  testing::internal::CaptureStderr();
  auto r = list_mods();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& m : *r) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A-upper", "b-rule", "c-link"}));
  EXPECT_EQ((*r)[1].contents, "{\"id\":\"b\"}");
  EXPECT_EQ((*r)[2].contents, "{\"id\":\"linked\"}");
  EXPECT_NE(err.find("[korvane-harness] skipping unreadable mod file bad: "), std::string::npos) << err;
}

// A file far bigger than any mod (a data export saved here by mistake, or one
// planted to stop the program at start) is passed over unread with a line on
// standard error; one the interface can still name as too large is answered.
TEST_F(Mods, AFileFarBiggerThanAModIsPassedOverUnread) {
  ASSERT_TRUE(mods_dir_ensure());
  write(mods_dir() / "a-rule.json", "{\"id\":\"a\"}");
  write(mods_dir() / "big.json", "{}" + std::string((size_t{10} << 20) - 2, ' '));
  write(mods_dir() / "huge.json", "");
  fs::resize_file(mods_dir() / "huge.json", uintmax_t{64} << 20);  // sparse
  testing::internal::CaptureStderr();
  auto r = list_mods();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& m : *r) got.emplace_back(m.name, m.contents.size());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"a-rule", 10}, {"big", size_t{10} << 20}}));
  EXPECT_NE(err.find("[korvane-harness] skipping unreadable mod file huge: "), std::string::npos) << err;
}

// The folder as a whole is bounded: every start reads it, so eight files at
// the per-file bound, or links to what lies outside it, must not reach the
// reply. Sparse files cost no disk, which is how they were planted.
TEST_F(Mods, TheFolderIsBoundedAndLinksStayInside) {
  ASSERT_TRUE(mods_dir_ensure());
  write(mods_dir() / "a-rule.json", "{\"id\":\"a\"}");
  for (int i = 0; i < 8; ++i) {
    fs::path p = mods_dir() / ("sparse-" + std::to_string(i) + ".json");
    write(p, "");
    fs::resize_file(p, uintmax_t{16} << 20);
  }
  write(mods_dir() / "nul.json", std::string("{\"id\":\"n\0\"}", 11));
  fs::create_symlink("/proc/self/environ", mods_dir() / "environ.json");
  write(root_ / "outside.json", "{\"id\":\"outside\"}");
  fs::create_symlink(root_ / "outside.json", mods_dir() / "outside.json");
  // From data/mods, back through the folder itself and up to the root.
  fs::create_symlink(fs::path("..") / "mods" / fs::relative(root_ / "outside.json", mods_dir()),
                     mods_dir() / "roundabout.json");
  ASSERT_TRUE(fs::exists(mods_dir() / "roundabout.json"));
  fs::create_directories(mods_dir() / "sub");
  write(mods_dir() / "sub" / "inner.txt", "{\"id\":\"inner\"}");
  fs::create_symlink("sub/inner.txt", mods_dir() / "z-inner.json");
  // Text files that fill the folder's bound in name order: the later ones are not read.
  const std::string five_mib = "{}" + std::string((size_t{5} << 20) - 2, ' ');
  for (const char* n : {"t1.json", "t2.json", "t3.json", "t4.json"}) write(mods_dir() / n, five_mib);
  testing::internal::CaptureStderr();
  auto r = list_mods();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  size_t bytes = 0;
  for (const auto& m : *r) names.push_back(m.name), bytes += m.contents.size();
  EXPECT_EQ(names, (std::vector<std::string>{"a-rule", "t1", "t2", "t3", "z-inner"}));
  EXPECT_LE(bytes, size_t{16} << 20);
  EXPECT_LT(json_dump(Json(*r)).size(), size_t{17} << 20);
  for (const char* skipped : {"environ: it is a link to a file outside", "outside: it is a link to a file outside",
                              "roundabout: it is a link to a file outside", "nul: it holds control characters",
                              "sparse-0: with it the mod files read", "sparse-7: with it the mod files read",
                              "t4: with it the mod files read"}) {
    EXPECT_NE(err.find(std::string("[korvane-harness] skipping unreadable mod file ") + skipped), std::string::npos)
        << skipped << "\n" << err;
  }
}

// Many small files: only the first ones in name order are read.
TEST_F(Mods, TheFolderIsBoundedInFiles) {
  ASSERT_TRUE(mods_dir_ensure());
  for (int i = 0; i < 510; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "m%04d.json", i);
    write(mods_dir() / n, "{}");
  }
  testing::internal::CaptureStderr();
  auto r = list_mods();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 500u);
  EXPECT_EQ(r->back().name, "m0499");
  EXPECT_NE(err.find("skipping unreadable mod file m0500: the mods folder holds more than 500 mod files"),
            std::string::npos);
}

// Names that hide what they are, or break the line they are shown on, are no mods.
TEST_F(Mods, NamesWithInvisibleOrLineBreakingCharactersAreNotLoaded) {
  ASSERT_TRUE(mods_dir_ensure());
  for (const char* n : {"a\xE2\x80\xA8" "b.json", "a\xE2\x80\xA9" "b.json", "a\xE2\x80\x8B" "b.json",
                        "\xEF\xBB\xBF" "c.json", "d\ne.json"})
    write(mods_dir() / n, "{}");
  write(mods_dir() / "caf\xC3\xA9.json", "{}");
  testing::internal::CaptureStderr();
  auto r = list_mods();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "caf\xC3\xA9");
  EXPECT_NE(err.find("its name holds a line break or an invisible character"), std::string::npos);
}

TEST_F(Mods, UnsafeNamesAreRefused) {
  const std::string names[] = {"",          "a/b.json",  "a\\b.json", "c:x.json", "a..b.json", ".json",
                               "mod.txt",   "mod..json", "mod .json", "con.json", "Aux.json",  "nul.rules.json",
                               " lpt1.json", "com\xC2\xB3.json",
                               // A NUL ends the name the system sees: this one would replace the guide.
                               std::string("README.md\0.json", 15), std::string("a\0/../b.json", 12),
                               "a\nb.json", "a\xE2\x80\xA8" "b.json", "\xEF\xBB\xBF" "rule.json", "a\xE2\x80\x8B.json",
                               "bad\xff.json"};
  ASSERT_TRUE(mods_dir_ensure());
  const std::string guide = read(mods_dir() / "README.md");
  for (const std::string& n : names) {
    auto r = write_mod(n, "{}");
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(app_error_text(r.error()), std::string("mod: unsafe mod file name: ") + n);
  }
  EXPECT_EQ(read(mods_dir() / "README.md"), guide);
  const char* fine[] = {"x.json", "rule.JSON", "com0.json", "console.json", "my rule.json"};
  for (const char* n : fine) EXPECT_TRUE(write_mod(n, "{}")) << n;
}

TEST_F(Mods, WriteCreatesAndReplacesWholeContent) {
  ASSERT_TRUE(write_mod("rule.json", "{\"id\":\"rule\",\"name\":\"A long first version\"}"));
  ASSERT_TRUE(write_mod("rule.json", "{}"));
  EXPECT_EQ(read(mods_dir() / "rule.json"), "{}");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mods_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"README.md", "rule.json"}));
}

TEST_F(Mods, PlantedLinksNeverCarryTheWriteOutside) {
  ASSERT_TRUE(mods_dir_ensure());
  fs::path outside = root_ / "outside.json";
  write(outside, "untouched");
  fs::create_symlink(outside, mods_dir() / "rule.json");
  auto r = write_mod("rule.json", "{\"evil\":true}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(app_error_text(r.error()).starts_with("mod: write mod failed: ")) << app_error_text(r.error());
  EXPECT_EQ(read(outside), "untouched");
  EXPECT_TRUE(fs::is_symlink(mods_dir() / "rule.json"));

  // A hard link shares the file outside: the write replaces the name, not the file.
  fs::path shared = root_ / "shared.json";
  write(shared, "untouched");
  fs::create_hard_link(shared, mods_dir() / "hard.json");
  ASSERT_TRUE(write_mod("hard.json", "{}"));
  EXPECT_EQ(read(shared), "untouched");
  EXPECT_EQ(read(mods_dir() / "hard.json"), "{}");
}

TEST_F(Mods, RedirectedFolderIsRefused) {
  fs::create_directories(data_dir());
  fs::path real = root_ / "somewhere-else";
  fs::create_directories(real);
  fs::create_directory_symlink(real, mods_dir());
  auto r = write_mod("rule.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "mod: mods dir is redirected. Refusing to write");
  EXPECT_FALSE(fs::exists(real / "rule.json"));
}

}  // namespace
}  // namespace korvane


namespace korvane {
namespace {

TEST_F(Mods, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  ASSERT_TRUE(write_mod("rule.json", "{}"));
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small{4, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_mod("rule.json", std::string(100, ' '));
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "mod: write mod failed: File too large");
  EXPECT_EQ(read(mods_dir() / "rule.json"), "{}");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mods_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"README.md", "rule.json"}));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The guide's examples are meant to be copied into files: each must be JSON
// (a fragment that starts with a key is read inside braces).
TEST(ModsGuide, EveryExampleIsJson) {
  const std::string& g = mods_guide_text();
  size_t examples = 0;
  for (size_t at = g.find("```json\n"); at != std::string::npos; at = g.find("```json\n", at + 1)) {
    size_t start = at + 8;
    size_t end = g.find("```", start);
    ASSERT_NE(end, std::string::npos);
    std::string block = g.substr(start, end - start);
    if (block.starts_with("\"")) block = "{" + block + "}";
    std::string err;
    EXPECT_TRUE(json_parse(block, &err)) << err << "\n" << block;
    ++examples;
  }
  EXPECT_GT(examples, 0u);
}

}  // namespace
}  // namespace korvane
