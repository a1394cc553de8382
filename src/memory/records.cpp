/*
 * Cuts a text into windows, embeds them and stores them as rows of file_chunks, which the
 * remaining functions list, read back and clear. db_append_record does the slow work first (server
 * port, window size, cutting, embedding) and only then enters the store through
 * db_append_record_store, so the store is not held while the server answers.
 * db_replace_file_chunks then swaps the old rows of the path for the new ones. Records share the
 * table with other files and are told apart by the prefix of file_path.
 */
#include "memory/records.h"


#include <cmath>
#include <cstdio>

#include "common/digest.h"
#include "common/utf8.h"
#include "memory/memory_clock.h"
#include "models/embedding_kitchen.h"

namespace korvane {

namespace {
constexpr const char* kRecordPrefix = "record://";

// Kana, Hangul and ideograph ranges. CJK punctuation such as U+3002 lies outside them, so it
// counts towards the total but not the CJK share.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// Windows are cut on decoded characters, so a cut never splits a multi-byte sequence.
std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8_next(s, i));
  return out;
}

std::string text_of(const char32_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) utf8_append(s, p[i]);
  return s;
}

}  // namespace

std::pair<size_t, size_t> chunk_size_for_text(std::string_view text) {
  size_t n = 0, c = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t ch = utf8_next(text, i);
    if (is_unicode_space(ch)) continue;
    ++n;
    if (is_cjk(ch)) ++c;
  }
  if (n == 0 || c == 0) return {1000, 150};
  double r = static_cast<double>(c) / static_cast<double>(n);
  // More CJK gives smaller windows: all CJK gives 460 with overlap 69; half gives 460 / 0.71 = 647
  // with overlap 97; a share of 5% gives 1024, capped at 1000 with overlap 150.
  double x = 460.0 / ((1.0 - r) * 0.42 + r);
  double t = std::trunc(x);
  size_t size = t < 460.0 ? 460 : t > 1000.0 ? 1000 : static_cast<size_t>(t);
  return {size, size * 15 / 100};
}

std::vector<std::string> chunk_text_windows(std::string_view text, size_t size, size_t overlap) {
  std::vector<char32_t> cs = chars_of(text);
  size_t n = cs.size();
  // A text that fits comes back whole and untrimmed, so an empty one yields one empty string;
  // db_append_record trims and refuses blank text beforehand.
  if (n <= size) return {std::string(text)};
  // An overlap as large as the size would give a step of zero or wrap around below it; a step of 1
  // keeps the loop advancing.
  size_t step = overlap < size ? size - overlap : 1;
  std::vector<std::string> out;
  for (size_t start = 0; start < n; start += step) {
    size_t end = std::min(start + size, n);
    std::string piece(trim_unicode_space(text_of(cs.data() + start, end - start)));
    if (!piece.empty()) out.push_back(std::move(piece));
    // Stops once a window reaches the end. With 1800 characters, size 1000 and overlap 150, the
    // windows start at 0 and 850; without this, one at 1700 would only repeat the tail of the
    // second.
    if (start + size >= n) break;
  }
  return out;
}

uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  // Taken as unsigned so that bytes from 0x80 up are not sign-extended into the high bits; the
  // multiplication wraps modulo 2^32.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::string fnv1a32_hex(std::string_view bytes) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", fnv1a32(bytes));
  return b;
}

Result<int64_t> db_replace_file_chunks(Sqlite& db, const std::string& file_path, const std::string& file_name,
                                       const std::vector<RecordChunk>& chunks, int64_t now) {
  auto txn = Txn::begin(db);
  if (!txn) return fail(txn.error());
  // Fetched before the delete below, which removes the rows that hold it; for a path without one,
  // the new rows get NULL.
  std::optional<std::string> customer;
  {
    auto st = db.prepare("SELECT customer_id FROM file_chunks WHERE file_path = ?1 AND customer_id IS NOT NULL LIMIT 1");
    if (!st) return fail(st.error());
    st->bind(1, file_path);
    auto more = st->step();
    if (!more) return fail(more.error());
    if (*more) customer = st->opt_text(0);
  }
  {
    auto st = db.prepare("DELETE FROM file_chunks WHERE file_path = ?1");
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, file_path).run(); !r) return fail(r.error());
  }
  std::string base = "rec-" + fnv1a32_hex(file_path) + "-";
  // Our own chunks are gone: any id left with this stem belongs to another record.
  {
    auto st = db.prepare("SELECT 1 FROM file_chunks WHERE id >= ?1 AND id < ?2 LIMIT 1");
    if (!st) return fail(st.error());
    // '.' is the byte right after '-', so in byte order this half-open range holds exactly the ids
    // that start with base.
    st->bind_all(base, base.substr(0, base.size() - 1) + ".");
    auto more = st->step();
    if (!more) return fail(more.error());
    if (*more) {
      // The range also matches these longer ids, so the other path, when saved again, finds them
      // and switches to its own long form.
      base += sha256_hex(file_path).substr(0, 32) + "-";
    }
  }
  // An empty list still removes the old chunks and returns 0.
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto st = db.prepare(
        "INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, embedding, mtime_ms, scraped_ms, "
        "embed_version, customer_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9)");
    if (!st) return fail(st.error());
    const RecordChunk& c = chunks[i];
    st->bind(1, base + std::to_string(i)).bind(2, file_path).bind(3, file_name);
    st->bind(4, static_cast<int64_t>(i)).bind(5, c.text);
    if (c.embedding)
      st->bind_blob(6, c.embedding->data(), c.embedding->size());
    else
      st->bind(6, nullptr);
    // The version is set only together with an embedding; a chunk without one keeps both NULL,
    // which is how the re-embedding sweep finds it.
    st->bind(7, now).bind(8, c.embedding ? std::optional<std::string>(kEmbedVersion) : std::nullopt).bind(9, customer);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  if (auto r = txn->commit(); !r) return fail(r.error());
  return static_cast<int64_t>(chunks.size());
}

