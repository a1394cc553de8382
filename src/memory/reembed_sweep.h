// The re-embedding sweep: every stale row of the five memory tables gets an
// embedding of its text from the embedding server, written only if the row
// is unchanged; re-embedded facts settle supersession both ways.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "store/db_state.h"

namespace korvane {

// Where the sweep gets its embeddings (the embedding server by default).
struct SweepEmbedder {
  std::function<Result<uint16_t>()> ensure;
  std::function<Result<Blob>(const std::string& text, uint16_t port)> embed;
};
SweepEmbedder server_embedder();

// plain: supersession candidates read through the store per fact (the
// reference path for the benchmark); otherwise from the in-memory mirror.
// longest_hold_ms, when given, receives the longest single hold of the store
// lock the sweep took (for the benchmark).
Result<Json> db_reembed_stale_with(DbState& s, const SweepEmbedder& e, bool plain = false,
                                   double* longest_hold_ms = nullptr);
Result<Json> db_reembed_stale(DbState& s);

}  // namespace korvane
