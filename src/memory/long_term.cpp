/*
 * Saves, lists, searches and retires remembered facts and episodes in long_term_facts. A save
 * writes the row and, if it carries an embedding, marks older rows that say nearly the same as
 * superseded, all in one transaction. Marked rows drop out of the listing at once, and retention
 * deletes the tier 1 ones later. Saving and searching each come in two forms, one using the vector
 * index, which is synced before every scan, and one reading embeddings straight from SQL. A search
 * also stamps last_used_ms on its hits, and that stamp protects old tier 1 rows from being retired
 * as unused.
 */
#include "memory/long_term.h"

#include <algorithm>
#include <functional>

#include "kernel/command.h"
#include "kernel/record_reader.h"
#include "memory/memory_clock.h"
#include "memory/vector_index.h"
#include "store/action_log.h"

namespace korvane {

namespace {
// Cosine from which two results of one search count as saying the same. It thins out the answer
// only and changes no stored row.
constexpr float kDuplicateMin = 0.93f;
constexpr uint32_t kDefaultTopK = 3;
constexpr float kDefaultMinScore = 0.3f;
constexpr int64_t kDefaultListLimit = 200;
constexpr int64_t kSupersededAge = 7'776'000'000;  // 90 days
constexpr int64_t kUnusedAge = 15'552'000'000;     // 180 days
// Shared by both retention passes of one run, not granted to each.
constexpr int64_t kRetireCap = 200;

bool valid_kind(const std::string& k) { return k == "fact" || k == "episode"; }

// Shifts the order of hits only. A user_saved row scoring 0.80 ranks as 0.83, ahead of a plain row
// at 0.82, yet it is still reported as 0.80 and must pass the minimum with 0.80.
float source_bonus(const std::string& source) {
  if (source == "card_approved") return 0.02f;
  if (source == "user_saved") return 0.03f;
  return 0.0f;
}

// A kept candidate of the search, in the order the rows were read.
struct Candidate {
  size_t ref = 0;  // where its blob and reply fields are
  float score = 0;
  // The score plus source_bonus, used for sorting and nothing else.
  float rank = 0;
  int64_t created = 0;
  bool episode = false;
  std::optional<std::string> tags;
};

// Orders the kept candidates (rank key, then newer first, then read order)
// and picks up to top_k, skipping near-duplicates of those already picked.
std::vector<size_t> rank_and_pick(std::vector<Candidate>& kept, uint32_t top_k,
                                  const std::function<Blob(size_t ref)>& blob_of) {
  // The sort has to be stable, since that is what makes read order the last tie-break when rank
  // and creation time are equal.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.created > b.created;
  });
  std::vector<size_t> picked;  // indexes into kept
  std::vector<Blob> picked_blobs;
  // Skipped duplicates don't use up a place: the loop goes on down the ranking until top_k are
  // picked or the candidates run out.
  for (size_t i = 0; i < kept.size() && picked.size() < top_k; ++i) {
    Blob b = blob_of(kept[i].ref);
    bool dup = false;
    for (size_t j = 0; j < picked.size() && !dup; ++j) {
      const Candidate& p = kept[picked[j]];
      if (memory_cosine(b, picked_blobs[j]) < kDuplicateMin) continue;
      // Two episodes with different tags both stay however alike they read, as they concern
      // different subjects. Any other close pair is a duplicate: episodes tagged "a" and "b" at
      // cosine 0.95 give two hits, a fact and an episode at 0.95 give one, the better ranked.
      dup = !(kept[i].episode && p.episode) || kept[i].tags == p.tags;
    }
    if (dup) continue;
    picked.push_back(i);
    picked_blobs.push_back(std::move(b));
  }
  return picked;
}

// The fields every reply row of a fact starts with, from columns 0-5:
// id, content, kind, topic_tags, source, created_ms.
Json fact_json(const Stmt& st) {
  Json j = Json::object();
  j["id"] = st.text(0);
  j["content"] = st.text(1);
  j["kind"] = st.text(2);
  j["topic_tags"] = json_or_null(st.opt_text(3));
  j["source"] = st.text(4);
  j["created_ms"] = st.i64(5);
  return j;
}

