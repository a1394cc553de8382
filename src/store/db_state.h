// The store's application-wide state: the one connection and the last open
// failure, each behind its own lock, and the access rule every store
// operation follows.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "kernel/app_error.h"
#include "store/sqlite.h"

namespace korvane {

struct DbState {
  std::mutex err_mu;
  std::optional<std::string> init_error;
  std::mutex mu;
  std::unique_ptr<Sqlite> conn;
};

// Runs fn(Sqlite&) with the connection locked for the whole operation. When
// the store is not open: kind db, "db not initialized". fn returns a Result.
template <class F>
auto with_db(DbState& s, F&& fn) -> std::invoke_result_t<F, Sqlite&> {
  std::unique_lock lk(s.mu);
  if (!s.conn) {
    lk.unlock();
    return fail(AppError::db("db not initialized"));
  }
  return fn(*s.conn);
}

}  // namespace korvane
