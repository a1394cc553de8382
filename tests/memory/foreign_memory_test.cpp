/*
 * Runs the probe and read functions for other assistants' memory folders against a home directory
 * built for each test. The fixture points HOME at a temporary folder, the tests fill .hermes or
 * .openclaw inside it, and the results are compared as JSON. The probe sums up the sources found,
 * while a read returns one entry per file with either its text or a refusal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "memory/foreign_memory.h"

namespace fs = std::filesystem;
using namespace korvane;

namespace {

class ForeignMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart, and the removal below clears what an
    // aborted run may have left.
    home = fs::path(::testing::TempDir()) / ("foreign-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    fs::remove_all(home);
  }
  void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  fs::path home;
  std::string old_home;
};

TEST_F(ForeignMemory, NoFoldersAndUnknownSources) {
  EXPECT_EQ(foreign_memory_probe().value(), Json::array());
  auto r = foreign_memory_read("hermes");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "import: no hermes directory exists at " + (home / ".hermes").string());
  // Source names are case-sensitive, and an unknown one is reported as such before any folder is
  // looked for.
  for (const char* s : {"Hermes", "claude", ""}) {
    auto u = foreign_memory_read(s);
    ASSERT_FALSE(u) << s;
    EXPECT_EQ(app_error_text(u.error()),
              std::string("import: unknown foreign memory source: ") + s + " (recognized: openclaw, hermes)");
  }
  // A folder that exists but holds no Markdown files gives an empty list, not the error of a
  // missing folder.
  fs::create_directories(home / ".openclaw" / "memory");
  write(home / ".openclaw" / "memory" / "notes.txt", "x");
  EXPECT_EQ(foreign_memory_probe().value(), Json::array());
  EXPECT_EQ(foreign_memory_read("openclaw").value(), Json::array());
  unsetenv("HOME");
  EXPECT_EQ(app_error_text(foreign_memory_probe().error()), "import: no home directory");
  EXPECT_EQ(app_error_text(foreign_memory_read("hermes").error()), "import: no home directory");
}

TEST_F(ForeignMemory, ListingOrderAndWhatIsLeftOut) {
  fs::path d = home / ".hermes";
  write(d / "MEMORY.md", "top");
  write(d / "memory" / "b.md", "bee");
  write(d / "memory" / "A.MD", "a");
  write(d / "memory" / "notes.txt", "no");
  fs::create_directories(d / "memory" / "x.md");
  write(d / "memory" / "sub" / "c.md", "nested");
  write(home / "secret.md", "outside");
  fs::create_symlink(home / "secret.md", d / "memory" / "link.md");
  auto files = foreign_memory_read("hermes").value();
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(f["name"]);
  // Left out are the .txt file, the directory named x.md, the nested file and the symlink, which
  // would otherwise lead outside the folder. A.MD is in, so the extension's case doesn't matter.
  EXPECT_EQ(names, (std::vector<std::string>{"MEMORY.md", "memory/A.MD", "memory/b.md"}));
  EXPECT_EQ(json_dump(files[2]), R"({"name":"memory/b.md","bytes":3,"text":"bee","refusal":null})");
  // The 7 bytes are "top", "a" and "bee": 3 + 1 + 3.
  EXPECT_EQ(json_dump(foreign_memory_probe().value()),
            R"([{"source":"hermes","dir":")" + d.string() + R"(","files":3,"bytes":7}])");
  // A MEMORY.md that is a directory is not listed.
  fs::remove(d / "MEMORY.md");
  fs::create_directories(d / "MEMORY.md");
  EXPECT_EQ(foreign_memory_read("hermes").value().size(), 2u);
}

TEST_F(ForeignMemory, CapBadUtf8AndFifo) {
  fs::path d = home / ".openclaw";
  write(d / "memory" / "exact.md", std::string(kForeignFileCap, 'a'));
  write(d / "memory" / "over.md", std::string(kForeignFileCap + 1, 'a'));
  write(d / "memory" / "bad.md", std::string("ok\xff\xfeok"));
  auto files = foreign_memory_read("openclaw").value();
  ASSERT_EQ(files.size(), 3u);
  // Each invalid byte becomes its own U+FFFD, three bytes in UTF-8. Entries are sorted by name, so
  // bad.md comes first, then exact.md and over.md.
  EXPECT_EQ(files[0]["text"], "ok\xef\xbf\xbd\xef\xbf\xbdok");
  EXPECT_EQ(files[1]["text"].get<std::string>().size(), kForeignFileCap);
  EXPECT_TRUE(files[2]["text"].is_null());
  EXPECT_EQ(files[2]["refusal"], "file is 1048577 bytes. Over the 1048576-byte per-file cap; skipped whole (never truncated)");
  // Sizes are those on disk: the cap, the cap plus 1, and 6 for bad.md, whose repaired text would
  // be 10 bytes long.
  EXPECT_EQ(foreign_memory_probe().value()[0]["bytes"], 2 * kForeignFileCap + 7);  // the refused file counts
  // A FIFO behind MEMORY.md is refused instead of blocking the read.
  ASSERT_EQ(::mkfifo((d / "MEMORY.md").c_str(), 0600), 0);
  auto again = foreign_memory_read("openclaw").value();
  EXPECT_EQ(again[0]["name"], "MEMORY.md");
  EXPECT_EQ(again[0]["refusal"], "couldn't read the file: not a regular file");
}

}  // namespace