// A search hit: the fact's fields, then importance and outcome from columns 6-7.
Json hit_json(const Stmt& st, float score) {
  Json j = fact_json(st);
  j["score"] = json_f32(score);
  j["importance"] = st.i64(6);
  j["outcome"] = json_or_null(st.opt_text(7));
  return j;
}

// Retention compares last_used_ms with its cutoff, so being found extends the life of a tier 1
// row. Errors are dropped here, so a stamp that can't be written doesn't cost the caller the hits.
void stamp_used(Sqlite& db, const Json& hits, int64_t now) {
  for (const auto& h : hits) {
    auto st = db.prepare("UPDATE long_term_facts SET last_used_ms = ?1 WHERE id = ?2");
    if (!st) continue;  // a failed stamp is ignored
    (void)st->bind_all(now, h["id"].get<std::string>()).run();
  }
}

// An unknown kind is reported as an error, since filtering by it would otherwise look like a
// search without matches. No filter means both kinds.
std::optional<AppError> search_refusal(const std::optional<std::string>& kind) {
  if (kind && !valid_kind(*kind))
    return AppError::db("long-term search refused: unknown kind filter '" + *kind + "' (recognized: fact, episode)");
  return std::nullopt;
}
}  // namespace

bool read_record(const Json& v, LongTermFactInput& out, std::string& err) {
  RecordReader r(v, "struct LongTermFactInput", err);
  r.text("id", out.id);
  r.text("content", out.content, TextKind::Long);
  if (r.ok() && v.is_object()) {
    // The embedding may be missing or null, and out.embedding is then left as it was. Without one,
    // save_fact stores the text alone and supersedes nothing.
    auto it = v.find("embedding");
    if (it != v.end() && !it->is_null()) {
      Blob b;
      std::string e;
      if (!decode_value(*it, b, e, CallContext{})) {
        err = e;
        return false;
      }
      out.embedding = std::move(b);
    }
  }
  r.text("kind", out.kind);
  r.opt_text("topic_tags", out.topic_tags);
  r.text("source", out.source);
  r.i64("ts", out.ts);
  r.opt_i64("importance", out.importance);
  return r.ok() && err.empty();
}

// Ranks how firmly a fact is held. A row can supersede only rows of its own tier or lower, and
// retention deletes tier 1 alone, so card_approved and user_saved facts never age out.
int64_t long_term_tier(const std::string& source) {
  if (source == "card_approved") return 2;
  if (source == "user_saved") return 3;
  return 1;
}

// Marks the rows in older as replaced by id without deleting them. A failure partway leaves the
// earlier updates done, so the caller should hold a transaction, as save_fact does.
Status long_term_mark_superseded(Sqlite& db, const std::string& id, const std::vector<std::string>& older) {
  if (older.empty()) return {};
  int64_t now = memory_now_ms();
  for (const auto& o : older) {
    auto st = db.prepare("UPDATE long_term_facts SET superseded_ms = ?1, superseded_by = ?2 WHERE id = ?3");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(now, id, o).run(); !r) return r;
  }
  return {};
}

