#include "memory/vector_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace korvane {

namespace {

// Each table's rows as (rowid, embedding, key, time, tier, kind, tags, source),
// and which of them are current (the rows its searches read).
const char* const kColumns[kVecTables] = {
    "rowid, embedding, id, created_ms, tier, kind, topic_tags, source",
    "rowid, embedding, '', created_ms, 0, '', NULL, ''",
    "rowid, embedding, '', created_ms, 0, lane, NULL, ''",
    "rowid, embedding, id, ts, 0, '', NULL, ''",
    "rowid, embedding, id, 0, 0, '', NULL, ''",
};
const char* const kCurrent[kVecTables] = {
    "embedding IS NOT NULL AND embed_version = ?1 AND superseded_ms IS NULL",
    "embedding IS NOT NULL AND embed_version = ?1",
    "embedding IS NOT NULL AND embed_version = ?1",
    "embedding IS NOT NULL AND embed_version = ?1 AND held = 0 AND register = 0 AND refused = 0 AND error = 0",
    "embedding IS NOT NULL AND embed_version = ?1",
};
const char* const kTableName[kVecTables] = {"long_term_facts", "playbook", "corrections", "assistant_turns",
                                            "file_chunks"};

std::string select_current(int t) {
  return std::string("SELECT ") + kColumns[t] + " FROM " + kTableName[t] + " WHERE " + kCurrent[t];
}
// One row by rowid whether current or not, its currency as the last column.
std::string select_row(int t) {
  return std::string("SELECT ") + kColumns[t] + ", (" + kCurrent[t] + ") FROM " + kTableName[t] +
         " WHERE rowid = ?2";
}

// Large vector blocks on huge pages where the system allows it: a table of
// 100,000 rows is 300 MB, and faulting it in 4 KB pages dominated the build.
template <class T>
struct HugeAlloc {
  using value_type = T;
  HugeAlloc() = default;
  template <class U>
  HugeAlloc(const HugeAlloc<U>&) {}
  T* allocate(size_t n) {
    constexpr size_t kHuge = 2u << 20;
    size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
    size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < (2u << 20))
      ::operator delete(p);
    else
      std::free(p);
  }
  template <class U>
  bool operator==(const HugeAlloc<U>&) const { return true; }
};

// Rows per chunk of a group's vectors (a whole number of scan blocks).
constexpr size_t kChunkRows = 4096;
constexpr size_t kChunkBlocks = kChunkRows / kScanLanes;
static_assert(kChunkRows % kScanLanes == 0);

// The vectors live in chunks that never move once full: a growing table adds
// a chunk rather than copying all it holds (at 10,000 rows such a copy kept
// the store lock for tens of milliseconds while a write grew the table).
struct Group {
  size_t dim = 0;
  size_t count = 0;
  std::vector<std::vector<float, HugeAlloc<float>>> chunks;  // blocks of kScanLanes rows, element-interleaved
  std::vector<float> norms;
  std::vector<uint32_t> slot_entry;
  float* block(size_t b) { return chunks[b / kChunkBlocks].data() + (b % kChunkBlocks) * dim * kScanLanes; }
  float* at(size_t slot, size_t d) { return block(slot / kScanLanes) + d * kScanLanes + slot % kScanLanes; }
  // Room for one more block at the end; only the first chunk ever grows in place.
  void add_block(size_t expected_rows) {
    if (count % kChunkRows == 0) {
      chunks.emplace_back();
      size_t rows = chunks.size() > 1 ? kChunkRows : std::min(std::max(expected_rows, kScanLanes), kChunkRows);
      chunks.back().reserve((rows + kScanLanes - 1) / kScanLanes * kScanLanes * dim);
    }
    auto& c = chunks.back();
    c.resize(c.size() + dim * kScanLanes, 0.0f);
  }
  void drop_last_block() {
    auto& c = chunks.back();
    c.resize(c.size() - dim * kScanLanes);
    if (c.empty()) chunks.pop_back();
  }
};

struct Entry {
  VecMeta meta;
  int group = -1;  // -1: a blob that cannot be compared (kept raw)
  uint32_t slot = 0;
  Blob raw;
};

struct Table {
  std::shared_mutex mu;
  bool built = false;
  std::vector<Entry> entries;
  std::unordered_map<int64_t, uint32_t> by_rowid;
  std::unordered_map<std::string, uint32_t> by_key;
  std::vector<Group> groups;
  size_t reserve_hint = 0;  // rows expected while a full build runs
  size_t builds = 0;        // full reads so far

  void clear() {
    entries.clear();
    by_rowid.clear();
    by_key.clear();
    groups.clear();
    built = false;
  }

