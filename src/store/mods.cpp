#include "store/mods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

Result<std::vector<ModFile>> list_mods() {
  auto dir = mods_dir_ensure();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail(mod_error("read mods dir failed: " + ec.message()));
  std::vector<ModFile> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::error_code sec;
    if (!fs::is_regular_file(p, sec)) continue;  // follows links, as intended
    std::string ext = p.extension().string();
    std::string stem = p.stem().string();
    if (ext.empty() || !utf8_valid(ext) || !utf8_valid(stem) || !ascii_eq_ignore_case(ext, ".json")) continue;
    auto text = read_plain_file(p, true, kModFileMaxBytes);
    std::string why;
    if (!text) {
      why = text.error();
    } else if (text->size() > kModFileMaxBytes) {
      why = "the file is bigger than 16 MiB, far bigger than any mod, so it was not read";
    } else if (!utf8_valid(*text)) {
      why = "stream did not contain valid UTF-8";
    }
    if (!why.empty()) {
      std::fprintf(stderr, "[korvane-harness] skipping unreadable mod file %s: %s\n", stem.c_str(), why.c_str());
      continue;
    }
    out.push_back({stem, std::move(*text)});
  }
  std::stable_sort(out.begin(), out.end(), [](const ModFile& a, const ModFile& b) { return a.name < b.name; });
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
