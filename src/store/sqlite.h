// A thin RAII wrapper over the SQLite C API: one connection, cached prepared
// statements that reset themselves, and a transaction guard that rolls back
// unless committed. Failures are AppErrors of kind db ("sqlite: …").
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kernel/app_error.h"

namespace korvane {

class Sqlite;

// A prepared statement borrowed from the connection's cache; resets and
// clears its bindings when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3_stmt* s, Sqlite* db, bool* busy) : s_(s), db_(db), busy_(busy) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_), db_(o.db_), busy_(o.busy_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding by 1-based position.
  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind_blob(int i, const void* data, size_t n);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    if (v) return bind(i, *v);
    return bind(i, nullptr);
  }
  // Binds the values to ?1, ?2, … in order.
  template <class... Ts>
  Stmt& bind_all(const Ts&... vs) {
    int i = 0;
    (bind(++i, vs), ...);
    return *this;
  }

  // One step: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end (for statements without rows).
  Status run();

  bool is_null(int col) const;
  int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
  std::optional<double> opt_f64(int col) const;
  std::vector<uint8_t> blob(int col) const;
  int column_count() const;
  sqlite3_stmt* raw() const { return s_; }

 private:
  sqlite3_stmt* s_;
  Sqlite* db_;
  bool* busy_;  // the cache entry's in-use flag; null for a statement of its own
};

// Steps a bound statement to its end, making one value of each row with
// row(const Stmt&), which answers a T or a Result<T>; a failed step or row
// answers its error and no partial list.
template <class T, class F>
Result<std::vector<T>> step_rows(Stmt& st, F&& row) {
  std::vector<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const Stmt&>, Result<T>>) {
      auto one = row(static_cast<const Stmt&>(st));
      if (!one) return fail(one.error());
      out.push_back(std::move(*one));
    } else {
      out.push_back(row(static_cast<const Stmt&>(st)));
    }
  }
}

class Sqlite {
 public:
  // Opens (creating when missing) read-write, without SQLite's own mutex, and
  // switches foreign keys on, defensive mode on and trusted schema off.
  // On failure returns SQLite's error description.
  static std::unique_ptr<Sqlite> open(const std::string& path, std::string* error, bool read_only = false);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  Status exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  AppError error() const;  // db "sqlite: " + the last error description
  std::string errmsg() const;
  int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* raw() const { return db_; }

  // Single-value helpers.
  Result<std::optional<int64_t>> query_i64(std::string_view sql);

 private:
  explicit Sqlite(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  struct Cached {
    sqlite3_stmt* stmt;
    std::unique_ptr<bool> busy;
  };
  std::unordered_map<std::string, Cached> cache_;
};

// A write transaction: BEGIN IMMEDIATE through begin(); rolls back at
// destruction unless committed. It takes the write lock at the start, so
// another process holding the store is waited out for the busy time-out; a
// deferred one that reads first fails at once when it then has to write.
class Txn {
 public:
  static Result<Txn> begin(Sqlite& db);
  Txn(Txn&& o) noexcept : db_(o.db_), done_(o.done_) { o.done_ = true; }
  Txn(const Txn&) = delete;
  ~Txn();
  Status commit();

 private:
  explicit Txn(Sqlite& db) : db_(&db) {}
  Sqlite* db_;
  bool done_ = false;
};

// SQL text built once and kept for the life of the process, never destroyed:
// a statement still running on a worker while the process exits must not
// read text that the exit has already freed.
inline const std::string& lasting_sql(std::string sql) { return *new std::string(std::move(sql)); }

// Quoted form of a path or text: between double quotes, with backslash and
// double quote escaped by a backslash.
std::string quoted(std::string_view s);

}  // namespace korvane
