// Shared pieces of the restore tests: a data folder with the restore's
// folders, real store files with recognisable rows, digests of files and a
// census of every file under the data folder.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "store/backups.h"
#include "store/db.h"
#include "store/restore_apply.h"
#include "store/restore_ticket.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace korvane::test {

namespace fs = std::filesystem;

class RestoreDir {
 public:
  RestoreDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-restore-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    fs::create_directories(root_ / "data");
  }
  ~RestoreDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  fs::path live() const { return data() / kStoreFileName; }
  fs::path pending() const { return data() / kPendingTicketName; }
  fs::path backups() const { return data() / kBackupsFolderName; }
  fs::path staging() const { return data() / kRestoreStagingFolderName; }
  BackupPaths paths() const { return BackupPaths{data(), backups(), staging()}; }

 private:
  fs::path root_;
};

// A store at the current schema version holding one setting row whose value
// names it, so a test can tell which store is live.
inline void make_store(const fs::path& path, const std::string& label, int customers = 0) {
  fs::create_directories(path.parent_path());
  std::string err;
  auto db = Sqlite::open(path.string(), &err);
  ASSERT_TRUE(db) << err;
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"));
  ASSERT_TRUE(db_migrate(*db));
  auto st = db->prepare("INSERT INTO settings (key, value_json, updated_at_ms) VALUES ('label', ?1, 1)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_all(Json(label).dump()).run());
  for (int i = 0; i < customers; ++i) {
    ASSERT_TRUE(db->exec("INSERT INTO customers (id, display_name, created_ms) VALUES ('c" +
                         std::to_string(i) + "', 'n', 1)"));
  }
}

// Renames a schema object of the store at path to a name SQLite keeps for
// itself: SQLite refuses to create such names, so only a file edited below
// its SQL (as a crafted backup is) carries them.
inline void rename_in_schema(const fs::path& path, const std::string& from, const std::string& to) {
  std::string err;
  auto db = Sqlite::open(path.string(), &err);
  ASSERT_TRUE(db) << err;
  ASSERT_EQ(sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr), SQLITE_OK);
  ASSERT_TRUE(db->exec("PRAGMA writable_schema=ON"));
  auto st = db->prepare("UPDATE sqlite_master SET name = ?2, sql = replace(sql, ?1, ?2) WHERE name = ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_all(from, to).run());
  ASSERT_EQ(db->changes(), 1) << from;
  ASSERT_TRUE(db->exec("PRAGMA writable_schema=OFF"));
}

// The label row of the store at path, or "" when it cannot be read.
inline std::string store_label(const fs::path& path) {
  std::string err;
  auto db = Sqlite::open(path.string(), &err, /*read_only=*/true);
  if (!db) return {};
  auto st = db->prepare("SELECT value_json FROM settings WHERE key = 'label'");
  if (!st) return {};
  auto r = st->step();
  if (!r || !*r) return {};
  auto j = json_parse(st->text(0));
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

inline std::string digest(const fs::path& p) {
  auto d = file_sha256(p);
  return d ? *d : std::string();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every regular file under root by its path relative to root.
inline std::set<std::string> census(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename() != kStoreLockName &&
        it->path().filename() != kRestoreApplyLockName) {
      out.insert(fs::relative(it->path(), root).string());
    }
  }
  return out;
}

// Digests of every regular file under root.
inline std::multiset<std::string> digests_under(const fs::path& root) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.insert(digest(it->path()));
  }
  return out;
}

}  // namespace korvane::test
