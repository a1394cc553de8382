// The re-embedding sweep over many stale facts with a stand-in embedder (a
// vector derived from the text at once), so that only the sweep's own work
// is timed: the reference path (supersession candidates read through the
// store for every fact) beside the program's path (the in-memory mirror), on
// the same data in a store file opened as the program opens its own (write-
// ahead log, synchronous NORMAL), with the longest single hold of the store
// lock, the longest time another caller (polling every 0.2 ms) waited for it,
// and a check that both leave the same supersession marks. "program" or "reference" runs one path alone (to time each as a
// whole process) and prints its marks' digest.
//
//   bench_memory_sweep [facts=10000] [dim=768] [both|program|reference]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "bench_store.h"
#include "memory/memory_clock.h"
#include "memory/reembed_sweep.h"
#include "store/db_state.h"
#include "store/schema.h"

using namespace korvane;
namespace fs = std::filesystem;
using bench::Clock;
using bench::ms_since;

namespace {

// Texts "topic <k> …" share topic k's vector (plus a little noise), so facts of one topic supersede each other.
Blob vector_for(const std::string& text, size_t dim) {
  size_t topic = std::stoul(text.substr(6));
  std::mt19937 rng(static_cast<uint32_t>(topic));
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = n(rng);
  std::mt19937 noise(static_cast<uint32_t>(std::hash<std::string>{}(text)));
  for (auto& x : v) x += 0.05f * n(noise);
  Blob b(dim * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

struct Run {
  double ms = 0, longest_wait = 0, longest_hold = 0;
  std::string marks;
  int64_t updated = 0;
};

Run sweep(size_t facts, size_t dim, bool plain) {
  char folder[] = "/tmp/korvane-sweep-XXXXXX";
  if (!mkdtemp(folder)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  DbState s;
  std::string err;
  s.conn = Sqlite::open(std::string(folder) + "/store.db", &err);
  if (!s.conn) {
    std::fprintf(stderr, "open: %s\n", err.c_str());
    std::exit(1);
  }
  (void)s.conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
  (void)db_migrate(*s.conn);
  {
    auto txn = Txn::begin(*s.conn);
    for (size_t i = 0; i < facts; ++i) {
      auto st = s.conn->prepare(
          "INSERT INTO long_term_facts (id, content, kind, source, created_ms, tier) VALUES (?1, ?2, 'fact', 'chat', "
          "?3, ?4)");
      st->bind_all("f" + std::to_string(i), "topic " + std::to_string(i % (facts / 4 + 1)) + " note " + std::to_string(i),
                   static_cast<int64_t>(i * 7 % facts), static_cast<int64_t>(i % 3 + 1));
      (void)st->run();
    }
    (void)txn->commit();
  }
  SweepEmbedder e{[]() -> Result<uint16_t> { return uint16_t{1}; },
                  [dim](const std::string& text, uint16_t) -> Result<Blob> { return vector_for(text, dim); }};
  std::atomic<bool> stop{false};
  Run run;
  std::thread prober([&] {
    while (!stop) {
      auto t0 = Clock::now();
      (void)with_db(s, [](Sqlite& db) { return db.query_i64("SELECT 1"); });
      run.longest_wait = std::max(run.longest_wait, ms_since(t0));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto t0 = Clock::now();
  auto r = db_reembed_stale_with(s, e, plain, &run.longest_hold);
  run.ms = ms_since(t0);
  stop = true;
  prober.join();
  run.updated = r ? (*r)["updated"].get<int64_t>() : -1;
  {
    auto st = s.conn->prepare("SELECT id || '>' || COALESCE(superseded_by, '-') FROM long_term_facts ORDER BY id");
    while (st && *st->step()) run.marks += st->text(0) + ";";
  }
  s.conn.reset();
  fs::remove_all(folder);
  return run;
}

// FNV-1a 64 of the marks: the same digest from both paths means the same marks.
uint64_t digest(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  size_t facts = argc > 1 ? std::stoul(argv[1]) : 10000;
  size_t dim = argc > 2 ? std::stoul(argv[2]) : 768;
  std::string mode = argc > 3 ? argv[3] : "both";
  set_memory_clock([] { return int64_t{1'700'000'000'000}; });
  if (mode == "program" || mode == "reference") {
    Run one = sweep(facts, dim, mode == "reference");
    std::printf("%s: %zu stale facts x %zu floats: sweep %.0f ms, longest store-lock hold %.1f ms, longest wait of "
                "another caller %.1f ms, %lld rows updated, marks %016llx\n",
                mode.c_str(), facts, dim, one.ms, one.longest_hold, one.longest_wait, static_cast<long long>(one.updated),
                static_cast<unsigned long long>(digest(one.marks)));
    return 0;
  }
  Run program = sweep(facts, dim, false);
  Run reference = sweep(facts, dim, true);
  std::printf("%zu stale facts x %zu floats, stand-in embedder\n", facts, dim);
  std::printf("%-30s %12s %12s\n", "", "reference", "program");
  std::printf("%-30s %12.0f %12.0f\n", "sweep (ms)", reference.ms, program.ms);
  std::printf("%-30s %12.1f %12.1f\n", "longest store-lock hold (ms)", reference.longest_hold, program.longest_hold);
  std::printf("%-30s %12.1f %12.1f\n", "longest wait of another (ms)", reference.longest_wait, program.longest_wait);
  std::printf("%-30s %12lld %12lld\n", "rows updated", static_cast<long long>(reference.updated),
              static_cast<long long>(program.updated));
  bool same = program.marks == reference.marks && program.updated == reference.updated;
  std::printf("same supersession marks as the reference: %s\n", same ? "yes" : "NO");
  return same ? 0 : 2;
}