Result<int64_t> db_append_record_store(DbState& s, const std::string& file_path, const std::string& file_name,
                                       const std::vector<RecordChunk>& chunks, int64_t now) {
  return with_db(s, [&](Sqlite& db) { return db_replace_file_chunks(db, file_path, file_name, chunks, now); });
}

Result<int64_t> db_append_record(DbState& s, const std::string& record_id, const std::string& content,
                                 const std::optional<std::string>& file_name) {
  std::string text(trim_unicode_space(content));
  if (text.empty()) return fail(AppError::db("record write-back refused: empty record content"));
  // Without a server the whole write is refused before the store is touched, so an earlier version
  // of the record stays. A failure on a single chunk further down only leaves that chunk without
  // an embedding.
  auto port = embedding_sidecar_ensure();
  if (!port) return fail(port.error());
  std::string path = kRecordPrefix + record_id;
  std::string name = file_name ? *file_name : record_id + " (record)";
  int64_t now = memory_now_ms();
  auto [size, overlap] = chunk_size_for_text(text);
  std::vector<RecordChunk> chunks;
  for (auto& piece : chunk_text_windows(text, size, overlap)) {
    RecordChunk c{std::move(piece), std::nullopt};
    if (auto b = embedding_sidecar_embed(c.text, "document", *port)) c.embedding = std::move(*b);
    chunks.push_back(std::move(c));
  }
  return db_append_record_store(s, path, name, chunks, now);
}

Result<Json> db_list_record_entries(DbState& s, const std::optional<uint32_t>& limit) {
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    // db_replace_file_chunks gives all chunks of a path the same name and time, so one row per
    // path can stand for the group.
    auto st = db.prepare(
        "SELECT file_path, file_name, COUNT(*), MAX(scraped_ms) FROM file_chunks WHERE file_path LIKE 'record://%' "
        "GROUP BY file_path ORDER BY MAX(scraped_ms) DESC, file_path ASC LIMIT ?1");
    if (!st) return fail(st.error());
    st->bind(1, static_cast<int64_t>(limit.value_or(200)));
    auto rows = step_rows<Json>(*st, [](const Stmt& r) {
      return Json{{"record_ref", r.text(0)}, {"title", r.text(1)}, {"chunk_count", r.i64(2)}, {"filed_ms", r.i64(3)}};
    });
    if (!rows) return fail(rows.error());
    return Json(*rows);
  });
}

// Returns the chunks in order as an array of strings. Neighbours still overlap, so joining them
// does not restore the text; an unknown ref gives an empty array, not an error.
Result<Json> db_get_record_content(DbState& s, const std::string& record_ref) {
  if (record_ref.rfind(kRecordPrefix, 0) != 0)
    return fail(AppError::db("record read refused: not a record:// ref (this face never reads arbitrary paths)"));
  return with_db(s, [&](Sqlite& db) -> Result<Json> {
    auto st = db.prepare("SELECT content FROM file_chunks WHERE file_path = ?1 ORDER BY chunk_index ASC");
    if (!st) return fail(st.error());
    st->bind(1, record_ref);
    auto rows = step_rows<std::string>(*st, [](const Stmt& r) { return r.text(0); });
    if (!rows) return fail(rows.error());
    return Json(*rows);
  });
}

// Takes the bare id and adds the prefix itself, unlike db_get_record_content, which wants the full
// ref. Returns the number of chunks deleted, 0 for an unknown id.
Result<int64_t> db_clear_record(DbState& s, const std::string& record_id) {
  return with_db(s, [&](Sqlite& db) -> Result<int64_t> {
    auto st = db.prepare("DELETE FROM file_chunks WHERE file_path = ?1");
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, kRecordPrefix + record_id).run(); !r) return fail(r.error());
    return static_cast<int64_t>(db.changes());
  });
}

}  // namespace korvane
