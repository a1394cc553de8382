/*
 * Turns the record of one restore into JSON on disk and back, and counts table rows for the
 * staging report. A write goes to a neighbouring part file that is flushed before it is renamed
 * over the real name, so a reader finds either the old record or the whole new one. A read passes
 * the file's text through restore_ticket_parse, where one bad field drops the whole ticket.
 */
#include "store/restore_ticket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "store/backups.h"

namespace korvane {

namespace fs = std::filesystem;

void to_json(Json& j, const RestoreTicket& t) {
  j = Json::object();
  j["staged_file"] = t.staged_file;
  j["sha256"] = t.sha256;
  j["bytes"] = t.bytes;
  j["snapshot_ms"] = t.snapshot_ms;
  j["source"] = t.source;
  j["armed_ms"] = t.armed_ms;
  j["phase"] = t.phase;
}

namespace {

bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The unsigned case comes first because is_number_integer is also true for unsigned values.
// 9223372036854775808, one above the int64_t maximum, is refused here instead of wrapping to a
// negative number.
bool read_i64(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

}  // namespace

std::optional<RestoreTicket> restore_ticket_parse(std::string_view text) {
  auto j = json_parse(text);
  if (!j || !j->is_object() || json_duplicate_key(*j)) return std::nullopt;
  RestoreTicket t;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    // Stays true for a key that matches no branch, which is how unknown keys pass. An empty object
    // therefore gives a ticket of defaults, with phase "armed".
    bool ok = true;
    if (k == "staged_file") ok = read_text(v, t.staged_file);
    else if (k == "sha256") ok = read_text(v, t.sha256);
    else if (k == "bytes") ok = read_i64(v, t.bytes);
    else if (k == "snapshot_ms") ok = read_i64(v, t.snapshot_ms);
    else if (k == "source") ok = read_text(v, t.source);
    else if (k == "armed_ms") ok = read_i64(v, t.armed_ms);
    else if (k == "phase") ok = read_text(v, t.phase);
    if (!ok) return std::nullopt;
  }
  return t;
}

std::optional<RestoreTicket> restore_ticket_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return restore_ticket_parse(ss.str());
}

Status restore_ticket_write(const fs::path& path, const RestoreTicket& ticket) {
  const std::string prefix = "could not record the restore: ";
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8; that becomes an ordinary refusal before any
    // file is opened.
    text = Json(ticket).dump();
  } catch (const std::exception& e) {
    return fail(AppError::restore(prefix + e.what()));
  }
  const fs::path part = path.string() + kPartSuffix;
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::restore(prefix + std::strerror(errno)));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(AppError::restore(prefix + std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(AppError::restore(prefix + std::strerror(e)));
  }
  ::close(fd);
  if (::rename(part.c_str(), path.c_str()) != 0) return fail(AppError::restore(prefix + std::strerror(errno)));
  // The rename is durable only once its folder is flushed.
  fsync_path(path.parent_path());
  return {};
}

int64_t store_table_count(Sqlite& db, std::string_view table) {
  // A table name cannot be a bound parameter, so it is joined into the SQL and must come from a
  // fixed list.
  auto v = db.query_i64("SELECT count(*) FROM " + std::string(table));
  if (!v || !*v) return 0;
  return **v;
}

}  // namespace korvane
