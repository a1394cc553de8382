/*
 * Checks the time, title and data folder helpers against fixed values. The two clock-free helpers
 * are called directly. The data folder tests steer the lookup through XDG_DATA_HOME and HOME,
 * which belong to the whole process, so their fixture saves both before each test and puts them
 * back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kernel/helpers.h"

using namespace korvane;

TEST(Helpers, UnixMillisecondsRule) {
  // Plain arithmetic would give -1000 + 999 = -1; a time before the epoch comes out as 0 instead.
  EXPECT_EQ(unix_ms_from(-1, 999999999), 0);      // 1969
  EXPECT_EQ(unix_ms_from(1, 999900000), 1999);    // 00:00:01.9999
  EXPECT_EQ(unix_ms_from(0, 999999), 0);          // below a millisecond is dropped
  EXPECT_GT(now_unix_ms(), 1700000000000LL);
}

TEST(Helpers, ClipTitle) {
  std::string e81(81, 'a');
  std::string emoji;
  // Each emoji is one code point in four bytes, so 80 of them are the 320 bytes the row wants.
  for (int i = 0; i < 100; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string long_blank = std::string(79, 'x') + " y";  // 80th char is a blank
  struct Row {
    const char* name;
    std::optional<std::string> title;
    std::string want;
  };
  const Row rows[] = {
      {"trimmed", "  word  ", "word"},
      {"unicode spaces trimmed", "\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8", "word"},
      {"81 letters keep 80", e81, std::string(80, 'a')},
      {"emoji counted as code points", emoji, emoji.substr(0, 320)},
      {"blanks only", "   \t ", "fallback  "},
      {"absent", std::nullopt, "fallback  "},
      {"empty", "", "fallback  "},
      {"trim before cut keeps a blank at the end", long_blank, std::string(79, 'x') + " "},
  };
  // The fallback ends in two blanks to show that it is returned as given, untrimmed.
  for (const auto& r : rows) EXPECT_EQ(clip_title(r.title, "fallback  "), r.want) << r.name;
}

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate getenv's pointer; nullopt keeps
    // "unset" apart from "set but empty".
    save_xdg_ = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME")) : std::nullopt;
    save_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    // The process id keeps test processes running at once out of each other's folder.
    tmp_ = std::filesystem::temp_directory_path() / ("korvane-dd-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp_);
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", save_xdg_);
    restore("HOME", save_home_);
    std::filesystem::remove_all(tmp_);
  }
  static void restore(const char* k, const std::optional<std::string>& v) {
    if (v) setenv(k, v->c_str(), 1); else unsetenv(k);
  }
  std::optional<std::string> save_xdg_, save_home_;
  std::filesystem::path tmp_;
};

TEST_F(DataDir, Locations) {
  setenv("XDG_DATA_HOME", tmp_.c_str(), 1);
  EXPECT_EQ(*data_dir_path(), tmp_ / "Korvane AI" / "data");
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  setenv("HOME", tmp_.c_str(), 1);
  EXPECT_EQ(*data_dir_path(), tmp_ / ".local/share/Korvane AI/data");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(data_dir_path().has_value());
  auto r = ensure_data_dir();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(app_error_text(r.error()), "db: no platform data dir");
}

TEST_F(DataDir, EnsureCreatesOnceAndFailsClearly) {
  setenv("XDG_DATA_HOME", tmp_.c_str(), 1);
  auto a = ensure_data_dir();
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*a));
  auto b = ensure_data_dir();  // already there: same path, no change
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  // A file where the folder should be.
  auto blocked = tmp_ / "blocked";
  { FILE* f = fopen(blocked.c_str(), "w"); fclose(f); }
  // The base is now a regular file, so no folder can be made beneath it.
  setenv("XDG_DATA_HOME", blocked.c_str(), 1);
  auto c = ensure_data_dir();
  ASSERT_FALSE(c.has_value());
  // Only the start is compared, since the rest is the reason for the failure.
  EXPECT_EQ(app_error_text(c.error()).rfind("db: create data dir failed: ", 0), 0u);
}
