#include "store/mods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "common/files.h"
#include "common/plain_file.h"
#include "common/plain_text.h"
#include "common/utf8.h"
#include "kernel/helpers.h"
#include "platform/open_path.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

AppError mod_error(std::string m) { return AppError::of(ErrorKind::Mod, std::move(m)); }

// A mod is a few kilobytes and the interface reads none above 1 MiB; files up
// to this size are still answered so it can name them as too large. Anything
// bigger is never held whole: a planted or mistaken file of gigabytes would
// otherwise take the program's memory at every start.
constexpr size_t kModFileMaxBytes = size_t{16} << 20;
// The whole folder is bounded too, in bytes read and in files, since every
// start reads it whole: many large files would otherwise take the program as
// surely as one. Files are read in name order, so the same ones are kept each
// time (and the first of two with one id stays the first).
constexpr size_t kModsTotalMaxBytes = size_t{16} << 20;
constexpr size_t kModsMaxFiles = 500;

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The name rules; true when fileName may be written.
bool safe_mod_name(std::string_view n) {
  if (n.empty()) return false;
  // A NUL ends the name the system sees ("README.md\0.json" is README.md);
  // other control and invisible characters show the operator another name.
  if (!utf8_valid(n) || has_hidden_or_breaking_char(n)) return false;
  if (n.find_first_of("/\\:") != std::string_view::npos || n.find("..") != std::string_view::npos) return false;
  if (n.size() < 6 || !ascii_eq_ignore_case(n.substr(n.size() - 5), ".json")) return false;
  char before = n[n.size() - 6];
  if (before == '.' || before == ' ') return false;
  std::string_view base = n.substr(0, n.size() - 5);
  std::string_view head = base.substr(0, std::min(base.find('.'), base.size()));
  return !is_reserved_device_name(ascii_upper(trim_unicode_space(head)));
}

}  // namespace

void to_json(Json& j, const ModFile& m) {
  j = Json::object();
  j["name"] = m.name;
  j["contents"] = m.contents;
}

Result<fs::path> mods_dir_ensure() {
  auto data = ensure_data_dir();
  if (!data) return fail(data.error());
  fs::path dir = *data / "mods";
  std::error_code ec;
  bool existed = fs::exists(fs::symlink_status(dir, ec)) || fs::exists(fs::status(dir, ec));
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    std::string why = ec ? ec.message() : errno_text(EEXIST);
    return fail(mod_error("create mods dir failed: " + why));
  }
  if (!existed) {
    // The guide goes in only with a new folder; an edited or deleted guide
    // is the operator's choice. A failed write is no reason to fail the call.
    int fd = ::open((dir / "README.md").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all_fd(fd, mods_guide_text());
      ::close(fd);
    }
  }
  return dir;
}

namespace {

void skip_line(const std::string& stem, const std::string& why) {
  std::fprintf(stderr, "[korvane-harness] skipping unreadable mod file %s: %s\n", stem.c_str(), why.c_str());
}

// JSON text holds no control character but tab, line feed and carriage
// return; a file with others (NUL bytes of a sparse file, say) is no mod, and
// each would grow sixfold once escaped into the reply.
bool holds_control_bytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f;
  });
}

struct ModEntry {
  std::string stem;
  fs::path path;  // the file itself, links resolved
};

// Where the entry's file really is, when that is inside the folder: a link
// that leads out of it (to another folder, or to a file of the system such as
// a process's environment) is refused.
std::optional<fs::path> inside_target(const fs::path& entry, const fs::path& canon_dir) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(entry, ec))) return entry;
  fs::path real = fs::canonical(entry, ec);
  if (ec) return std::nullopt;
  auto rel = real.lexically_relative(canon_dir);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return real;
}

}  // namespace

