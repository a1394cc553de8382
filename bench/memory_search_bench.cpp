// Long-term search and save on a store of many facts: the reference path
// (every current row read through the store and scored, only the rows at or
// above the minimum score kept and made into hits) beside the program's path
// (the in-memory mirror, scored several rows per vector register), both under
// the store lock, on the same data, with a check that both give the same
// hits, scores and order.
//
//   bench_memory_search [facts=100000] [dim=768] [rounds=7]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "memory/long_term.h"
#include "memory/vector_index.h"
#include "store/db_state.h"
#include "store/schema.h"

using namespace korvane;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;
using bench::random_blob;

namespace {

// Longest time the store lock kept a one-row query waiting while fn ran.
template <class F>
double longest_lock_wait(DbState& s, F fn) {
  std::atomic<bool> stop{false};
  double longest = 0;
  std::thread prober([&] {
    while (!stop) {
      auto t0 = Clock::now();
      (void)with_db(s, [](Sqlite& db) { return db.query_i64("SELECT 1"); });
      longest = std::max(longest, ms_since(t0));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  fn();
  stop = true;
  prober.join();
  return longest;
}

long rss_kb() {
  long pages = 0, rss = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  size_t facts = argc > 1 ? std::stoul(argv[1]) : 100000;
  size_t dim = argc > 2 ? std::stoul(argv[2]) : 768;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 7;
  fs::path dir = fs::temp_directory_path() / ("korvane-memory-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "store.db").string();

  DbState s;
  std::string err;
  s.conn = Sqlite::open(path, &err);
  if (!s.conn || !s.conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || !db_migrate(*s.conn)) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), err.c_str());
    return 1;
  }
  std::mt19937 rng(42);
  std::vector<Blob> near;  // stored vectors the queries are made near to
  std::printf("filling %zu facts of %zu floats...\n", facts, dim);
  {
    auto txn = Txn::begin(*s.conn);
    auto st = s.conn->prepare(
        "INSERT INTO long_term_facts (id, content, embedding, kind, source, created_ms, embed_version, tier) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'nomic1.5-raw2', ?7)");
    const char* sources[] = {"chat", "card_approved", "user_saved"};
    std::string text(200, 'x');
    for (size_t i = 0; i < facts; ++i) {
      Blob b = random_blob(rng, dim);
      if (i % (facts / rounds + 1) == 0) near.push_back(b);
      st->bind(1, "f" + std::to_string(i)).bind(2, text).bind_blob(3, b.data(), b.size());
      st->bind(4, i % 5 ? "fact" : "episode").bind(5, sources[i % 3]).bind(6, static_cast<int64_t>(i));
      st->bind(7, static_cast<int64_t>(i % 3 + 1));
      if (!st->run()) return 1;
      sqlite3_reset(st->raw());
    }
    if (!txn->commit()) return 1;
  }
  // A fresh connection, as after a start.
  s.conn.reset();
  s.conn = Sqlite::open(path, &err);

  // Each query is a stored vector plus noise, so that it has hits above the default minimum score.
  std::vector<Blob> queries;
  for (const Blob& b : near) {
    Blob noise = random_blob(rng, dim), q(b.size());
    for (size_t d = 0; d < dim; ++d) {
      float x, y;
      std::memcpy(&x, &b[4 * d], 4);
      std::memcpy(&y, &noise[4 * d], 4);
      x += 0.5f * y;
      std::memcpy(&q[4 * d], &x, 4);
    }
    queries.push_back(q);
  }
  const std::optional<float> min;  // the default 0.3

  std::vector<double> plain_ms, fast_ms;
  bool same = true;
  double plain_wait = 0, fast_wait = 0;
  std::vector<std::string> plain_out;
  plain_wait = longest_lock_wait(s, [&] {
    for (auto& q : queries) {
      auto t0 = Clock::now();
      auto r = db_search_long_term_facts_plain(s, q, 3, min, std::nullopt);
      plain_ms.push_back(ms_since(t0));
      plain_out.push_back(r ? json_dump(*r) : "error");
    }
  });
  long rss0 = rss_kb();
  auto b0 = Clock::now();
  (void)with_db(s, [](Sqlite& db) { return vector_index_for(db).sync(db, VecTable::Facts); });
  double build_ms = ms_since(b0);
  long rss1 = rss_kb();
  fast_wait = longest_lock_wait(s, [&] {
    for (size_t i = 0; i < queries.size(); ++i) {
      auto t0 = Clock::now();
      auto r = db_search_long_term_facts(s, queries[i], 3, min, std::nullopt);
      fast_ms.push_back(ms_since(t0));
      same = same && r && json_dump(*r) == plain_out[i];
    }
  });

  // Saves: each a new fact whose supersession check scans every fact of its kind.
  std::vector<double> save_plain, save_fast;
  for (int i = 0; i < rounds; ++i) {
    LongTermFactInput f;
    f.kind = "fact";
    f.source = "user_saved";
    f.content = "bench";
    f.ts = static_cast<int64_t>(facts + 10 + i);
    f.embedding = random_blob(rng, dim);
    f.id = "plain" + std::to_string(i);
    auto t0 = Clock::now();
    if (!db_save_long_term_fact_plain(s, f)) return 1;
    save_plain.push_back(ms_since(t0));
    f.id = "fast" + std::to_string(i);
    t0 = Clock::now();
    if (!db_save_long_term_fact(s, f)) return 1;
    save_fast.push_back(ms_since(t0));
  }

  size_t kept = vector_index_for(*s.conn).memory_bytes(VecTable::Facts);
  std::printf("\n%zu facts x %zu floats, %d rounds (median ms)\n", facts, dim, rounds);
  std::printf("%-28s %12s %12s\n", "", "reference", "program");
  std::printf("%-28s %12.1f %12.1f\n", "search", median(plain_ms), median(fast_ms));
  std::printf("%-28s %12.1f\n", "search: reference / program", median(plain_ms) / median(fast_ms));
  std::printf("%-28s %12.1f %12.1f\n", "longest store-lock wait", plain_wait, fast_wait);
  std::printf("%-28s %12.1f %12.1f\n", "save (supersession check)", median(save_plain), median(save_fast));
  std::printf("%-28s %12.1f\n", "save: reference / program", median(save_plain) / median(save_fast));
  std::printf("mirror built in %.0f ms on first use; keeps %.1f MB for vectors (process grew %.1f MB)\n", build_ms,
              kept / 1048576.0, (rss1 - rss0) / 1024.0);
  std::printf("same hits, scores and order as the reference: %s\n", same ? "yes" : "NO");
  s.conn.reset();
  fs::remove_all(dir);
  return same ? 0 : 2;
}
