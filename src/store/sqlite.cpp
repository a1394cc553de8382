/*
 * Runs SQL on one connection and turns SQLite's result codes into Result and Status values.
 * Sqlite::prepare keeps a compiled statement per SQL text and lends it out as a Stmt, whose busy
 * flag marks it taken until that Stmt is destroyed. A Stmt must be gone before its Sqlite, which
 * finalizes the cached statements. Nothing here locks, so callers must keep a connection to one
 * thread at a time.
 */
#include "store/sqlite.h"

namespace korvane {

Stmt::~Stmt() {
  // A moved-from Stmt has a null s_ but still its busy_ pointer, so this test keeps it from
  // releasing an entry its successor uses.
  if (!s_) return;
  if (busy_) {
    sqlite3_reset(s_);
    // Resetting keeps bound values, so without this the next borrower could run with the previous
    // one's parameters.
    sqlite3_clear_bindings(s_);
    *busy_ = false;
  } else {
    sqlite3_finalize(s_);
  }
}

Stmt& Stmt::bind(int i, std::nullptr_t) {
  sqlite3_bind_null(s_, i);
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind_blob(int i, const void* data, size_t n) {
  // A null pointer, which an empty buffer may have, would bind SQL NULL; the zeroblob keeps an
  // empty blob distinct from it.
  if (n == 0) {
    sqlite3_bind_zeroblob(s_, i, 0);
  } else {
    sqlite3_bind_blob64(s_, i, data, n, SQLITE_TRANSIENT);
  }
  return *this;
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_->error());
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::i64(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::f64(int col) const { return sqlite3_column_double(s_, col); }
std::string Stmt::text(int col) const {
  // The text is fetched before its size, so the byte count is for the UTF-8 form; using that count
  // keeps embedded NULs.
  const unsigned char* t = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<int64_t> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}
std::optional<double> Stmt::opt_f64(int col) const {
  if (is_null(col)) return std::nullopt;
  return f64(col);
}
std::vector<uint8_t> Stmt::blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}
int Stmt::column_count() const { return sqlite3_column_count(s_); }

std::unique_ptr<Sqlite> Sqlite::open(const std::string& path, std::string* error, bool read_only) {
  sqlite3* db = nullptr;
  int flags = (read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
              SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails; it holds the message and must
    // still be closed.
    if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  // A store file can come from a backup: its schema must not be trusted to
  // run functions with side effects, and foreign keys must hold.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  char* msg = nullptr;
  if (sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA trusted_schema=OFF;", nullptr, nullptr, &msg) != SQLITE_OK) {
    if (error) *error = msg ? msg : "pragma failed";
    sqlite3_free(msg);
    sqlite3_close(db);
    return nullptr;
  }
  return std::unique_ptr<Sqlite>(new Sqlite(db));
}

Sqlite::~Sqlite() {
  // Cached statements go first; close_v2 then puts off the real close while a statement outside
  // the cache is still alive.
  for (auto& [_, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

std::string Sqlite::errmsg() const { return sqlite3_errmsg(db_); }
AppError Sqlite::error() const { return AppError::db("sqlite: " + errmsg()); }
int64_t Sqlite::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Sqlite::changes() const { return sqlite3_changes(db_); }

// The text may hold several statements; those before a failing one keep their effect unless a
// transaction surrounds them.
Status Sqlite::exec(std::string_view sql) {
  char* msg = nullptr;
  std::string s(sql);
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : errmsg();
    sqlite3_free(msg);
    return fail(AppError::db("sqlite: " + m));
  }
  return {};
}

// Entries are matched on the exact text and stay until the connection closes, so varying values
// belong in bindings, not in the SQL.
Result<Stmt> Sqlite::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end() && !*it->second.busy) {
    *it->second.busy = true;
    return Stmt(it->second.stmt, this, it->second.busy.get());
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    return fail(error());
  }
  // The same statement already in use (a nested query): this one is our own.
  if (it != cache_.end()) return Stmt(s, this, nullptr);
  auto& c = cache_.emplace(key, Cached{s, std::make_unique<bool>(true)}).first->second;
  return Stmt(s, this, c.busy.get());
}

// Only the first row is read; no row and a NULL value both give an empty optional.
Result<std::optional<int64_t>> Sqlite::query_i64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  auto r = st->step();
  if (!r) return fail(r.error());
  if (!*r) return std::optional<int64_t>{};
  return st->opt_i64(0);
}

Result<Txn> Txn::begin(Sqlite& db) {
  auto r = db.exec("BEGIN IMMEDIATE");
  if (!r) return fail(r.error());
  return Txn(db);
}

Txn::~Txn() {
  if (!done_) sqlite3_exec(db_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// A failed COMMIT leaves done_ false, so the destructor still attempts the rollback.
Status Txn::commit() {
  auto r = db_->exec("COMMIT");
  if (!r) return r;
  done_ = true;
  return {};
}

// For example, a"b becomes "a\"b". This is not SQL quoting, which doubles the quote instead.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace korvane
