// The re-embedding sweep cut short by a crash: the real program, with the
// real embedding server and the tiny embedding model, is killed outright
// while its sweep is part-way through many stale facts. Its job row outlives
// the kill; the next start on the same data runs the sweep again from it,
// every stale fact ends up with a vector of the current model, and the row
// goes once the sweep has run. Nothing the program started outlives it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_assets.h"
#include "memory/cosine.h"
#include "models/embedding_kitchen.h"
#include "store/db.h"
#include "store/sqlite.h"
#include "support/invoke.h"
#include "support/window_program.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSweepKey = "memory-reembed-sweep";
// Enough facts that the sweep runs for many seconds even on an idle machine.
constexpr int kPlanted = 1500;

fs::path test_model(const char* name) { return fs::path(KORVANE_BUILD_DIR) / "test-models" / name; }

bool preconditions(std::string& why) {
  if (std::getenv("DISPLAY") == nullptr) why = "needs a display";
  else if (!ui_asset_get("/index.html")) why = "the interface was not built into this binary";
  else if (!fs::exists(fs::path(KORVANE_BUILD_DIR) / "binaries" / "llama-server") || !fs::exists(test_model("tiny-embed.gguf")))
    why = "llama-server or the tiny embedding model is missing: run scripts/setup";
  return why.empty();
}

// The store file, read beside the program (or after it) through a connection of its own.
class StoreReader {
 public:
  explicit StoreReader(const test::TempDataHome& home) : path_((home.data_dir() / kStoreFileName).string()) {}

  // One count, or -1 when the store could not be read just now.
  int64_t count(const std::string& sql) const {
    std::string err;
    auto db = Sqlite::open(path_, &err, true);
    if (!db) return -1;
    auto n = db->query_i64(sql);
    return n && *n ? **n : -1;
  }
  // Stale as the sweep judges it: no vector, no version or another model's, and not superseded.
  int64_t stale() const {
    return count(std::string("SELECT count(*) FROM long_term_facts WHERE (embedding IS NULL OR embed_version IS NULL "
                             "OR embed_version != '") + kEmbedVersion + "') AND superseded_ms IS NULL");
  }
  // Planted facts that carry a vector of the current model.
  int64_t current() const {
    return count(std::string("SELECT count(*) FROM long_term_facts WHERE id LIKE 'planted-%' AND embedding IS NOT NULL "
                             "AND embed_version = '") + kEmbedVersion + "'");
  }
  int64_t sweep_rows() const {
    return count(std::string("SELECT count(*) FROM jobs WHERE key = '") + kSweepKey + "' AND kind = 'reembed-sweep'");
  }

 private:
  std::string path_;
};

// Waits for a state the test reads, never for a length of time; false when it did not come.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The facts an import or a stretch without the embedding server leaves, in
// the three ways a row can be stale: no vector yet, a vector of an older
// model, and a vector without its model's version. Saved through the store's
// own command, then aged by hand as the older program versions left them.
void plant_stale_facts(const test::TempDataHome& home) {
  std::vector<std::string> lines = {R"(db_set_setting {"key":"first_run_done","valueJson":"true"})"};
  // Saved just now: retention leaves recent facts alone.
  const int64_t base = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() - kPlanted;
  for (int i = 0; i < kPlanted; ++i) {
    lines.push_back("db_save_long_term_fact " +
                    json_dump(Json{{"fact", Json{{"id", "planted-" + std::to_string(i)},
                                                 {"content", "Delivery note " + std::to_string(i) + ": the van brings " +
                                                                 std::to_string(i % 37 + 3) + " crates on day " +
                                                                 std::to_string(i % 7 + 1)},
                                                 {"kind", "fact"},
                                                 {"source", "imported"},
                                                 {"ts", base + i}}}}));
  }
  auto r = test::invoke_batch(home.path(), lines);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.find("err "), std::string::npos) << r.out.substr(0, 2000);
  std::string err;
  auto db = Sqlite::open((home.data_dir() / kStoreFileName).string(), &err);
  ASSERT_TRUE(db) << err;
  ASSERT_TRUE(db->exec("UPDATE long_term_facts SET embedding = zeroblob(192), embed_version = 'nomic1.0-old' "
                       "WHERE id LIKE 'planted-%' AND CAST(substr(id, 9) AS INTEGER) % 3 = 1; "
                       "UPDATE long_term_facts SET embedding = zeroblob(192), embed_version = NULL "
                       "WHERE id LIKE 'planted-%' AND CAST(substr(id, 9) AS INTEGER) % 3 = 2"))
      << db->errmsg();
}