  int group_for(size_t dim) {
    for (size_t i = 0; i < groups.size(); ++i)
      if (groups[i].dim == dim) return static_cast<int>(i);
    groups.push_back(Group{});
    Group& g = groups.back();
    g.dim = dim;
    if (reserve_hint > 0) {
      g.norms.reserve(reserve_hint);
      g.slot_entry.reserve(reserve_hint);
    }
    return static_cast<int>(groups.size() - 1);
  }

  void insert(VecMeta meta, const uint8_t* blob, size_t n) {
    Entry e;
    e.meta = std::move(meta);
    uint32_t idx = static_cast<uint32_t>(entries.size());
    if (n > 0 && n % 4 == 0) {
      size_t dim = n / 4;
      e.group = group_for(dim);
      Group& g = groups[e.group];
      if (g.count % kScanLanes == 0) g.add_block(reserve_hint);
      e.slot = static_cast<uint32_t>(g.count++);
      std::vector<float> v(dim);
      blob_floats(blob, dim, v.data());
      for (size_t d = 0; d < dim; ++d) *g.at(e.slot, d) = v[d];
      g.norms.push_back(vector_square_sum(v.data(), dim));
      g.slot_entry.push_back(idx);
    } else {
      e.raw.assign(blob, blob + n);
    }
    by_rowid[e.meta.rowid] = idx;
    if (!e.meta.key.empty()) by_key[e.meta.key] = idx;
    entries.push_back(std::move(e));
  }

  // Swap-removes the entry and its slot; the order of entries carries no meaning.
  void remove(uint32_t idx) {
    Entry& e = entries[idx];
    if (e.group >= 0) {
      Group& g = groups[e.group];
      uint32_t last = static_cast<uint32_t>(g.count - 1);
      if (e.slot != last) {
        for (size_t d = 0; d < g.dim; ++d) *g.at(e.slot, d) = *g.at(last, d);
        g.norms[e.slot] = g.norms[last];
        g.slot_entry[e.slot] = g.slot_entry[last];
        entries[g.slot_entry[e.slot]].slot = e.slot;
      }
      for (size_t d = 0; d < g.dim; ++d) *g.at(last, d) = 0.0f;
      g.norms.pop_back();
      g.slot_entry.pop_back();
      --g.count;
      if (g.count % kScanLanes == 0) g.drop_last_block();
    }
    by_rowid.erase(e.meta.rowid);
    if (!e.meta.key.empty()) {
      auto k = by_key.find(e.meta.key);
      if (k != by_key.end() && k->second == idx) by_key.erase(k);
    }
    uint32_t last = static_cast<uint32_t>(entries.size() - 1);
    if (idx != last) {
      entries[idx] = std::move(entries[last]);
      Entry& m = entries[idx];
      by_rowid[m.meta.rowid] = idx;
      if (!m.meta.key.empty()) by_key[m.meta.key] = idx;
      if (m.group >= 0) groups[m.group].slot_entry[m.slot] = idx;
    }
    entries.pop_back();
  }

  void remove_rowid(int64_t rowid) {
    auto it = by_rowid.find(rowid);
    if (it != by_rowid.end()) remove(it->second);
  }
};

VecMeta read_meta(const Stmt& st) {
  VecMeta m;
  m.rowid = st.i64(0);
  m.key = st.text(2);
  m.time = st.i64(3);
  m.tier = st.i64(4);
  m.kind = st.text(5);
  m.tags = st.opt_text(6);
  m.source = st.text(7);
  return m;
}

const uint8_t* blob_ptr(const Stmt& st, int col, size_t& n) {
  const void* p = sqlite3_column_blob(st.raw(), col);
  n = static_cast<size_t>(sqlite3_column_bytes(st.raw(), col));
  return static_cast<const uint8_t*>(p);
}

}  // namespace

struct VectorIndex::Impl {
  Table tables[kVecTables];
  std::mutex dirty_mu;
  std::vector<int64_t> dirty[kVecTables];
  // Under dirty_mu. tracked: the table's copy is built, so its writes are
  // recorded (an unbuilt copy reads the whole table on first use anyway).
  // stale: the record overflowed, or a rollback undid rows the copy had
  // already read; the next use rebuilds the copy instead.
  bool tracked[kVecTables] = {};
  bool stale[kVecTables] = {};
  // Within the open transaction: the table was written, and its copy read
  // rows (which a rollback may take back again).
  bool txn_written[kVecTables] = {};
  bool txn_read[kVecTables] = {};
  std::optional<int64_t> data_version;

