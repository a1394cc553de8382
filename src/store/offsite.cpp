/*
 * Makes the second copy of a backup file in a folder chosen by the operator and keeps the outcome
 * in the settings. An attempt reads the destination, carries over the last landed copy from the
 * stored status, writes a temporary file, compares its SHA-256 with the source's and then renames
 * it into place. Every way out of an attempt stores the status it returns, so the next one can
 * build on it. The remaining functions tell whether two paths share a device and let the operator
 * choose a folder.
 */
#include "store/offsite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "platform/file_dialogs.h"
#include "store/settings.h"

namespace korvane {

namespace fs = std::filesystem;

void to_json(Json& j, const OffsiteStatus& s) {
  j = Json::object();
  j["folder"] = s.folder;
  j["ok"] = s.ok;
  j["file"] = s.file;
  j["landed_ms"] = s.landed_ms;
  j["attempt_ms"] = s.attempt_ms;
  j["error"] = s.error;
  j["error_kind"] = s.error_kind;
  j["same_disk"] = s.same_disk;
}

std::optional<OffsiteStatus> offsite_status_parse(std::string_view text) {
  auto j = json_parse(text);
  if (!j || !j->is_object() || json_duplicate_key(*j)) return std::nullopt;
  OffsiteStatus s;
  // The three readers below share this flag: a missing key leaves the field's default, while one
  // wrong type turns the whole status down.
  bool ok = true;
  auto text_of = [&](const char* k, std::string& out) {
    auto it = j->find(k);
    if (it == j->end()) return;
    if (!it->is_string()) ok = false;
    else out = it->get<std::string>();
  };
  auto flag_of = [&](const char* k, bool& out) {
    auto it = j->find(k);
    if (it == j->end()) return;
    if (!it->is_boolean()) ok = false;
    else out = it->get<bool>();
  };
  auto i64_of = [&](const char* k, int64_t& out) {
    auto it = j->find(k);
    if (it == j->end()) return;
    // Parsed integers without a minus sign are held as unsigned, so they take the second branch
    // and are checked against INT64_MAX; 2^63 is refused rather than wrapped to a negative time.
    if (it->is_number_integer() && !it->is_number_unsigned()) out = it->get<int64_t>();
    else if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      out = static_cast<int64_t>(it->get<uint64_t>());
    else ok = false;
  };
  text_of("folder", s.folder);
  flag_of("ok", s.ok);
  text_of("file", s.file);
  i64_of("landed_ms", s.landed_ms);
  i64_of("attempt_ms", s.attempt_ms);
  text_of("error", s.error);
  text_of("error_kind", s.error_kind);
  flag_of("same_disk", s.same_disk);
  if (!ok) return std::nullopt;
  return s;
}

std::optional<std::string> backup_destination_read(DbState& s) {
  auto row = db_read_setting(s, kBackupDestinationKey);
  if (!row || !*row) return std::nullopt;
  auto j = json_parse(**row);
  if (!j || !j->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(j->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void offsite_status_write(DbState& s, const OffsiteStatus& status) {
  (void)db_set_setting(s, kBackupOffsiteKey, json_dump(Json(status)));
}

std::optional<uint64_t> volume_key(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  struct stat st{};
  int rc = ::stat(real, &st);
  std::free(real);
  if (rc != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

bool paths_share_volume(const fs::path& a, const fs::path& b) {
  auto ka = volume_key(a);
  auto kb = volume_key(b);
  return ka && kb && *ka == *kb;
}

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// Copies src to dst (created, never overwritten) and flushes it to the
// device; the system's error text on failure.
std::expected<void, std::string> copy_flushed(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(sys_error(errno));
  // The business's data, readable by the operator alone wherever it lands.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(in);
    return std::unexpected(sys_error(err));
  }
  std::vector<char> buf(65536);
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take less than asked: of 65536 bytes read, a first write of 40000 leaves 25536,
    // sent from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  // Comes before the cache is dropped, as the kernel keeps pages that are still unwritten.
  if (!err && ::fsync(out) != 0) err = errno;
  // Drop the cached pages so the read-back comes from the device.
  if (!err) ::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
  // Some file systems report a failed write as late as close, so its result counts, but an earlier
  // error is kept.
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (err) return std::unexpected(sys_error(err));
  return {};
}

}  // namespace

OffsiteStatus backup_copy_offsite(DbState& s, const fs::path& backups, const BackupFileEntry& entry,
                                  const OffsiteHooks* hooks) {
  OffsiteStatus st;
  auto dest_text = backup_destination_read(s);
  if (!dest_text) {
    // Storing the empty status clears the result of a destination that has since been removed.
    offsite_status_write(s, st);
    return st;
  }
  fs::path dest(*dest_text);
  st.folder = *dest_text;
  st.attempt_ms = hooks && hooks->now ? hooks->now() : now_unix_ms();
  st.same_disk = paths_share_volume(dest, backups);
  if (auto prev_text = db_read_setting(s, kBackupOffsiteKey); prev_text && *prev_text) {
    // The last landed copy is carried over just for the same folder; after a change of destination
    // the old file name would describe another place. The ok flag is not carried, so it speaks for
    // this attempt alone.
    if (auto prev = offsite_status_parse(**prev_text); prev && prev->folder == st.folder) {
      st.file = prev->file;
      st.landed_ms = prev->landed_ms;
    }
  }
  // st.ok is still false here, and file and landed_ms keep the earlier success, so a failure does
  // not hide when a copy last landed.
  auto failed = [&](const char* kind, const std::string& message) {
    st.error = "db: " + message;
    st.error_kind = kind;
    offsite_status_write(s, st);
    return st;
  };

  fs::path source = backups / entry.file;
  std::error_code ec;
  if (!fs::is_directory(dest, ec)) return failed("unreachable", dest.string() + " could not be reached");
  fs::path sub = dest / kOffsiteFolderName;
  fs::create_directories(sub, ec);
  if (ec && !fs::is_directory(sub)) return failed("other", "could not write to " + sub.string() + ": " + ec.message());
  ::chmod(sub.c_str(), 0700);

  auto want = file_sha256(source);
  if (!want) return failed("other", want.error());

  fs::path target = sub / entry.file;
  bool landed_before = false;
  // A copy with the same hash counts as landed and skips the copying; a different one is left
  // untouched and ends the attempt.
  if (fs::is_regular_file(target, ec)) {
    auto have = file_sha256(target);
    if (!have) return failed("other", have.error());
    if (*have != *want) {
      return failed("collision",
                    "a different copy of that backup is already in " + sub.string() + ". Nothing there was changed");
    }
    landed_before = true;
  }
  if (!landed_before) {
    const std::string unfinished = "the copy to " + sub.string() + " did not finish: ";
    fs::path temp = sub / (entry.file + kPartSuffix);
    // A leftover from an interrupted run would make the exclusive create in copy_flushed fail with
    // EEXIST.
    fs::remove(temp, ec);
    if (auto c = copy_flushed(source, temp); !c) {
      fs::remove(temp, ec);
      return failed("other", unfinished + c.error());
    }
    if (hooks && hooks->after_copy) hooks->after_copy(temp);
    auto got = file_sha256(temp);
    if (!got) return failed("other", got.error());
    if (*got != *want) {
      fs::remove(temp, ec);
      return failed("read-back", "the copy in " + sub.string() + " did not read back whole. Nothing was left there");
    }
    // The final name is given once the hash has matched, and a rename within one folder is atomic,
    // so a half-written copy does not show up under it.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int err = errno;
      fs::remove(temp, ec);
      return failed("other", unfinished + sys_error(err));
    }
    fsync_path(sub);
    // Pruning waits until the new copy is in place, so a failed attempt does not get this far.
    backup_prune_keep_newest(sub);
  }
  st.ok = true;
  st.file = entry.file;
  // The time is the attempt's start, also when the file was already there from before.
  st.landed_ms = st.attempt_ms;
  offsite_status_write(s, st);
  return st;
}

Result<bool> db_check_destination(const std::string& path) {
  std::string_view trimmed = trim_unicode_space(path);
  if (trimmed.empty()) return false;
  auto dir = backups_dir();
  if (!dir) return fail(dir.error());
  return paths_share_volume(fs::path(std::string(trimmed)), *dir);
}

Result<std::optional<std::string>> pick_backup_destination(AppHandle& app, const std::optional<std::string>& title) {
  auto r = pick_folder_blocking(app, clip_title(title, kPickDestinationTitle));
  if (!r) {
    if (r.error().not_started) return fail(AppError::db("the chooser could not open: " + r.error().system_error));
    return fail(AppError::db("the chooser closed unexpectedly"));
  }
  return *r;
}

}  // namespace korvane
