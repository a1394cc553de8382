#include "memory/reembed_sweep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "common/utf8.h"
#include "memory/long_term.h"
#include "models/embedding_kitchen.h"

namespace korvane {

namespace {

enum class Kind { Fact, Chunk, Correction, Playbook, Turn };

struct StaleRow {
  Kind kind;
  std::string id;  // text id, or the integer id as text is not used: see rowid
  int64_t int_id = 0;
  std::string text;
};

// Runs fn under the store lock, noting how long the lock was held.
template <class F>
auto timed_with_db(DbState& s, double* longest_ms, F&& fn) {
  return with_db(s, [&](Sqlite& db) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = fn(db);
    if (longest_ms)
      *longest_ms = std::max(*longest_ms,
                             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return r;
  });
}

Status read_list(DbState& s, const std::string& sql, Kind kind, bool int_id, std::vector<StaleRow>& out,
                 double* longest_ms) {
  return timed_with_db(s, longest_ms, [&](Sqlite& db) -> Status {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, kEmbedVersion);
    auto rows = step_rows<StaleRow>(*st, [&](const Stmt& r) {
      StaleRow row{kind, int_id ? std::string() : r.text(0), int_id ? r.i64(0) : 0, r.text(1)};
      return row;
    });
    if (!rows) return fail(rows.error());
    for (auto& r : *rows) out.push_back(std::move(r));
    return {};
  });
}

constexpr const char* kStale = "(embedding IS NULL OR embed_version IS NULL OR embed_version != ?1)";

Status supersede_both_ways(Sqlite& db, const std::string& id, const Blob& blob, const std::string& kind,
                           const std::optional<std::string>& tags, int64_t created, int64_t tier) {
  return long_term_supersede_scan(db, id, blob, kind, tags, created, tier, true);
}

// The same two steps reading their candidates through the store, one query
// each per fact (the reference the mirror is measured against).
Status supersede_both_ways_plain(Sqlite& db, const std::string& id, const Blob& blob, const std::string& kind,
                                 const std::optional<std::string>& tags, int64_t created, int64_t tier) {
  if (auto r = long_term_supersede_plain(db, id, blob, kind, tags, created, tier); !r) return r;
  if (kind == "episode" && !tags) return {};
  std::string sql =
      "SELECT id, embedding FROM long_term_facts WHERE id != ?1 AND superseded_ms IS NULL AND embedding IS NOT NULL "
      "AND embed_version = ?2 AND created_ms > ?3 AND kind = ?4 AND tier >= ?5";
  if (kind == "episode") sql += " AND topic_tags = ?6";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind_all(id, kEmbedVersion, created, kind, tier);
  if (kind == "episode") st->bind(6, *tags);
  auto rows = step_rows<std::pair<std::string, Blob>>(*st, [](const Stmt& r) { return std::make_pair(r.text(0), r.blob(1)); });
  if (!rows) return fail(rows.error());
  for (auto& [nid, b] : *rows)
    if (memory_cosine(blob, b) >= kLongTermSupersedeMin) return long_term_mark_superseded(db, nid, {id});
  return {};
}

// The guarded write; true when it changed the row (and, for a fact, its supersession went through).
Result<bool> write_row(Sqlite& db, const StaleRow& r, const Blob& blob, bool plain) {
  static const char* const kWrite[] = {
      "UPDATE long_term_facts SET embedding = ?1, embed_version = ?2 WHERE id = ?3 AND content = ?4 AND "
      "(embedding IS NULL OR embed_version IS NULL OR embed_version != ?2)",
      "UPDATE file_chunks SET embedding = ?1, embed_version = ?2 WHERE id = ?3 AND content = ?4 AND "
      "(embedding IS NULL OR embed_version IS NULL OR embed_version != ?2)",
      "UPDATE corrections SET embedding = ?1, embed_version = ?2 WHERE id = ?3 AND draft_text = ?4 AND "
      "(embedding IS NULL OR embed_version IS NULL OR embed_version != ?2)",
      "UPDATE playbook SET embedding = ?1, embed_version = ?2 WHERE id = ?3 AND theme = ?4 AND "
      "(embedding IS NULL OR embed_version IS NULL OR embed_version != ?2)",
      "UPDATE assistant_turns SET embedding = ?1, embed_version = ?2 WHERE id = ?3 AND text = ?4 AND "
      "(embedding IS NULL OR embed_version IS NULL OR embed_version != ?2)",
  };
  auto st = db.prepare(kWrite[static_cast<int>(r.kind)]);
  if (!st) return fail(st.error());
  st->bind_blob(1, blob.data(), blob.size()).bind(2, kEmbedVersion);
  if (r.kind == Kind::Correction || r.kind == Kind::Playbook)
    st->bind(3, r.int_id);
  else
    st->bind(3, r.id);
  st->bind(4, r.text);
  if (auto w = st->run(); !w) return fail(w.error());
  if (db.changes() == 0) return false;
  if (r.kind != Kind::Fact) return true;
  auto q = db.prepare("SELECT kind, created_ms, tier, topic_tags FROM long_term_facts WHERE id = ?1");
  if (!q) return fail(q.error());
  q->bind(1, r.id);
  auto more = q->step();
  if (!more) return fail(more.error());
  if (!*more) return true;
  std::string kind = q->text(0);
  int64_t created = q->i64(1), tier = q->i64(2);
  std::optional<std::string> tags = q->opt_text(3);
  sqlite3_reset(q->raw());
  auto step = plain ? supersede_both_ways_plain : supersede_both_ways;
  if (auto f = step(db, r.id, blob, kind, tags, created, tier); !f) return fail(f.error());
  return true;
}

// The log's automatic checkpoint copies it into the store file and flushes
// both to disk inside whichever commit takes it past this many pages.
constexpr int kAutoCheckpointPages = 1000;
// The sweep's own checkpoints come less often: the first write after each
// one starts the log afresh and flushes its header under the store lock.
constexpr int kSweepCheckpointPages = 4000;

// While the sweep runs, the write-ahead log is checkpointed between its
// writes from a second connection to the same file, without the store lock:
// the store connection's automatic checkpoint would do it (with its disk
// flushes) inside one of the writes, keeping every other caller waiting for
// hundreds of milliseconds on a busy disk. A passive checkpoint runs beside
// the writer; the store's own setting comes back when the sweep ends.
class OffLockCheckpoints {
 public:
  explicit OffLockCheckpoints(DbState& s) : s_(s) {
    (void)with_db(s, [&](Sqlite& db) -> Status {
      const char* file = sqlite3_db_filename(db.raw(), "main");
      if (!file || !*file) return {};  // in memory: no log
      std::string err;
      side_ = Sqlite::open(file, &err);
      if (!side_ || !in_wal_mode(*side_)) {
        side_.reset();
        return {};
      }
      conn_ = db.raw();
      sqlite3_wal_hook(conn_, &OffLockCheckpoints::on_commit, this);  // replaces the automatic checkpoint
      return {};
    });
  }
  ~OffLockCheckpoints() {
    if (!conn_) return;
    (void)with_db(s_, [&](Sqlite& db) -> Status {
      if (db.raw() == conn_) sqlite3_wal_autocheckpoint(conn_, kAutoCheckpointPages);
      return {};
    });
    checkpoint();
  }
  OffLockCheckpoints(const OffLockCheckpoints&) = delete;
  OffLockCheckpoints& operator=(const OffLockCheckpoints&) = delete;

