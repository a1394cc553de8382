// Pieces the benchmarks share: a fresh data folder, the two figures most of
// them take from their arguments, a store filled to about a given size, the
// timing arithmetic and random embedding blobs.
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace korvane::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double ms_since(Clock::time_point t0) { return ms(Clock::now() - t0); }

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A fresh folder for a benchmark's data (removed by the benchmark); empty
// when none could be made.
inline std::string temp_root() {
  std::string tmpl = "/tmp/korvane-bench-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Argument n as a number, or the default when it is not given.
inline int arg_or(int argc, char** argv, int n, int fallback) { return argc > n ? std::atoi(argv[n]) : fallback; }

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

// An embedding blob of dim normally distributed floats.
inline std::vector<uint8_t> random_blob(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = n(rng);
  std::vector<uint8_t> b(dim * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace korvane::bench
