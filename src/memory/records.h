// Records: free texts filed into retrieval memory as overlapping chunks,
// each embedded through the embedding server, addressed as "record://<id>".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace korvane {

// (size, overlap) in characters, by the share of CJK among the non-blank characters.
std::pair<size_t, size_t> chunk_size_for_text(std::string_view text);
// Overlapping windows of characters, each trimmed; blank windows dropped.
std::vector<std::string> chunk_text_windows(std::string_view text, size_t size, size_t overlap);

uint32_t fnv1a32(std::string_view bytes);
// The same hash as eight lower-case hex digits.
std::string fnv1a32_hex(std::string_view bytes);

struct RecordChunk {
  std::string text;
  std::optional<Blob> embedding;
};

// Replaces every chunk of file_path in one transaction, carrying its customer
// id. Chunk ids are "rec-<fnv1a32 of the path>-<i>"; when such an id already
// belongs to another path's chunk (the 32-bit hash collides), the record's ids
// take the path's SHA-256 as well ("rec-<fnv>-<sha256 prefix>-<i>"), so the
// other record is never touched and the write-back still succeeds.
Result<int64_t> db_replace_file_chunks(Sqlite& db, const std::string& file_path, const std::string& file_name,
                                       const std::vector<RecordChunk>& chunks, int64_t now);
Result<int64_t> db_append_record_store(DbState& s, const std::string& file_path, const std::string& file_name,
                                       const std::vector<RecordChunk>& chunks, int64_t now);

Result<int64_t> db_append_record(DbState& s, const std::string& record_id, const std::string& content,
                                 const std::optional<std::string>& file_name);
Result<Json> db_list_record_entries(DbState& s, const std::optional<uint32_t>& limit);
Result<Json> db_get_record_content(DbState& s, const std::string& record_ref);
Result<int64_t> db_clear_record(DbState& s, const std::string& record_id);

}  // namespace korvane