  // Between writes, without the store lock.
  void between_writes() {
    if (side_ && log_pages_.load() >= kSweepCheckpointPages) checkpoint();
  }

 private:
  // Asking also makes the new connection open the log, which a checkpoint needs.
  static bool in_wal_mode(Sqlite& db) {
    auto st = db.prepare("PRAGMA journal_mode");
    if (!st) return false;
    auto more = st->step();
    bool wal = more && *more && st->text(0) == "wal";
    sqlite3_reset(st->raw());
    return wal;
  }
  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    static_cast<OffLockCheckpoints*>(self)->log_pages_.store(pages);
    return SQLITE_OK;
  }
  void checkpoint() {
    log_pages_.store(0);
    (void)sqlite3_wal_checkpoint_v2(side_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  DbState& s_;
  std::unique_ptr<Sqlite> side_;
  sqlite3* conn_ = nullptr;
  std::atomic<int> log_pages_{0};
};

}  // namespace

SweepEmbedder server_embedder() {
  return {[] { return embedding_sidecar_ensure(); },
          [](const std::string& text, uint16_t port) { return embedding_sidecar_embed(text, "document", port); }};
}

Result<Json> db_reembed_stale_with(DbState& s, const SweepEmbedder& e, bool plain, double* longest_hold_ms) {
  std::vector<StaleRow> rows;
  std::string facts = std::string("SELECT id, content FROM long_term_facts WHERE ") + kStale + " AND superseded_ms IS NULL";
  std::string chunks = std::string("SELECT id, content FROM file_chunks WHERE ") + kStale;
  if (auto r = read_list(s, facts, Kind::Fact, false, rows, longest_hold_ms); !r) return fail(r.error());
  if (auto r = read_list(s, chunks, Kind::Chunk, false, rows, longest_hold_ms); !r) return fail(r.error());
  if (auto r = read_list(s, std::string("SELECT id, draft_text FROM corrections WHERE ") + kStale, Kind::Correction,
                         true, rows, longest_hold_ms);
      !r)
    return fail(r.error());
  if (auto r = read_list(s, std::string("SELECT id, theme FROM playbook WHERE ") + kStale, Kind::Playbook, true, rows,
                         longest_hold_ms);
      !r)
    return fail(r.error());
  if (auto r = read_list(s,
                         std::string("SELECT id, text FROM assistant_turns WHERE ") + kStale +
                             " AND held = 0 AND register = 0 AND refused = 0 AND error = 0 AND length(trim(text)) >= 20",
                         Kind::Turn, false, rows, longest_hold_ms);
      !r)
    return fail(r.error());
  if (rows.empty()) return Json{{"swept", true}, {"updated", 0}};
  auto port = e.ensure();
  if (!port) {
    std::fprintf(stderr, "[korvane-harness] re-embed sweep skipped (kitchen unavailable): %s\n",
                 app_error_text(port.error()).c_str());
    return Json{{"swept", false}, {"updated", 0}};
  }
  int64_t updated = 0;
  OffLockCheckpoints checkpoints(s);
  for (const auto& r : rows) {
    std::string text(trim_unicode_space(r.text));
    if (text.empty()) continue;
    auto blob = e.embed(text, *port);  // never under the store lock
    if (!blob) continue;
    auto w = timed_with_db(s, longest_hold_ms, [&](Sqlite& db) -> Result<bool> {
      // One transaction for the row and its supersession marks, so the log
      // takes each touched page once. A failing statement undoes only itself
      // and what went before is still committed, as with separate statements.
      auto txn = Txn::begin(db);
      if (!txn) return fail(txn.error());
      auto written = write_row(db, r, *blob, plain);
      if (auto c = txn->commit(); !c) return fail(c.error());
      return written;
    });
    if (w && *w) ++updated;
    checkpoints.between_writes();
  }
  return Json{{"swept", true}, {"updated", updated}};
}

Result<Json> db_reembed_stale(DbState& s) { return db_reembed_stale_with(s, server_embedder(), false); }

}  // namespace korvane
