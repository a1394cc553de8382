// Reads the columns of one result row strictly: a stored value of another
// type than the column's (text where an integer belongs, NULL in a required
// column) fails the command as a store error instead of being coerced.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_error.h"
#include "store/sqlite.h"

namespace korvane {

// SQLite's storage class by the name row refusals use: "Integer", "Real",
// "Text", "Blob" or "Null".
const char* sqlite_storage_type_name(int type);

class RowReader {
 public:
  explicit RowReader(const Stmt& st) : st_(st) {}
  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  int64_t i64(int col);
  std::optional<int64_t> opt_i64(int col);
  bool flag(int col);  // an integer; any value but 0 is true
  // The first column that could not be read, as kind db "sqlite: …".
  Status status() const;

 private:
  bool want(int col, int type, bool nullable);
  const Stmt& st_;
  std::optional<AppError> err_;
};

// Steps a bound statement to its end, reading every row with read(RowReader&);
// any failure answers the error and no partial list.
template <class T, class F>
Result<std::vector<T>> collect_rows(Stmt& st, F read) {
  return step_rows<T>(st, [&](const Stmt& s) -> Result<T> {
    RowReader rr(s);
    T row = read(rr);
    if (auto ok = rr.status(); !ok) return fail(ok.error());
    return row;
  });
}

// The first row of a bound statement, or none.
template <class T, class F>
Result<std::optional<T>> collect_first(Stmt& st, F read) {
  auto more = st.step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<T>{};
  RowReader rr(st);
  T row = read(rr);
  if (auto ok = rr.status(); !ok) return fail(ok.error());
  return std::optional<T>(std::move(row));
}

}  // namespace korvane
