/*
 * Copies the rows not yet superseded from an older database file into the current store, and can
 * first count them without writing. A run reads the old long_term_facts and hard_facts tables,
 * derives an id for each row from its content, and passes it to insert_fact or insert_chunk, which
 * both go through insert_unique. Since the ids depend on content, a second run meets the rows of
 * the first and counts them as already present. A row that can't be written is tallied in the
 * report and the run goes on, while failing to open or read the old file ends it with an error.
 */
#include "memory/import_v1.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "kernel/helpers.h"
#include "memory/records.h"
#include "store/sqlite.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {
constexpr const char* kChunkPrefix = "import://v1/";
// Bounds the search for a free id: the plain id, then "-2" up to "-64".
constexpr int kMaxSuffix = 64;

struct OldFile {
  std::unique_ptr<Sqlite> db;
};

// A missing file is an error only for a run. For a probe it gives an OldFile with a null db, which
// the probe must test before using it.
Result<OldFile> open_old(const fs::path& file, bool for_run) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (for_run)
      return fail(AppError::import_("the old app's data file is no longer at " + file.string() + ". Nothing was copied"));
    return OldFile{};
  }
  std::string err;
  auto db = Sqlite::open(file.string(), &err, true);
  if (!db) return fail(AppError::import_("open v1 database read-only at " + file.string() + ": " + err));
  // Lets SQLite wait up to 2000 ms for a lock held by another process instead of failing at once.
  if (sqlite3_busy_timeout(db->raw(), 2000) != SQLITE_OK) return fail(AppError::import_("busy timeout: " + db->errmsg()));
  return OldFile{std::move(db)};
}

Result<fs::path> old_path() {
  auto dir = data_dir_path();
  if (!dir) return fail(AppError::import_("no platform data dir"));
  return *dir / "korvane.db";
}

std::string not_v1(const char* table, const std::string& cause) {
  return std::string("this file doesn't read as a v1 database (") + table + "): " + cause;
}

enum class Outcome { Imported, Already };

// Inserts under the content-derived id. An id already taken by a row the
// import wrote for other content (the 32-bit hash collided) does not count as
// "already": the row goes in under the next free suffix ("<id>-2", "-3", …),
// found in the same order on every run, so a second run still inserts nothing.
template <class Same, class Insert>
Result<Outcome> insert_unique(DbState& s, const std::string& id, Same same_row, Insert insert) {
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string try_id = n == 1 ? id : id + "-" + std::to_string(n);
    auto r = with_db(s, [&](Sqlite& db) -> Result<std::optional<Outcome>> {
      // Insert first, compare second. A false result means nothing was written, and only then is
      // the row under that id read to tell a repeat from a collision.
      auto ins = insert(db, try_id, n);
      if (!ins) return fail(ins.error());
      if (*ins) return std::optional<Outcome>(Outcome::Imported);
      auto same = same_row(db, try_id);
      if (!same) return fail(same.error());
      if (*same) return std::optional<Outcome>(Outcome::Already);
      // An empty optional means the id belongs to other content, so the loop goes on to the next
      // suffix.
      return std::optional<Outcome>();
    });
    if (!r) return fail(r.error());
    if (*r) return **r;
  }
  return fail(AppError::import_("imported row refused: no free id for " + id));
}

// Pulls old values into 1 to 10: 0 becomes 1 and 42 becomes 10.
int64_t clamp_importance(int64_t v) { return std::clamp<int64_t>(v, 1, 10); }

// Counts sit in pairs, kind * 2 for imported and the next slot for already present. A record (kind
// 2) that was there before lands in slot 5, which v1_import_run_at names records_already, so its
// key list must keep this order.
struct Report {
  int64_t counts[8] = {};
  int64_t failed = 0;
  std::optional<std::string> first_failure;
  void add(int kind, const Result<Outcome>& r) {
    if (!r) {
      ++failed;
      if (!first_failure) first_failure = app_error_text(r.error());
      return;
    }
    ++counts[kind * 2 + (*r == Outcome::Already ? 1 : 0)];
  }
};