  static void on_update(void* ctx, int, const char* db, const char* table, sqlite3_int64 rowid) {
    auto* self = static_cast<Impl*>(ctx);
    if (std::strcmp(db, "main") != 0) return;
    for (int t = 0; t < kVecTables; ++t) {
      if (std::strcmp(table, kTableName[t]) != 0) continue;
      std::lock_guard lk(self->dirty_mu);
      self->txn_written[t] = true;
      if (!self->tracked[t]) return;
      if (self->dirty[t].size() >= kVecPendingCap) {
        std::vector<int64_t>().swap(self->dirty[t]);
        self->tracked[t] = false;
        self->stale[t] = true;
        return;
      }
      self->dirty[t].push_back(rowid);
      return;
    }
  }
  void set_tracked(int t, bool on) {
    std::lock_guard lk(dirty_mu);
    tracked[t] = on;
    if (!on) std::vector<int64_t>().swap(dirty[t]);
  }
  static int on_commit(void* ctx) {
    auto* self = static_cast<Impl*>(ctx);
    std::lock_guard lk(self->dirty_mu);
    for (int t = 0; t < kVecTables; ++t) self->txn_written[t] = self->txn_read[t] = false;
    return 0;
  }
  // Only a table written in the rolled-back transaction whose copy read rows
  // meanwhile can hold rows that are gone again; written rows it has not read
  // yet are still recorded and are re-read as the store now has them.
  static void on_rollback(void* ctx) {
    auto* self = static_cast<Impl*>(ctx);
    std::lock_guard lk(self->dirty_mu);
    for (int t = 0; t < kVecTables; ++t) {
      if (self->txn_written[t] && self->txn_read[t]) {
        std::vector<int64_t>().swap(self->dirty[t]);
        self->tracked[t] = false;
        self->stale[t] = true;
      }
      self->txn_written[t] = self->txn_read[t] = false;
    }
  }
};

const VecMeta& VecScan::meta(size_t i) const { return static_cast<const Table*>(table_)->entries[i].meta; }

Blob VecScan::blob(size_t i) const {
  auto* t = static_cast<const Table*>(table_);
  const Entry& e = t->entries[i];
  if (e.group < 0) return e.raw;
  Group& g = const_cast<Table*>(t)->groups[e.group];
  Blob b(g.dim * 4);
  for (size_t d = 0; d < g.dim; ++d) std::memcpy(&b[4 * d], g.at(e.slot, d), 4);
  return b;
}

VectorIndex::VectorIndex() : impl_(new Impl) {}
VectorIndex::~VectorIndex() { delete impl_; }

Status VectorIndex::sync(Sqlite& db, VecTable which) {
  Impl& im = *impl_;
  bool fresh = false;
  // Our hooks missing means a connection we have not seen (the same address
  // can come back after a restore reopened the store).
  if (sqlite3_update_hook(db.raw(), &Impl::on_update, &im) != &im) fresh = true;
  if (sqlite3_commit_hook(db.raw(), &Impl::on_commit, &im) != &im) fresh = true;
  if (sqlite3_rollback_hook(db.raw(), &Impl::on_rollback, &im) != &im) fresh = true;
  auto dv = db.query_i64("PRAGMA data_version");
  if (!dv) return fail(dv.error());
  if (!im.data_version || *im.data_version != dv->value_or(0)) fresh = true;
  im.data_version = dv->value_or(0);

  int ti = static_cast<int>(which);
  std::vector<int64_t> dirty;
  bool rebuild = false;
  {
    std::lock_guard lk(im.dirty_mu);
    if (fresh) {
      for (auto& d : im.dirty) std::vector<int64_t>().swap(d);
      for (int i = 0; i < kVecTables; ++i) {
        std::unique_lock tl(im.tables[i].mu);
        im.tables[i].clear();
        im.tracked[i] = im.stale[i] = false;
      }
    }
    rebuild = im.stale[ti];
    im.stale[ti] = false;
    dirty.swap(im.dirty[ti]);
    // Rows read now that a rollback could take back.
    if (!sqlite3_get_autocommit(db.raw())) im.txn_read[ti] = true;
  }
  Table& t = im.tables[ti];
  std::unique_lock tl(t.mu);
  if (rebuild) t.clear();
  if (!t.built) {
    auto st = db.prepare(select_current(ti));
    if (!st) return fail(st.error());
    st->bind(1, kEmbedVersion);
    t.clear();
    auto rows = db.query_i64(std::string("SELECT count(*) FROM ") + kTableName[ti]);
    t.reserve_hint = rows && *rows ? static_cast<size_t>(std::max<int64_t>(**rows, 0)) : 0;
    t.entries.reserve(t.reserve_hint);
    t.by_rowid.reserve(t.reserve_hint);
    for (;;) {
      auto more = st->step();
      if (!more) {
        t.clear();
        t.reserve_hint = 0;
        return fail(more.error());
      }
      if (!*more) break;
      size_t n = 0;
      const uint8_t* p = blob_ptr(*st, 1, n);
      t.insert(read_meta(*st), p, n);
    }
    t.built = true;
    ++t.builds;
    t.reserve_hint = 0;
    im.set_tracked(ti, true);
    return {};
  }
  if (dirty.empty()) return {};
  auto st = db.prepare(select_row(ti));
  if (!st) return fail(st.error());
  const int current_col = 8;
  for (int64_t rowid : dirty) {
    t.remove_rowid(rowid);
    st->bind(1, kEmbedVersion).bind(2, rowid);
    auto more = st->step();
    if (!more) {
      t.clear();
      im.set_tracked(ti, false);
      return fail(more.error());
    }
    if (*more) {
      VecMeta m = read_meta(*st);
      // A replace deletes the row it replaces without a notice, and that row
      // had this key: its copy goes whether or not the new row is current.
      if (!m.key.empty()) {
        auto k = t.by_key.find(m.key);
        if (k != t.by_key.end()) t.remove(k->second);
      }
      if (st->i64(current_col) != 0) {
        size_t n = 0;
        const uint8_t* p = blob_ptr(*st, 1, n);
        t.insert(std::move(m), p, n);
      }
    }
    sqlite3_reset(st->raw());
  }
  return {};
}

