// A private HOME per test: data folder, XDG configuration and a Downloads
// folder named by user-dirs.dirs, all removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvane::test {

// Tests derive from this and reach the temporary tree through root_ and downloads_. SetUp may run
// again after TearDown within one test: saved_ then gains entries holding the values just
// restored, so replaying the whole list still ends in the original environment.
class DocumentsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-docs-XXXXXX";
    root_ = mkdtemp(tmpl);
    downloads_ = root_ / "home" / "Saved Files";
    std::filesystem::create_directories(downloads_);
    std::filesystem::create_directories(root_ / "config");
    // $HOME stays literal in the file, so the folder follows whatever HOME holds when the file is
    // interpreted.
    std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Saved Files\"\n";
    for (const char* k : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(k);
      // An unset variable is kept as nullopt, apart from an empty one, so TearDown can unset it
      // again.
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    // The error_code overload keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path data_dir() const { return root_ / "data" / "Korvane AI" / "data"; }
  std::filesystem::path mods_dir() const { return data_dir() / "mods"; }

  // A file that can't be opened reads as an empty string.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  std::filesystem::path root_;
  std::filesystem::path downloads_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvane::test
