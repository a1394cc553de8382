// How long a snapshot keeps other store operations waiting. A prober thread
// takes the store lock for a one-row query every 200 µs while a snapshot of a
// store of the given size runs; the longest wait it saw is the longest time
// the snapshot held the lock. The same run measures the copy taken under the
// lock for its whole length, as the baseline.
//
//   bench_snapshot_lock [size_mb=100] [rounds=3]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_store.h"
#include "store/backups.h"
#include "store/db_state.h"
#include "store/schema.h"

using namespace korvane;
namespace fs = std::filesystem;
using bench::Clock;
using bench::ms_since;

namespace {

struct Probe {
  double longest_wait_ms = 0;
  long probes = 0;
};

// Runs snapshot() while probing the store lock; answers the snapshot's time.
template <class F>
double probed(DbState& s, Probe& p, F snapshot) {
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop) {
      auto t0 = Clock::now();
      (void)with_db(s, [](Sqlite& db) { return db.query_i64("SELECT count(*) FROM settings"); });
      p.longest_wait_ms = std::max(p.longest_wait_ms, ms_since(t0));
      ++p.probes;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto t0 = Clock::now();
  snapshot();
  double total = ms_since(t0);
  stop = true;
  prober.join();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int size_mb = bench::arg_or(argc, argv, 1, 100);
  const int rounds = bench::arg_or(argc, argv, 2, 3);
  const fs::path root = bench::temp_root();
  if (root.empty()) return 1;
  fs::path data = root / "data";
  fs::path backups = data / "backups";
  fs::create_directories(backups);

  DbState s;
  std::string err;
  s.conn = Sqlite::open((data / "dirurar.db").string(), &err);
  if (!s.conn || !s.conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;") ||
      !db_migrate(*s.conn)) {
    std::fprintf(stderr, "store open failed: %s\n", err.c_str());
    return 1;
  }
  if (!bench::fill_store_mb(*s.conn, size_mb)) return 1;
  double store_mb = static_cast<double>(fs::file_size(data / "dirurar.db")) / 1e6;

  std::printf("store: %.1f MB, %d rounds\n", store_mb, rounds);
  std::printf("%-28s %12s %18s %10s\n", "snapshot", "total ms", "longest lock ms", "ratio");
  int64_t t = 1;
  for (int r = 0; r < rounds; ++r) {
    Probe beside;
    double total = probed(s, beside, [&] {
      auto e = backup_snapshot_locked(s, backups, t++);
      if (!e) std::fprintf(stderr, "snapshot failed: %s\n", app_error_text(e.error().error).c_str());
    });
    std::printf("%-28s %12.1f %18.2f %10.4f\n", "read connection (ours)", total, beside.longest_wait_ms,
                beside.longest_wait_ms / total);

    Probe held;
    double base = probed(s, held, [&] {
      auto e = with_db(s, [&](Sqlite& db) { return backup_vacuum_snapshot(db, backups, t++); });
      if (!e) std::fprintf(stderr, "snapshot failed: %s\n", app_error_text(e.error()).c_str());
    });
    std::printf("%-28s %12.1f %18.2f %10.4f\n", "under the lock (baseline)", base, held.longest_wait_ms,
                held.longest_wait_ms / base);
    for (const auto& e : fs::directory_iterator(backups)) fs::remove(e.path());
  }
  s.conn.reset();
  fs::remove_all(root);
  return 0;
}