Result<std::vector<ModFile>> list_mods() {
  auto dir = mods_dir_ensure();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail(mod_error("read mods dir failed: " + ec.message()));
  fs::path canon_dir = fs::canonical(*dir, ec);
  if (ec) return fail(mod_error("read mods dir failed: " + ec.message()));
  std::vector<ModEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string ext = p.extension().string();
    std::string stem = p.stem().string();
    if (ext.empty() || !utf8_valid(ext) || !utf8_valid(stem) || !ascii_eq_ignore_case(ext, ".json")) continue;
    std::error_code sec;
    if (!fs::is_regular_file(p, sec)) continue;  // follows links; where they lead is checked below
    if (has_hidden_or_breaking_char(stem)) {
      skip_line(clip_echo(stem), "its name holds a line break or an invisible character, which hides what it is");
      continue;
    }
    auto target = inside_target(p, canon_dir);
    if (!target) {
      skip_line(stem, "it is a link to a file outside the mods folder, which is not read");
      continue;
    }
    entries.push_back({stem, *target});
  }
  // Name order first, so that the bounds keep the same files at every start.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ModEntry& a, const ModEntry& b) { return a.stem < b.stem; });
  std::vector<ModFile> out;
  size_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ModEntry& e = entries[i];
    if (i >= kModsMaxFiles) {
      skip_line(e.stem, "the mods folder holds more than " + std::to_string(kModsMaxFiles) +
                            " mod files; the ones after that, in name order, were not read");
      continue;
    }
    std::error_code sec;
    uintmax_t size = fs::file_size(e.path, sec);
    if (!sec && size > kModFileMaxBytes) {
      skip_line(e.stem, "the file is bigger than 16 MiB, far bigger than any mod, so it was not read");
      continue;
    }
    if (!sec && total + size > kModsTotalMaxBytes) {
      skip_line(e.stem, "with it the mod files read, in name order, would hold more than 16 MiB, far more than any "
                        "set of mods, so it was not read");
      continue;
    }
    auto text = read_plain_file(e.path, false, std::min(kModFileMaxBytes, kModsTotalMaxBytes - total));
    std::string why;
    if (!text) {
      why = text.error();
    } else if (text->size() > kModFileMaxBytes || total + text->size() > kModsTotalMaxBytes) {
      why = "the file grew while it was read and is now bigger than the mods folder's bound, so it was not read";
    } else if (!utf8_valid(*text)) {
      why = "stream did not contain valid UTF-8";
    } else if (holds_control_bytes(*text)) {
      why = "it holds control characters (NUL bytes or the like), which no mod's JSON holds";
    }
    if (text) total += text->size();
    if (!why.empty()) {
      skip_line(e.stem, why);
      continue;
    }
    out.push_back({e.stem, std::move(*text)});
  }
  return out;
}

Status write_mod(const std::string& file_name, const std::string& contents) {
  if (!safe_mod_name(file_name)) return fail(mod_error("unsafe mod file name: " + file_name));
  auto dir = mods_dir_ensure();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::path canon = fs::canonical(*dir, ec);
  if (ec) return fail(mod_error("resolve mods dir failed: " + ec.message()));
  fs::path parent = dir->parent_path();
  fs::path name = dir->filename();
  if (parent.empty()) return fail(mod_error("mods dir has no parent"));
  if (name.empty()) return fail(mod_error("mods dir has no name"));
  fs::path canon_parent = fs::canonical(parent, ec);
  if (ec) return fail(mod_error("resolve mods dir failed: " + ec.message()));
  if (canon.parent_path() != canon_parent || !ascii_eq_ignore_case(canon.filename().string(), name.string()))
    return fail(mod_error("mods dir is redirected. Refusing to write"));
  fs::path target = canon / file_name;
  if (target.parent_path() != canon) return fail(mod_error("mod file escaped the mods dir"));

  // Everything below works relative to the opened folder. A link planted
  // under the target's name is refused rather than written through, and the
  // content goes to a fresh temporary file that is renamed over the target,
  // so neither a link nor a hard link can carry the write outside the folder.
  auto write_failed = [](int e) { return fail(mod_error("write mod failed: " + errno_text(e))); };
  int dfd = ::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return write_failed(errno);
  struct stat st{};
  if (::fstatat(dfd, file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    ::close(dfd);
    return write_failed(ELOOP);
  }
  std::string tmp;
  int fd = -1;
  std::random_device rd;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".mod-%08x.part", rd());
    tmp = buf;
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    ::close(dfd);
    return write_failed(e);
  }
  int e = write_all_fd(fd, contents);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::renameat(dfd, tmp.c_str(), dfd, file_name.c_str()) != 0) e = errno;
  if (e != 0) ::unlinkat(dfd, tmp.c_str(), 0);
  ::close(dfd);
  if (e != 0) return write_failed(e);
  return {};
}

Status open_mods_dir() {
  auto dir = mods_dir_ensure();
  if (!dir) return fail(dir.error());
  auto r = open_path(dir->string());
  if (!r) return fail(mod_error("open mods dir failed: " + r.error()));
  return {};
}

}  // namespace korvane
