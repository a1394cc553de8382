/*
 * Works out the home and Downloads folders from the environment and the user-dirs.dirs file.
 * downloads_dir_for_saving asks user_downloads_dir, which parses values with user_dirs_value, and
 * falls back to a folder under home. Nothing is cached, so each call sees the current
 * configuration, and only the saving variant creates anything.
 */
#include "platform/known_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace korvane {

std::optional<fs::path> user_dirs_value(std::string_view quoted, const fs::path& home) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string v;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    // A backslash yields the character after it, so "a\"b" becomes a"b. One directly before the
    // closing quote has nothing to escape and is kept.
    if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
    v.push_back(quoted[i]);
  }
  if (v == "$HOME" || v == "$HOME/") return std::nullopt;
  // Dropping six characters removes the slash too; an absolute right-hand side would make the path
  // operator discard home.
  if (v.starts_with("$HOME/")) return home / v.substr(6);
  if (!v.empty() && v.front() == '/') return fs::path(v);
  return std::nullopt;
}

std::optional<fs::path> user_home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> user_downloads_dir() {
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    config = *home / ".config";
  }
  std::ifstream f(config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(f, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!l.starts_with(kKey)) continue;
    l.remove_prefix(kKey.size());
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    // The last matching line wins, even when its value is unusable and resets found to nothing.
    found = user_dirs_value(l, *home);
  }
  if (found && found->lexically_normal() == home->lexically_normal()) return std::nullopt;
  return found;
}

std::expected<fs::path, std::string> downloads_dir_for_saving() {
  auto home = user_home_dir();
  if (!home) return std::unexpected(std::string("the home folder is unknown (HOME is not an absolute path)"));
  fs::path dir = user_downloads_dir().value_or(*home / "Downloads");
  struct stat st {};
  // stat() follows links, so a link to a folder is accepted.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return dir;
    return std::unexpected(dir.string() + " is not a folder");
  }
  if (errno != ENOENT) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  // One level only: a missing home is no place to start making folders in.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(dir.string() + " could not be made: " + std::strerror(errno));
  }
  return dir;
}

}  // namespace korvane