void VectorIndex::scan(VecTable which, const Blob& q, const std::function<void(const VecScan&)>& fn) {
  Table& t = impl_->tables[static_cast<int>(which)];
  std::shared_lock tl(t.mu);
  VecScan view;
  view.table_ = &t;
  view.scores_.assign(t.entries.size(), -1.0f);
  if (!q.empty() && q.size() % 4 == 0) {
    size_t dim = q.size() / 4;
    std::vector<float> qf(dim);
    blob_floats(q.data(), dim, qf.data());
    float sq = vector_square_sum(qf.data(), dim);
    for (Group& g : t.groups) {
      if (g.dim != dim || g.count == 0) continue;
      float dots[kScanLanes];
      for (size_t b = 0; b * kScanLanes < g.count; ++b) {
        dot_block(qf.data(), g.block(b), dim, dots);
        size_t lanes = std::min(kScanLanes, g.count - b * kScanLanes);
        for (size_t l = 0; l < lanes; ++l) {
          size_t slot = b * kScanLanes + l;
          view.scores_[g.slot_entry[slot]] = cosine_finish(dots[l], sq, g.norms[slot]);
        }
      }
    }
  }
  fn(view);
}

size_t VectorIndex::pending_rows(VecTable which) {
  std::lock_guard lk(impl_->dirty_mu);
  return impl_->dirty[static_cast<int>(which)].size();
}

size_t VectorIndex::builds(VecTable which) {
  Table& t = impl_->tables[static_cast<int>(which)];
  std::shared_lock tl(t.mu);
  return t.builds;
}

size_t VectorIndex::memory_bytes(VecTable which) {
  Table& t = impl_->tables[static_cast<int>(which)];
  std::shared_lock tl(t.mu);
  size_t n = t.entries.capacity() * sizeof(Entry);
  for (auto& e : t.entries) n += e.meta.key.capacity() + e.meta.kind.capacity() + e.meta.source.capacity() + e.raw.capacity();
  for (auto& g : t.groups) {
    for (auto& c : g.chunks) n += c.capacity() * 4;
    n += g.norms.capacity() * 4 + g.slot_entry.capacity() * 4;
  }
  n += t.by_rowid.size() * 32 + t.by_key.size() * 48;
  return n;
}

namespace {
// Never destroyed: a connection may close after static destruction began.
struct Mirrors {
  std::mutex mu;
  std::map<sqlite3*, std::unique_ptr<VectorIndex>> all;
};
Mirrors& mirrors() {
  static auto* m = new Mirrors;
  return *m;
}

// SQLite calls a function's destructor when its connection closes: the
// connection's copy goes with it (a restore reopens the store, and the old
// copy is hundreds of megabytes at 100,000 facts).
void forget_closed(void* ctx) {
  auto* db = static_cast<sqlite3*>(ctx);
  std::lock_guard lk(mirrors().mu);
  mirrors().all.erase(db);
}
void never_called(sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_null(c); }
}  // namespace

VectorIndex& vector_index_for(Sqlite& db) {
  Mirrors& m = mirrors();
  {
    std::lock_guard lk(m.mu);
    auto it = m.all.find(db.raw());
    if (it != m.all.end()) return *it->second;
  }
  // Outside the lock: SQLite runs the destructor at once when the
  // registration fails, and then the copy is simply never freed early.
  sqlite3_create_function_v2(db.raw(), "korvane_vector_mirror", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, db.raw(),
                             never_called, nullptr, nullptr, forget_closed);
  std::lock_guard lk(m.mu);
  auto& slot = m.all[db.raw()];
  if (!slot) slot = std::make_unique<VectorIndex>();
  return *slot;
}

size_t vector_index_count() {
  std::lock_guard lk(mirrors().mu);
  return mirrors().all.size();
}

}  // namespace korvane
