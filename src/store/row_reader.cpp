/*
 * Checks each column's stored type before reading it and keeps the first mismatch. After that,
 * further reads give empty values without touching the row, so a caller may read a whole row and
 * ask status() once, before using any value.
 */
#include "store/row_reader.h"

namespace korvane {

const char* sqlite_storage_type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// True only when a value of the wanted type is there to read. An allowed NULL gives false without
// an error, which the opt_ readers turn into nullopt.
bool RowReader::want(int col, int type, bool nullable) {
  if (err_) return false;
  int got = sqlite3_column_type(st_.raw(), col);
  if (got == type || (nullable && got == SQLITE_NULL)) return got != SQLITE_NULL;
  const char* name = sqlite3_column_name(st_.raw(), col);
  err_ = AppError::db(std::string("sqlite: Invalid column type ") + sqlite_storage_type_name(got) + " at index: " +
                      std::to_string(col) + ", name: " + (name ? name : "?"));
  return false;
}

std::string RowReader::text(int col) { return want(col, SQLITE_TEXT, false) ? st_.text(col) : std::string(); }

std::optional<std::string> RowReader::opt_text(int col) {
  if (!want(col, SQLITE_TEXT, true)) return std::nullopt;
  return st_.text(col);
}

int64_t RowReader::i64(int col) { return want(col, SQLITE_INTEGER, false) ? st_.i64(col) : 0; }

std::optional<int64_t> RowReader::opt_i64(int col) {
  if (!want(col, SQLITE_INTEGER, true)) return std::nullopt;
  return st_.i64(col);
}

bool RowReader::flag(int col) { return i64(col) != 0; }

Status RowReader::status() const {
  if (err_) return fail(*err_);
  return {};
}

}  // namespace korvane