Status long_term_supersede_scan(Sqlite& db, const std::string& id, const Blob& blob, const std::string& kind,
                                const std::optional<std::string>& tags, int64_t created_ms, int64_t tier,
                                bool backward) {
  // An untagged episode has no subject to match on, so it neither replaces another row nor is
  // replaced by this scan.
  if (kind == "episode" && !tags) return {};
  VectorIndex& index = vector_index_for(db);
  // The scan reads the index and not the table, so the index must catch up with recent writes
  // first.
  if (auto r = index.sync(db, VecTable::Facts); !r) return r;
  std::vector<std::pair<int64_t, std::string>> older;  // (rowid, id): the store's read order
  std::optional<std::pair<int64_t, std::string>> newer;
  index.scan(VecTable::Facts, blob, [&](const VecScan& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      const VecMeta& m = v.meta(i);
      // The row itself may be in the index and is skipped by its key. Rows created at the very
      // same time are left alone too, since neither is the newer one.
      if (m.key == id || m.time == created_ms || m.kind != kind || v.score(i) < kLongTermSupersedeMin) continue;
      if (kind == "episode" && m.tags != tags) continue;
      // Being newer isn't enough. A new card_approved fact (tier 2) replaces an older tier 1 row
      // but leaves an older user_saved one (tier 3) standing, even at full similarity.
      if (m.time < created_ms && m.tier <= tier) older.emplace_back(m.rowid, m.key);
      // The reverse check: a newer row of the same or a higher tier makes id itself outdated. Of
      // several, the one with the lowest rowid is chosen, so the result doesn't depend on scan
      // order.
      if (backward && m.time > created_ms && m.tier >= tier && (!newer || m.rowid < newer->first))
        newer = std::make_pair(m.rowid, m.key);
    }
  });
  std::sort(older.begin(), older.end());
  std::vector<std::string> ids;
  for (auto& [_, k] : older) ids.push_back(k);
  if (auto r = long_term_mark_superseded(db, id, ids); !r) return r;
  // Here id gets marked as well, after it has taken over the older rows. They keep pointing at id,
  // which in turn points at the newer row.
  if (newer) return long_term_mark_superseded(db, newer->second, {id});
  return {};
}

Status long_term_supersede(Sqlite& db, const std::string& id, const Blob& blob, const std::string& kind,
                           const std::optional<std::string>& tags, int64_t created_ms, int64_t tier) {
  // Looks at older rows only, so a fact saved with an early timestamp stays live even if a newer
  // similar one exists.
  return long_term_supersede_scan(db, id, blob, kind, tags, created_ms, tier, false);
}

Status long_term_supersede_plain(Sqlite& db, const std::string& id, const Blob& blob, const std::string& kind,
                                 const std::optional<std::string>& tags, int64_t created_ms, int64_t tier) {
  if (kind == "episode" && !tags) return {};
  // Puts the rules of the scan into SQL, leaving only the similarity test to the loop below.
  // Matching embed_version matters because vectors from different embedding versions can't be
  // compared.
  std::string sql =
      "SELECT id, embedding FROM long_term_facts WHERE id != ?1 AND superseded_ms IS NULL AND embedding IS NOT NULL "
      "AND embed_version = ?2 AND created_ms < ?3 AND kind = ?4 AND tier <= ?5";
  if (kind == "episode") sql += " AND topic_tags = ?6";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind_all(id, kEmbedVersion, created_ms, kind, tier);
  // ?6 is in the statement only for episodes, so it must be bound under the same condition that
  // added it.
  if (kind == "episode") st->bind(6, *tags);
  auto rows = step_rows<std::pair<std::string, Blob>>(*st, [](const Stmt& s) {
    return std::make_pair(s.text(0), s.blob(1));
  });
  if (!rows) return fail(rows.error());
  std::vector<std::string> ids;
  for (auto& [oid, b] : *rows)
    if (memory_cosine(blob, b) >= kLongTermSupersedeMin) ids.push_back(oid);
  return long_term_mark_superseded(db, id, ids);
}

