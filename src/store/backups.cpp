#include "store/backups.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "common/digest.h"
#include "kernel/helpers.h"
#include "platform/open_path.h"
#include "store/offsite.h"

namespace korvane {

namespace fs = std::filesystem;

std::optional<int64_t> file_mtime_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  int64_t ms = unix_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (ms <= 0) return std::nullopt;
  return ms;
}

int64_t file_bytes(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

void to_json(Json& j, const BackupFileEntry& e) {
  j = Json::object();
  j["file"] = e.file;
  j["bytes"] = e.bytes;
  j["modified_ms"] = e.modified_ms;
}

Result<fs::path> backups_dir() {
  auto data = ensure_data_dir();
  if (!data) return fail(data.error());
  fs::path dir = *data / kBackupsFolderName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) return fail(AppError::db("create backups dir failed: " + ec.message()));
  ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<BackupPaths> backup_paths() {
  auto data = ensure_data_dir();
  if (!data) return fail(data.error());
  return BackupPaths{*data, *data / kBackupsFolderName, *data / kRestoreStagingFolderName};
}

std::string snapshot_name(int64_t ms) { return kSnapshotPrefix + std::to_string(ms) + ".db"; }

namespace {

std::optional<int64_t> name_ms(std::string_view name, std::string_view prefix) {
  constexpr std::string_view ext = ".db";
  if (name.size() <= prefix.size() + ext.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(ext)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string sys_error(int err) { return std::strerror(err); }

// Every file name in folder; an unreadable folder reads as empty.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

// Snapshots in this process run one at a time (the store lock no longer
// keeps them apart, and each clears the others' temporary names).
std::mutex g_snapshot_mu;

}  // namespace

std::optional<int64_t> snapshot_name_ms(std::string_view name) { return name_ms(name, kSnapshotPrefix); }
std::optional<int64_t> set_aside_name_ms(std::string_view name) { return name_ms(name, kSetAsidePrefix); }

std::optional<std::string> backup_name_check(std::string_view text) {
  // Exactly one plain component: no separator, no root, not "." or "..".
  if (text.empty() || text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (text == "." || text == "..") return std::nullopt;
  if (snapshot_name_ms(text) || set_aside_name_ms(text)) return std::string(text);
  return std::nullopt;
}

fs::path sidecar_path(const fs::path& path, std::string_view suffix) {
  if (suffix.empty()) return path;
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

void remove_with_sidecars(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  for (const char* s : {"-wal", "-shm", "-journal"}) fs::remove(sidecar_path(path, s), ec);
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  auto failure = [&](int err) { return std::unexpected("could not read " + path.string() + ": " + sys_error(err)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failure(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return lower_hex(md, len);
}

bool fsync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

Status backup_verify_integrity(const fs::path& path) {
  std::string err;
  auto db = Sqlite::open(path.string(), &err, /*read_only=*/true);
  if (!db) return fail(AppError::db("backup verify failed (not a readable database): " + err));
  auto unreadable = [&] { return fail(AppError::db("backup verify failed (integrity check unreadable): " + db->errmsg())); };
  std::string first;
  {
    auto st = db->prepare("PRAGMA integrity_check");
    if (!st) return unreadable();
    auto r = st->step();
    if (!r || !*r || st->is_null(0)) return unreadable();
    first = st->text(0);
  }
  if (first != "ok") return fail(AppError::db("backup verify failed: " + first));
  return {};
}

std::vector<BackupFileEntry> backup_list_snapshots(const fs::path& folder) {
  std::vector<BackupFileEntry> out;
  for (const std::string& name : folder_names(folder)) {
    if (!name.starts_with(kSnapshotPrefix)) continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (!lower.ends_with(".db")) continue;
    fs::path p = folder / name;
    auto ms = snapshot_name_ms(name);
    out.push_back({name, file_bytes(p), ms ? *ms : file_mtime_ms(p).value_or(0)});
  }
  std::stable_sort(out.begin(), out.end(), [](const BackupFileEntry& a, const BackupFileEntry& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.file > b.file;
  });
  return out;
}

int64_t backup_prune_keep_newest(const fs::path& folder) {
  std::vector<std::pair<int64_t, std::string>> snaps;
  for (const std::string& name : folder_names(folder)) {
    if (auto ms = snapshot_name_ms(name)) snaps.emplace_back(*ms, name);
  }
  std::stable_sort(snaps.begin(), snaps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  int64_t removed = 0;
  for (size_t i = kSnapshotsKept; i < snaps.size(); ++i) {
    std::error_code ec;
    if (fs::remove(folder / snaps[i].second, ec) && !ec) ++removed;
  }
  return removed;
}

namespace {

// Removes a file's "-wal", "-shm" and "-journal" side files, not the file.
void remove_side_files(const fs::path& path) {
  std::error_code ec;
  for (const char* s : {"-wal", "-shm", "-journal"}) fs::remove(sidecar_path(path, s), ec);
}

// A file system without flock: snapshots still run, and no part there is
// ever taken for stale.
bool locks_unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

// True when fd is the file that path names now (not one removed and made anew).
bool still_named(int fd, const fs::path& path) {
  struct stat held = {};
  struct stat named = {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// A snapshot's temporary file, created empty (VACUUM INTO writes into an
// empty file) and locked for as long as the snapshot writes it: the clean-up
// of another process takes only parts that nobody holds.
class HeldPart {
 public:
  ~HeldPart() {
    if (fd_ >= 0) ::close(fd_);
  }
  // 0, EWOULDBLOCK when another snapshot holds this name, or the errno.
  int take(const fs::path& part) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return errno;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && !locks_unsupported(errno)) {
        int err = errno;
        ::close(fd);
        return err == EINTR ? EWOULDBLOCK : err;
      }
      // A clean-up may have removed the name between our open and our lock.
      if (!still_named(fd, part)) {
        ::close(fd);
        continue;
      }
      // Ours now: what an interrupted snapshot left in it goes.
      if (::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return err;
      }
      remove_side_files(part);
      fd_ = fd;
      return 0;
    }
    return EWOULDBLOCK;
  }

 private:
  int fd_ = -1;
};

// Removes part and its side files when no snapshot holds it; answers how
// many names went.
int64_t remove_if_unheld(const fs::path& part) {
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  int64_t removed = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, part)) {
    for (const char* s : {"", "-wal", "-shm", "-journal"}) {
      std::error_code ec;
      if (fs::remove(sidecar_path(part, s), ec) && !ec) ++removed;
    }
  }
  ::close(fd);
  return removed;
}

}  // namespace

int64_t backup_clear_stale_parts(const fs::path& folder) {
  int64_t removed = 0;
  for (const std::string& name : folder_names(folder)) {
    std::string_view base = name;
    bool side = false;
    for (std::string_view s : {"-wal", "-shm", "-journal"}) {
      if (base.ends_with(s)) {
        base.remove_suffix(s.size());
        side = true;
        break;
      }
    }
    if (!base.ends_with(kPartSuffix)) continue;
    std::string_view snap = base.substr(0, base.size() - std::strlen(kPartSuffix));
    if (!snapshot_name_ms(snap)) continue;
    const fs::path part = folder / std::string(base);
    std::error_code ec;
    if (!side) {
      removed += remove_if_unheld(part);
    } else if (fs::symlink_status(part, ec).type() == fs::file_type::not_found) {
      // A side file outlives its part only when the part is gone for good:
      // a snapshot makes its part before anything can make a side file.
      if (fs::remove(folder / name, ec) && !ec) ++removed;
    }
  }
  return removed;
}

Result<BackupFileEntry> backup_vacuum_snapshot(Sqlite& conn, const fs::path& folder, int64_t time_ms,
                                               const SnapshotHooks* hooks) {
  std::string name = snapshot_name(time_ms);
  fs::path final_path = folder / name;
  struct stat st{};
  if (::lstat(final_path.c_str(), &st) == 0) {
    return fail(AppError::db("backup refused: " + name + " already exists"));
  }
  fs::path temp = folder / (name + kPartSuffix);
  HeldPart held;
  if (int err = held.take(temp); err != 0) {
    // Another process is writing a snapshot of this very name right now.
    if (err == EWOULDBLOCK) return fail(AppError::db("backup refused: " + name + " already exists"));
    return fail(AppError::db("sqlite: unable to open " + temp.string() + ": " + sys_error(err)));
  }
  {
    auto vac = conn.prepare("VACUUM INTO ?1");
    if (!vac) {
      remove_with_sidecars(temp);
      return fail(vac.error());
    }
    // The path's own bytes: a replaced character would write somewhere else.
    vac->bind(1, temp.string());
    if (auto r = vac->run(); !r) {
      remove_with_sidecars(temp);
      return fail(r.error());
    }
  }
  if (hooks && hooks->after_copy) hooks->after_copy(temp);
  if (auto v = backup_verify_integrity(temp); !v) {
    remove_with_sidecars(temp);
    return fail(v.error());
  }
  // The copy reaches the device before its final name can be seen.
  fsync_path(temp);
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    remove_with_sidecars(temp);
    return fail(AppError::db("backup rename failed: " + sys_error(err)));
  }
  fsync_path(folder);
  return BackupFileEntry{name, file_bytes(final_path), time_ms};
}

std::expected<BackupFileEntry, SnapshotFailure> backup_snapshot_locked(DbState& s, const fs::path& folder,
                                                                       int64_t time_ms, const SnapshotHooks* hooks) {
  std::lock_guard one_at_a_time(g_snapshot_mu);
  std::string store_file;
  {
    std::unique_lock lk(s.mu);
    if (!s.conn) return std::unexpected(SnapshotFailure{AppError::db("db not initialized"), true});
    const char* f = sqlite3_db_filename(s.conn->raw(), "main");
    store_file = f ? f : "";
    if (store_file.empty()) {
      // A store without a file (in memory) has no second connection to read
      // through: copy under the lock.
      backup_clear_stale_parts(folder);
      auto r = backup_vacuum_snapshot(*s.conn, folder, time_ms, hooks);
      if (!r) return std::unexpected(SnapshotFailure{r.error(), false});
      return *r;
    }
  }
  backup_clear_stale_parts(folder);
  std::string err;
  auto reader = Sqlite::open(store_file, &err, /*read_only=*/true);
  if (!reader) return std::unexpected(SnapshotFailure{AppError::db("sqlite: " + err), false});
  sqlite3_busy_timeout(reader->raw(), 5000);
  // VACUUM INTO reads inside one read transaction: the copy is the state of
  // the last commit before it began, whatever the live connection does next.
  auto r = backup_vacuum_snapshot(*reader, folder, time_ms, hooks);
  if (!r) return std::unexpected(SnapshotFailure{r.error(), false});
  return *r;
}

Result<BackupFileEntry> db_backup_now(DbState& s) {
  auto dir = backups_dir();
  if (!dir) return fail(dir.error());
  auto snap = backup_snapshot_locked(s, *dir, now_unix_ms());
  if (!snap) return fail(snap.error().error);
  backup_copy_offsite(s, *dir, *snap);
  return *snap;
}

Result<std::vector<BackupFileEntry>> db_list_backups() {
  auto dir = backups_dir();
  if (!dir) return fail(dir.error());
  return backup_list_snapshots(*dir);
}

Status open_backups_dir() {
  auto dir = backups_dir();
  if (!dir) return fail(dir.error());
  if (auto r = open_path(dir->string()); !r) return fail(AppError::db("open backups dir failed: " + r.error()));
  return {};
}

}  // namespace korvane