bool has_sweep_row(test::WindowProgram& p) {
  for (const auto& r : p.call("db_list_jobs", Json::object()))
    if (r.is_object() && r.value("key", "") == kSweepKey) return true;
  return false;
}

}  // namespace

TEST(SweepCrashWindow, ASweepKilledPartWayRunsAgainFromItsJobRowAtTheNextStart) {
  std::string why;
  if (!preconditions(why)) GTEST_SKIP() << why;
  test::TempDataHome home;
  const std::string runtime = (home.path() / "run").string();
  fs::create_directories(runtime);
  const fs::path models = home.path() / "Korvane AI" / "models";
  fs::create_directories(models);
  fs::copy_file(test_model("tiny-embed.gguf"), models / kEmbedModelFile);
  plant_stale_facts(home);
  if (HasFatalFailure()) return;
  StoreReader store(home);
  ASSERT_EQ(store.stale(), kPlanted);

  {
    test::WindowProgram p(home, runtime, "sweep-crash-window.log");
    ASSERT_GT(p.ready(), 0) << "the program did not start";
    ASSERT_TRUE(p.wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 90s)) << "the interface did not start";
    // The sweep runs under its job row, and the Memory page says it is reading.
    p.click(".rail-item[data-view=\"memory\"]");
    ASSERT_TRUE(p.wait_for("document.querySelector('[data-embedding-state=\"reading\"]')", 90s))
        << p.eval("return document.querySelector('.view')?.innerText");
    ASSERT_TRUE(has_sweep_row(p)) << json_dump(p.call("db_list_jobs", Json::object()));
    // Part-way: a tenth of the facts have their new vectors and the rest still wait.
    ASSERT_TRUE(eventually([&] { return store.current() >= kPlanted / 10; }, 120s))
        << "the sweep wrote " << store.current() << " rows";
    ASSERT_TRUE(p.kill_now()) << "the program did not end when killed";
  }
  const int64_t left = store.stale();
  ASSERT_GT(left, 0) << "the sweep ended before the kill: plant more facts";
  ASSERT_LT(left, kPlanted) << "nothing the sweep wrote before the kill was kept";
  EXPECT_EQ(store.sweep_rows(), 1) << "the sweep's job row did not outlive the kill";
  // The kill took the program's children with it: the embedding server, the browser engine's helpers.
  EXPECT_TRUE(eventually([&] { return test::processes_of(home.path()).empty(); }, 60s))
      << joined(test::processes_of(home.path()));

  {
    test::WindowProgram p(home, runtime, "sweep-crash-window.log");
    ASSERT_GT(p.ready(), 0) << "the program did not start again";
    ASSERT_TRUE(p.wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 90s)) << "the interface did not start again";
    // The row goes only once the sweep has run, and then nothing is stale.
    EXPECT_TRUE(eventually([&] { return !has_sweep_row(p) && store.stale() == 0; }, 300s))
        << "stale: " << store.stale() << ", jobs: " << json_dump(p.call("db_list_jobs", Json::object()));
    EXPECT_EQ(p.eval("return await window.__korvaneTest.memorySettled()"), "true");
    EXPECT_EQ(store.stale(), 0);
    // A fact superseded on its way is superseded only after it had its new vector: every planted fact has one.
    EXPECT_EQ(store.current(), kPlanted);
    EXPECT_FALSE(has_sweep_row(p));
    p.click(".rail-item[data-view=\"memory\"]");
    EXPECT_TRUE(p.wait_for("document.querySelector('[data-embedding-state=\"ready\"]')"))
        << p.eval("return document.querySelector('.view')?.innerText");
    // Nothing was filed against the scheduler or the memory upkeep along the way.
    Json reports = p.call("db_recent_error_reports", Json{{"limit", 50}});
    for (const auto& r : reports) {
      if (!r.is_object()) continue;
      EXPECT_NE(r.value("source", ""), "scheduler") << json_dump(r);
      EXPECT_NE(r.value("source", ""), "memory") << json_dump(r);
    }
  }
  // Closed the ordinary way, the program leaves nothing running either.
  EXPECT_TRUE(eventually([&] { return test::processes_of(home.path()).empty(); }, 60s))
      << joined(test::processes_of(home.path()));
}