namespace {
using SupersedeStep = Status (*)(Sqlite&, const std::string&, const Blob&, const std::string&,
                                 const std::optional<std::string>&, int64_t, int64_t);

// Shared by both save functions, which differ only in the supersede step they pass in.
Status save_fact(DbState& s, const LongTermFactInput& f, SupersedeStep supersede) {
  if (!valid_kind(f.kind)) return fail(AppError::db("long-term fact write refused: kind must be 'fact' or 'episode'"));
  return with_db(s, [&](Sqlite& db) -> Status {
    std::optional<std::string> version;
    // Kept null when there is no vector, so embed_version is set exactly when an embedding is
    // stored.
    if (f.embedding) version = kEmbedVersion;
    int64_t tier = long_term_tier(f.source);
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    std::optional<std::string> outcome, customer;
    {
      // INSERT OR REPLACE drops the old row and writes a new one. Outcome and customer aren't part
      // of the input, so they are read first and written back, or saving an id again would lose
      // them. Other columns start afresh: last_used_ms becomes null and those left out of the
      // statement take their defaults.
      auto st = db.prepare("SELECT outcome, subject_customer_id FROM long_term_facts WHERE id = ?1");
      if (!st) return fail(st.error());
      st->bind(1, f.id);
      auto more = st->step();
      if (!more) return fail(more.error());
      if (*more) {
        outcome = st->opt_text(0);
        customer = st->opt_text(1);
      }
    }
    {
      auto st = db.prepare(
          "INSERT OR REPLACE INTO long_term_facts (id, content, embedding, kind, topic_tags, source, created_ms, "
          "last_used_ms, embed_version, importance, tier, outcome, subject_customer_id) VALUES (?1, ?2, ?3, ?4, ?5, "
          "?6, ?7, NULL, ?8, ?9, ?10, ?11, ?12)");
      if (!st) return fail(st.error());
      st->bind(1, f.id).bind(2, f.content);
      if (f.embedding)
        st->bind_blob(3, f.embedding->data(), f.embedding->size());
      else
        st->bind(3, nullptr);
      st->bind(4, f.kind).bind(5, f.topic_tags).bind(6, f.source).bind(7, f.ts).bind(8, version);
      st->bind(9, f.importance.value_or(5)).bind(10, tier).bind(11, outcome).bind(12, customer);
      if (auto r = st->run(); !r) return r;
    }
    if (f.embedding) {
      if (auto r = supersede(db, f.id, *f.embedding, f.kind, f.topic_tags, f.ts, tier); !r) return r;
    }
    // The commit comes last, so the new row and the marks on the rows it replaces take effect
    // together.
    return txn->commit();
  });
}
}  // namespace

Status db_save_long_term_fact(DbState& s, const LongTermFactInput& f) { return save_fact(s, f, long_term_supersede); }
Status db_save_long_term_fact_plain(DbState& s, const LongTermFactInput& f) {
  return save_fact(s, f, long_term_supersede_plain);
}

Result<Json> db_list_long_term_facts(DbState& s, const std::optional<int64_t>& limit) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    auto st = db.prepare(
        "SELECT id, content, kind, topic_tags, source, created_ms, last_used_ms, importance, tier, "
        "subject_customer_id FROM long_term_facts WHERE superseded_ms IS NULL ORDER BY created_ms DESC LIMIT ?1");
    if (!st) return fail(st.error());
    // SQLite treats a negative LIMIT as no limit, so a negative argument lists every live row.
    st->bind(1, limit.value_or(kDefaultListLimit));
    auto rows = step_rows<Json>(*st, [](const Stmt& r) {
      Json j = fact_json(r);
      j["last_used_ms"] = json_or_null(r.opt_i64(6));
      j["importance"] = r.i64(7);
      j["tier"] = r.i64(8);
      j["subject_customer_id"] = json_or_null(r.opt_text(9));
      return j;
    });
    if (!rows) return fail(rows.error());
    Json a = Json::array();
    for (auto& r : *rows) a.push_back(std::move(r));
    return a;
  });
}

Status db_delete_long_term_fact(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) -> Status {
    // Rows that this one had superseded keep their mark, so deleting it doesn't bring them back
    // into the listing.
    auto st = db.prepare("DELETE FROM long_term_facts WHERE id = ?1");
    if (!st) return fail(st.error());
    return st->bind(1, id).run();
  });
}