Result<Outcome> insert_fact(DbState& s, const std::string& id, const std::string& content, const std::string& kind,
                            const std::optional<std::string>& tags, int64_t created, int64_t importance) {
  if (kind != "fact" && kind != "episode")
    return fail(AppError::import_("imported fact refused: kind must be 'fact' or 'episode'"));
  auto same = [&](Sqlite& db, const std::string& try_id) -> Result<bool> {
    auto st = db.prepare("SELECT content, topic_tags, source, kind FROM long_term_facts WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, try_id);
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return false;
    // A row changed in this store since (saved again from another source) is left alone as "already".
    if (st->text(2) != "imported") return true;
    // All three fields must match to count as a repeat; the same text under other tags or another
    // kind moves on to the next suffix.
    return st->text(0) == content && st->opt_text(1) == tags && st->text(3) == kind;
  };
  auto insert = [&](Sqlite& db, const std::string& try_id, int) -> Result<bool> {
    // last_used_ms takes ?9, the import time, though it stands mid-list. Imported rows are tier 1,
    // so with a null there one created over 180 days ago would at once qualify for the unused pass
    // of db_run_memory_retention. The embedding stays null, which keeps the row out of
    // db_search_long_term_facts_plain.
    auto st = db.prepare(
        "INSERT OR IGNORE INTO long_term_facts (id, content, embedding, kind, topic_tags, source, created_ms, "
        "last_used_ms, embed_version, importance, tier) VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?9, NULL, ?7, ?8)");
    if (!st) return fail(st.error());
    st->bind_all(try_id, content, kind, tags, "imported", created, clamp_importance(importance), int64_t{1},
                 now_unix_ms());
    if (auto r = st->run(); !r) return fail(r.error());
    return db.changes() > 0;
  };
  return insert_unique(s, id, same, insert);
}

// Old records become file chunks rather than facts. The row keeps the content, and the old
// creation time goes into mtime_ms.
Result<Outcome> insert_chunk(DbState& s, const std::string& digits, const std::string& content, int64_t created) {
  auto path_for = [&](int n) { return kChunkPrefix + digits + (n == 1 ? "" : "-" + std::to_string(n)); };
  auto same = [&](Sqlite& db, const std::string& try_id) -> Result<bool> {
    auto st = db.prepare("SELECT content FROM file_chunks WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, try_id);
    auto more = st->step();
    if (!more) return fail(more.error());
    return !*more || st->text(0) == content;
  };
  auto insert = [&](Sqlite& db, const std::string& try_id, int n) -> Result<bool> {
    std::string path = path_for(n);
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test.
    if (path.rfind(kChunkPrefix, 0) != 0)
      return fail(AppError::import_("imported chunk refused: path must live under import://v1/"));
    auto st = db.prepare(
        "INSERT OR IGNORE INTO file_chunks (id, file_path, file_name, chunk_index, content, embedding, mtime_ms, "
        "scraped_ms, embed_version) VALUES (?1, ?2, ?3, 0, ?4, NULL, ?5, ?6, NULL)");
    if (!st) return fail(st.error());
    st->bind_all(try_id, path, "From your old Korvane app", content, created, now_unix_ms());
    if (auto r = st->run(); !r) return fail(r.error());
    return db.changes() > 0;
  };
  return insert_unique(s, "v1r-" + digits, same, insert);
}
}  // namespace

std::string v1_row_id(const std::string& key) { return fnv1a32_hex(key); }

Result<Json> v1_import_probe_at(const fs::path& file) {
  auto old = open_old(file, false);
  if (!old) return fail(old.error());
  Json j{{"found", old->db != nullptr}, {"path", file.string()}, {"facts", 0}, {"episodes", 0}, {"records", 0},
         {"hard_facts", 0}};
  // With no old file the caller gets found set to false and zero counts, not an error.
  if (!old->db) return j;
  // Any source other than 'episode' and 'record' counts as a fact, as in the last branch of the
  // run. SUM over no rows is null, which COALESCE turns into 0.
  auto st = old->db->prepare(
      "SELECT COALESCE(SUM(CASE WHEN source NOT IN ('episode','record') THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN source = 'episode' THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN source = 'record' "
      "THEN 1 ELSE 0 END), 0) FROM long_term_facts WHERE superseded_ms IS NULL");
  // A file without the expected table or columns already fails at prepare, which is how a database
  // of another kind is recognised.
  if (!st) return fail(AppError::import_(not_v1("long_term_facts", old->db->errmsg())));
  auto more = st->step();
  if (!more || !*more) return fail(AppError::import_(not_v1("long_term_facts", old->db->errmsg())));
  j["facts"] = st->i64(0);
  j["episodes"] = st->i64(1);
  j["records"] = st->i64(2);
  auto hard = old->db->query_i64("SELECT COUNT(*) FROM hard_facts");
  if (!hard) return fail(AppError::import_(not_v1("hard_facts", old->db->errmsg())));
  j["hard_facts"] = hard->value_or(0);
  return j;
}

Result<Json> v1_import_run_at(DbState& s, const fs::path& file) {
  auto old = open_old(file, true);
  if (!old) return fail(old.error());
  Report rep;
  struct OldFact {
    std::string content, source;
    std::optional<std::string> tags;
    int64_t created, importance;
  };
  // Every row is read before the first write, so a read failure in this table leaves the current
  // store untouched.
  std::vector<OldFact> facts;
  {
    auto st = old->db->prepare(
        "SELECT content, source, topic_tags, created_ms, COALESCE(importance, 5) FROM long_term_facts WHERE "
        "superseded_ms IS NULL");
    if (!st) return fail(AppError::import_(not_v1("long_term_facts", old->db->errmsg())));
    auto rows = step_rows<OldFact>(*st, [](const Stmt& r) {
      return OldFact{r.text(0), r.text(1), r.opt_text(2), r.i64(3), r.i64(4)};
    });
    if (!rows) return fail(AppError::import_("read v1 long_term_facts: " + old->db->errmsg()));
    facts = std::move(*rows);
  }
  for (const auto& f : facts) {
    // The separator keeps the two parts apart: content "ab" with tags "c" and content "a" with
    // tags "bc" hash different strings. Null and empty tags hash alike, and insert_fact tells them
    // apart by comparing the rows.
    std::string digits = v1_row_id(f.content + "\x1f" + f.tags.value_or(""));
    if (f.source == "record") {
      rep.add(2, insert_chunk(s, digits, f.content, f.created));
    } else if (f.source == "episode") {
      // The prefixes v1e-, v1f-, v1r- and v1h- keep the groups from sharing an id, so equal text
      // stored as both a fact and an episode is imported twice.
      rep.add(1, insert_fact(s, "v1e-" + digits, f.content, "episode", f.tags, f.created, f.importance));
    } else {
      rep.add(0, insert_fact(s, "v1f-" + digits, f.content, "fact", f.tags, f.created, f.importance));
    }
  }
  struct OldHard {
    std::string key, value;
    int64_t updated;
  };
  // The long-term rows are written by now. An error from here on leaves them in place, and a later
  // run counts them as already present.
  auto st = old->db->prepare("SELECT key, value, COALESCE(updated_ms, 0) FROM hard_facts");
  if (!st) return fail(AppError::import_(not_v1("hard_facts", old->db->errmsg())));
  auto hard = step_rows<OldHard>(*st, [](const Stmt& r) { return OldHard{r.text(0), r.text(1), r.i64(2)}; });
  if (!hard) return fail(AppError::import_("read v1 hard_facts: " + old->db->errmsg()));
  for (const auto& h : *hard) {
    // A hard fact arrives as an ordinary fact with importance 5, not in the hard_facts table: key
    // "vat" with value "20" becomes "vat: 20". If the old value changes between runs, the new text
    // gets its own row.
    std::string content = h.key + ": " + h.value;
    rep.add(3, insert_fact(s, "v1h-" + v1_row_id(content), content, "fact", std::nullopt, h.updated, 5));
  }
  const char* keys[] = {"facts_imported",   "facts_already",   "episodes_imported",   "episodes_already",
                        "records_imported", "records_already", "hard_facts_imported", "hard_facts_already"};
  Json j = Json::object();
  for (int i = 0; i < 8; ++i) j[keys[i]] = rep.counts[i];
  j["failed"] = rep.failed;
  j["first_failure"] = json_or_null(rep.first_failure);
  return j;
}

Result<Json> v1_import_probe() {
  auto p = old_path();
  if (!p) return fail(p.error());
  return v1_import_probe_at(*p);
}

Result<Json> v1_import_run(DbState& s) {
  auto p = old_path();
  if (!p) return fail(p.error());
  return v1_import_run_at(s, *p);
}

}  // namespace korvane
