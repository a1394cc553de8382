// The current vectors of each searchable memory table, kept in memory as
// contiguous float blocks so that a search scores them without reading every
// row from the store. One mirror per connection, built on first use and freed
// when the connection closes; every row write on the connection (by any code)
// to a built mirror marks the row, and the next use re-reads the marked rows
// (or rebuilds past a cap), so the mirror follows the table exactly. A new
// connection, a write by another connection, or a rollback of a transaction
// in which the table was written after the mirror read it makes the next use
// rebuild that table's copy.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "store/sqlite.h"

namespace korvane {

enum class VecTable { Facts = 0, Playbook, Corrections, Turns, Chunks };
inline constexpr int kVecTables = 5;
// Written rows recorded for one table between two uses; past this many the
// next use rebuilds the table's copy instead (cheaper, and memory stays bounded).
inline constexpr size_t kVecPendingCap = 16384;

// What a scan needs to filter and order rows without the store; the reply
// fields are read from the store by rowid afterwards.
struct VecMeta {
  int64_t rowid = 0;
  std::string key;                  // the text id (facts, turns, chunks)
  int64_t time = 0;                 // created_ms, or ts for turns
  int64_t tier = 0;                 // facts
  std::string kind;                 // fact kind, or correction lane
  std::optional<std::string> tags;  // fact topic tags
  std::string source;               // fact source
};

// One scan's view: every indexed row's score against the query, and access
// to its metadata and blob while the view lives (a shared lock on the table).
class VecScan {
 public:
  size_t size() const { return scores_.size(); }
  float score(size_t i) const { return scores_[i]; }
  const VecMeta& meta(size_t i) const;
  Blob blob(size_t i) const;

 private:
  friend class VectorIndex;
  const void* table_ = nullptr;
  std::vector<float> scores_;
};

class VectorIndex {
 public:
  VectorIndex();
  ~VectorIndex();
  // Under the store lock: brings the table's mirror in step with the connection.
  Status sync(Sqlite& db, VecTable t);
  // Under the store lock, after sync: scores every mirrored row of the table
  // against q (the same values memory_cosine gives) and hands the view to fn.
  void scan(VecTable t, const Blob& q, const std::function<void(const VecScan&)>& fn);
  // Written rows the next sync re-reads (none for a table not built yet).
  size_t pending_rows(VecTable t);
  // How often the table's copy was read whole (first use and rebuilds).
  size_t builds(VecTable t);
  // Bytes held for the table's vectors and metadata.
  size_t memory_bytes(VecTable t);

  struct Impl;

 private:
  Impl* impl_;
};

// The mirror of this connection (created on first use, freed when it closes).
VectorIndex& vector_index_for(Sqlite& db);
// Mirrors alive in the process.
size_t vector_index_count();

}  // namespace korvane
