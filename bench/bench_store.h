// Fills a store to about a given size for the store benchmarks.
#pragma once
#include <string>

#include "common/sqlite.h"

namespace korvane::bench {

// About 1 KB per usage row with its index; checkpoints the log into the file.
inline Status fill_store_mb(Sqlite& db, int size_mb) {
  const int64_t rows = static_cast<int64_t>(size_mb) * 1000;
  auto filled = db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " +
                        std::to_string(rows) +
                        ") INSERT INTO usage_log (ts, lane, purpose, prompt_chars, completion_chars) "
                        "SELECT i, 'cloud', hex(randomblob(450)), i, i FROM n;");
  if (!filled) return filled;
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

}  // namespace korvane::bench