Result<Json> db_search_long_term_facts(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                       const std::optional<float>& min_score, const std::optional<std::string>& kind) {
  // Comes before the kind check, so an empty query gives an empty list even with an unknown kind.
  if (query.empty()) return Json::array();
  if (auto e = search_refusal(kind)) return fail(*e);
  int64_t now = memory_now_ms();
  uint32_t k = top_k.value_or(kDefaultTopK);
  float min = min_score.value_or(kDefaultMinScore);
  // One hold of the store lock from the mirror's catch-up to the last stamp:
  // the search sees all or none of any write.
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    VectorIndex& index = vector_index_for(db);
    if (auto r = index.sync(db, VecTable::Facts); !r) return fail(r.error());
    // Tested after the sync, so a failing sync is reported even when no results are wanted.
    if (k == 0) return Json::array();
    std::vector<std::pair<int64_t, float>> picked;  // (rowid, score)
    index.scan(VecTable::Facts, query, [&](const VecScan& v) {
      std::vector<size_t> order;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v.score(i) < min) continue;
        if (kind && v.meta(i).kind != *kind) continue;
        order.push_back(i);
      }
      // The scan order need not follow the table. Sorting by rowid fixes the read order that
      // rank_and_pick falls back on for ties.
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v.meta(a).rowid < v.meta(b).rowid; });
      std::vector<Candidate> kept;
      kept.reserve(order.size());
      for (size_t i : order) {
        const VecMeta& m = v.meta(i);
        kept.push_back(Candidate{i, v.score(i), v.score(i) + source_bonus(m.source), m.time, m.kind == "episode",
                                 m.tags});
      }
      for (size_t p : rank_and_pick(kept, k, [&](size_t ref) { return v.blob(ref); }))
        picked.emplace_back(v.meta(kept[p].ref).rowid, kept[p].score);
    });
    Json hits = Json::array();
    // Only rowids and scores leave the scan. The text is fetched here in ranked order, so no more
    // than k rows are read in full, and a rowid without a row is skipped.
    for (auto& [rowid, score] : picked) {
      auto st = db.prepare(
          "SELECT id, content, kind, topic_tags, source, created_ms, importance, outcome FROM long_term_facts "
          "WHERE rowid = ?1");
      if (!st) return fail(st.error());
      st->bind(1, rowid);
      auto more = st->step();
      if (!more) return fail(more.error());
      if (*more) hits.push_back(hit_json(*st, score));
    }
    stamp_used(db, hits, now);
    return hits;
  });
}

// Gives the same kind of answer without the index, by scoring each stored embedding that passes
// the filters. Ranking, duplicate removal and stamping are shared with db_search_long_term_facts.
Result<Json> db_search_long_term_facts_plain(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                             const std::optional<float>& min_score,
                                             const std::optional<std::string>& kind) {
  if (query.empty()) return Json::array();
  if (auto e = search_refusal(kind)) return fail(*e);
  int64_t now = memory_now_ms();
  uint32_t k = top_k.value_or(kDefaultTopK);
  float min = min_score.value_or(kDefaultMinScore);
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    std::string sql =
        "SELECT id, content, kind, topic_tags, source, created_ms, importance, outcome, embedding FROM "
        "long_term_facts WHERE embedding IS NOT NULL AND embed_version = ?1 AND superseded_ms IS NULL";
    if (kind) sql += " AND kind = ?2";
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, kEmbedVersion);
    if (kind) st->bind(2, *kind);
    // Every candidate is read and scored; only the kept ones are turned into hits.
    struct Row {
      Json hit;
      Blob blob;
    };
    std::vector<Row> rows;
    std::vector<Candidate> kept;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      // Scores the vector in SQLite's own buffer, which saves a copy for rows that are then
      // rejected. The pointer is valid only until the next step, so a kept row takes its own Blob
      // below.
      const void* p = sqlite3_column_blob(st->raw(), 8);
      size_t n = static_cast<size_t>(sqlite3_column_bytes(st->raw(), 8));
      float score = memory_cosine(query.data(), query.size(), static_cast<const uint8_t*>(p), n);
      // With k at 0 the loop still reads to the end, so a read error is reported and not hidden by
      // the empty result.
      if (k == 0 || score < min) continue;
      Row r;
      r.blob = st->blob(8);
      r.hit = hit_json(*st, score);
      // rows.size() is read before the push_back below, so it is the index this row is about to
      // get.
      kept.push_back(Candidate{rows.size(), score, score + source_bonus(st->text(4)), st->i64(5),
                               st->text(2) == "episode", st->opt_text(3)});
      rows.push_back(std::move(r));
    }
    if (k == 0) return Json::array();
    Json hits = Json::array();
    for (size_t p : rank_and_pick(kept, k, [&](size_t ref) { return rows[ref].blob; }))
      hits.push_back(rows[kept[p].ref].hit);
    stamp_used(db, hits, now);
    return hits;
  });
}

