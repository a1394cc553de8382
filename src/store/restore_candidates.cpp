/*
 * Searches a fixed list of folders for backup files and lists, or deletes, the set-aside copies in
 * the backups folder. Both listings go through one scan helper, which takes a naming rule and a
 * callback: the rule decides which files count and supplies their time, and the callback builds
 * the entry. The restore probe first gathers its places from the system, including drives found
 * through the mount table and sysfs, then scans them in order under a time budget. Nothing is
 * cached, so every call reads the disk again.
 */
#include "store/restore_candidates.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>

#include "kernel/helpers.h"
#include "platform/known_folders.h"
#include "store/offsite.h"

namespace korvane {

namespace fs = std::filesystem;

void to_json(Json& j, const BackupCandidate& c) {
  j = Json::object();
  j["path"] = c.path;
  j["bytes"] = c.bytes;
  j["modified_ms"] = c.modified_ms;
  j["source"] = c.source;
}

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Regular files of folder (links and folders left out) whose name `rule`
// reads a time from; unreadable folders and entries are skipped.
template <class Rule, class Add>
void scan(const fs::path& folder, Rule rule, Add add) {
  // Errors of the walk itself end the scan, and whatever was added before stays. Each entry has
  // its own code, sec, so one bad entry is skipped without stopping the loop.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || st.type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    auto ms = rule(name);
    if (!ms) continue;
    auto size = it->file_size(sec);
    // A file whose size cannot be read is still listed, with 0 bytes.
    add(it->path(), name, sec ? 0 : static_cast<int64_t>(size), *ms);
  }
}

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// Unescapes the octal escapes (\040 for a space) of a mount table field.
std::string mount_unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three more characters must follow the backslash. For \040 the value runs 0, 4, 32, which is
    // a space, and i then skips the three digits. Anything else after a backslash is copied
    // through unchanged.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool block_device_removable(unsigned maj, unsigned min) {
  std::error_code ec;
  // The sysfs entry is a link, and its resolved path shows the disk and bus above the device. For
  // a path ending in block/sdb/sdb1 the walk tries sdb1, then sdb, and stops at block.
  fs::path dev = fs::canonical("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min), ec);
  if (ec) return false;
  // A partition's flag lives on its disk.
  for (fs::path p = dev; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "removable", ec) && read_line(p / "removable") == "1") return true;
    if (p.filename() == "block") break;
  }
  // USB hard disks report 0 but sit on the USB bus.
  return dev.string().find("/usb") != std::string::npos;
}

}  // namespace

std::vector<fs::path> removable_drive_roots() {
  std::vector<fs::path> roots;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, majmin, root, mount;
    if (!(ls >> id >> parent >> majmin >> root >> mount)) continue;
    unsigned maj = 0, min = 0;
    // Major number 0 marks mounts without a block device, such as proc or tmpfs.
    if (std::sscanf(majmin.c_str(), "%u:%u", &maj, &min) != 2 || maj == 0) continue;
    if (block_device_removable(maj, min)) roots.emplace_back(mount_unescape(mount));
  }
  return roots;
}

std::vector<BackupCandidate> restore_probe_places(const ProbePlaces& places) {
  struct Place {
    fs::path folder;
    const char* source;
  };
  // The backups folder must stay first: the budget test below exempts index 0.
  std::vector<Place> order{{places.backups, "app"}};
  if (places.destination) order.push_back({*places.destination / kOffsiteFolderName, "destination"});
  for (const auto& r : places.removable_roots) {
    // The scan does not descend into subfolders, so a drive's root and its offsite folder are
    // separate places.
    order.push_back({r, "removable"});
    order.push_back({r / kOffsiteFolderName, "removable"});
  }
  if (places.downloads) order.push_back({*places.downloads, "downloads"});

  auto clock = places.monotonic_ms ? places.monotonic_ms : steady_ms;
  const int64_t start = clock();
  std::vector<BackupCandidate> out;
  for (size_t i = 0; i < order.size(); ++i) {
    // A slow or sleeping drive must not hold the operator up; the app's own
    // folder is always searched and a search begun is always finished.
    if (i > 0 && clock() - start > kProbeBudgetMs) break;
    scan(order[i].folder, snapshot_name_ms, [&](const fs::path& p, const std::string&, int64_t bytes, int64_t ms) {
      out.push_back({p.string(), bytes, ms, order[i].source});
    });
  }
  // A destination on a removable drive is scanned twice, giving entries equal in time and path;
  // the stable sort keeps the destination one ahead.
  std::stable_sort(out.begin(), out.end(), [](const BackupCandidate& a, const BackupCandidate& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.path > b.path;
  });
  return out;
}

std::vector<BackupFileEntry> list_set_asides(const fs::path& folder) {
  std::vector<BackupFileEntry> out;
  scan(folder, set_aside_name_ms, [&](const fs::path&, const std::string& name, int64_t bytes, int64_t ms) {
    out.push_back({name, bytes, ms});
  });
  std::stable_sort(out.begin(), out.end(), [](const BackupFileEntry& a, const BackupFileEntry& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.file > b.file;
  });
  return out;
}

Result<std::vector<BackupCandidate>> restore_probe(DbState& s) {
  ProbePlaces places;
  places.destination = backup_destination_read(s);
  auto backups = backups_dir();
  // Without a backups folder the whole probe fails.
  if (!backups) return fail(backups.error());
  places.backups = *backups;
  places.removable_roots = removable_drive_roots();
  places.downloads = user_downloads_dir();
  return restore_probe_places(places);
}

Result<std::vector<BackupFileEntry>> db_list_set_asides() {
  auto backups = backups_dir();
  if (!backups) return fail(backups.error());
  return list_set_asides(*backups);
}

// Expects a bare file name that has already been checked, as db_remove_set_aside does; the name is
// joined to the folder as it comes.
Status remove_set_aside_in(const fs::path& backups, const std::string& file) {
  const fs::path target = backups / file;
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as present, and the remove below
  // takes the link itself.
  if (::lstat(target.c_str(), &st) != 0) return fail(AppError::db("that copy is not here any more"));
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) return fail(AppError::db("could not remove that copy: " + ec.message()));
  // The sidecars go only after the main file is gone, so a failed removal leaves the copy with its
  // log. Errors here are ignored, as either file may be absent.
  fs::remove(sidecar_path(target, "-wal"), ec);
  fs::remove(sidecar_path(target, "-shm"), ec);
  return {};
}

Status db_remove_set_aside(const std::string& file) {
  // The name is checked before any path is built from it.
  auto name = backup_name_check(file);
  // A well-formed name that carries no set-aside time is refused too, so other backups cannot be
  // deleted through this command.
  if (!name || !set_aside_name_ms(*name)) return fail(AppError::db("that is not a set-aside this app made"));
  auto backups = backups_dir();
  if (!backups) return fail(backups.error());
  return remove_set_aside_in(*backups, *name);
}

}  // namespace korvane