namespace {
// Deletes the ids that sql selects and logs each deletion. The query must take the cutoff as ?1
// and the limit as ?2 and return the id in column 0. Entries are also collected in written, for
// the caller to announce after the commit.
Result<int64_t> retire_pass(Sqlite& db, const char* sql, int64_t cutoff, int64_t limit, const char* classification,
                            int64_t now, std::vector<ActionLogEntry>& written) {
  // The second pass gets 0 here when the first has used up the cap.
  if (limit < 1) return int64_t{0};
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind_all(cutoff, limit);
  auto ids = step_rows<std::string>(*st, [](const Stmt& r) { return r.text(0); });
  if (!ids) return fail(ids.error());
  for (const auto& id : *ids) {
    auto del = db.prepare("DELETE FROM long_term_facts WHERE id = ?1");
    if (!del) return fail(del.error());
    if (auto r = del->bind(1, id).run(); !r) return fail(r.error());
    ActionLogEntry e;
    e.watcher_id = "system:retention";
    e.classification = classification;
    e.action_text = id;
    e.took_ms = 0;
    e.ts = now;
    if (auto r = db_insert_action_log_locked(db, e); !r) return fail(r.error());
    written.push_back(std::move(e));
  }
  return static_cast<int64_t>(ids->size());
}
}  // namespace

Result<Json> db_run_memory_retention(DbState& s) {
  int64_t now = memory_now_ms();
  std::vector<ActionLogEntry> written;
  auto counts = with_db(s, [&](Sqlite& db) -> Result<std::pair<int64_t, int64_t>> {
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    auto first = retire_pass(db,
                             "SELECT id FROM long_term_facts WHERE tier = 1 AND superseded_ms IS NOT NULL AND "
                             "superseded_ms < ?1 ORDER BY superseded_ms ASC LIMIT ?2",
                             now - kSupersededAge, kRetireCap, "memory_retired_superseded", now, written);
    if (!first) return fail(first.error());
    // A row goes only if both its creation and its last use lie over 180 days back. One created
    // 200 days ago but found by a search 10 days ago stays; one never used is judged by its
    // creation alone. The limit is what the first pass left over: after 150 deletions there, at
    // most 50 here.
    auto second = retire_pass(db,
                              "SELECT id FROM long_term_facts WHERE tier = 1 AND superseded_ms IS NULL AND "
                              "created_ms < ?1 AND (last_used_ms IS NULL OR last_used_ms < ?1) ORDER BY created_ms "
                              "ASC LIMIT ?2",
                              now - kUnusedAge, kRetireCap - *first, "memory_retired_unused", now, written);
    if (!second) return fail(second.error());
    if (auto r = txn->commit(); !r) return fail(r.error());
    return std::make_pair(*first, *second);
  });
  if (!counts) return fail(counts.error());
  // Announced only once the transaction is committed, so a failed run reports no deletions.
  for (const auto& e : written) ledger_emit_appended(e);
  Json j = Json::object();
  j["superseded_deleted"] = counts->first;
  j["aged_deleted"] = counts->second;
  // True when the run deleted 200 rows, meaning more may be due and another run could find them.
  j["capped"] = counts->first + counts->second >= kRetireCap;
  return j;
}

}  // namespace korvane
