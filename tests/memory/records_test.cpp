/*
 * Checks how record text is cut into chunks and how those chunks are stored, replaced, listed,
 * read, cleared and searched. The first tests call the sizing, windowing and hash functions
 * directly, without a store. The others write records through put() or the store function and read
 * them back through the commands or SQL. The last test runs a writer thread against searches to
 * show that a record is replaced as a whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "memory/file_chunks.h"
#include "memory/records.h"
#include "memory_fixture.h"

using namespace korvane;
using namespace korvane::test;

namespace {

std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Records, ChunkSizeByCjkShare) {
  const std::string han = "\xe4\xb8\xad";  // U+4E2D
  // More CJK text means smaller chunks, from 1000 characters down to 460. The overlap is 15
  // percent of the size, rounded down: 647 gives 97 and 750 gives 112. Blanks, including the wide
  // U+3000, are left out of the share, so one han and one Latin letter still count as half.
  struct Case {
    const char* name;
    std::string text;
    size_t size, overlap;
  } cases[] = {
      {"no CJK", "plain latin text", 1000, 150},
      {"blank only", " \t\n", 1000, 150},
      {"all CJK", repeat(han, 30), 460, 69},
      {"half", repeat(han + "a", 20), 647, 97},
      {"a third", repeat(han + "ab", 20), 750, 112},
      {"a quarter", repeat(han + "abc", 20), 814, 122},
      {"one in ten", han + "123456789", 962, 144},
      {"seven in a hundred", repeat(han, 7) + repeat("x", 93), 998, 149},
      {"one in a hundred", han + repeat("x", 99), 1000, 150},
      {"blanks do not count", repeat(han + "a \u3000", 20), 647, 97},
      {"hangul and kana", "\xea\xb0\x80\xe3\x81\x82", 460, 69},
  };
  for (const auto& c : cases) {
    auto [size, overlap] = chunk_size_for_text(c.text);
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(overlap, c.overlap) << c.name;
  }
}

TEST(Records, Windows) {
  const std::string han = "\xe4\xb8\xad";
  auto w = chunk_text_windows(repeat("a", 1000), 1000, 150);
  EXPECT_EQ(w, std::vector<std::string>{repeat("a", 1000)});
  // Windows start every size - overlap = 850 characters, so the second one holds the last 151 of
  // 1001. A text of exactly 1000 fits in the first and needs no second.
  w = chunk_text_windows(repeat("b", 1001), 1000, 150);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], repeat("b", 151));
  // The step is 460 - 69 = 391, which puts the starts at 0, 391, 782, 1173 and 1564. Sizes count
  // characters, not bytes: each of these takes three bytes in UTF-8.
  w = chunk_text_windows(repeat(han, 2000), 460, 69);
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[4], repeat(han, 436));  // starts at 1564
  EXPECT_EQ(w[0], repeat(han, 460));
  EXPECT_EQ(chunk_text_windows("a\n  b", 1000, 150), std::vector<std::string>{"a\n  b"});
  // A window of blanks only is dropped.
  w = chunk_text_windows("x" + repeat(" ", 30) + "y", 10, 0);
  // The 32 characters make four windows of 10. The middle two are blank and dropped, while the
  // first and last lose their outer blanks.
  EXPECT_EQ(w, (std::vector<std::string>{"x", "y"}));
}

TEST(Records, Fnv1a32) {
  EXPECT_EQ(fnv1a32("record://abc"), 0xf7217e58u);
  // With no bytes to mix in, the result is the start value of FNV-1a.
  EXPECT_EQ(fnv1a32(""), 2166136261u);
}

class RecordsStore : public MemoryTest {
 protected:
  Result<int64_t> put(const std::string& id, const std::vector<std::string>& texts, int64_t at = 1) {
    std::vector<RecordChunk> cs;
    // The text "no-vector" is a marker: that chunk is stored without an embedding, and all others
    // get the same small vector.
    for (auto& t : texts) cs.push_back({t, t == "no-vector" ? std::nullopt : std::optional<Blob>(blob_of({1, 2}))});
    return db_append_record_store(*state, "record://" + id, id + " (record)", cs, at);
  }
};

TEST_F(RecordsStore, ReplaceCarriesCustomerAndListsReadsClears) {
  ASSERT_TRUE(put("abc", {"one", "two", "no-vector"}));
  // A chunk id is made of the hash of the record's reference in hex and the chunk's index, so the
  // third chunk of "abc" ends in -2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_chunks WHERE id = 'rec-f7217e58-2' AND embedding IS NULL AND "
                  "embed_version IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_chunks WHERE id = 'rec-f7217e58-0' AND embed_version = 'nomic1.5-raw2' "
                  "AND mtime_ms = 1 AND scraped_ms = 1"),
            1);
  // The customer is set on chunk 1 alone, and the replacement has just a chunk 0. That the new row
  // still has it shows that the customer is carried over for the record, not index by index.
  exec("UPDATE file_chunks SET customer_id = 'cu1' WHERE chunk_index = 1");
  ASSERT_TRUE(put("abc", {"only"}, 5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_chunks WHERE file_path = 'record://abc' AND customer_id = 'cu1'"), 1);
  ASSERT_TRUE(put("zz", {"z"}, 5));
  // A row with another scheme in its path must not be listed as a record, even with the latest
  // scraped_ms.
  exec("INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, scraped_ms) VALUES ('v1r-1', "
       "'import://v1/1', 'old', 0, 'x', 9)");
  EXPECT_EQ(json_dump(ok("db_list_record_entries")),
            R"x([{"record_ref":"record://abc","title":"abc (record)","chunk_count":1,"filed_ms":5},)x"
            R"x({"record_ref":"record://zz","title":"zz (record)","chunk_count":1,"filed_ms":5}])x");
  EXPECT_EQ(ok("db_list_record_entries", Json{{"limit", 0}}), Json::array());
  EXPECT_EQ(ok("db_get_record_content", Json{{"recordRef", "record://abc"}}), Json::array({"only"}));
  // The bare scheme passes the prefix check but names no stored record, so the answer is empty,
  // not an error.
  EXPECT_EQ(ok("db_get_record_content", Json{{"recordRef", "record://"}}), Json::array());
  for (const char* bad : {"Record://abc", "record:/abc", "/etc/passwd", "import://v1/1", "record:"})
    EXPECT_EQ(err("db_get_record_content", Json{{"recordRef", bad}}),
              "db: record read refused: not a record:// ref (this face never reads arbitrary paths)")
        << bad;
  // Replies with the number of chunks removed, so clearing a second time gives 0.
  EXPECT_EQ(ok("db_clear_record", Json{{"recordId", "abc"}}), 1);
  EXPECT_EQ(ok("db_clear_record", Json{{"recordId", "abc"}}), 0);
  EXPECT_EQ(ok("db_get_record_content", Json{{"recordRef", "record://abc"}}), Json::array());
}

// Two record ids whose references share the 32-bit hash: each write-back
// succeeds, keeps its own chunks and leaves the other's alone, both ways round.
TEST_F(RecordsStore, CollidingChunkIdsNeverTouchAnotherRecord) {
  // Remembers the first id seen for each hash until one comes up again. With evenly spread 32-bit
  // hashes that takes roughly 80,000 ids, far fewer than the four billion possible values.
  std::unordered_map<uint32_t, std::string> seen;
  std::string a, b;
  for (uint64_t i = 0; a.empty(); ++i) {
    std::string id = "card-" + std::to_string(i);
    // emplace does not overwrite, so on a repeat "it" points at the earlier id with the same hash.
    auto [it, fresh] = seen.emplace(fnv1a32("record://" + id), id);
    if (!fresh) {
      a = it->second;
      b = id;
    }
  }
  ASSERT_TRUE(put(a, {"a0", "a1"}));
  ASSERT_TRUE(put(b, {"b0", "b1", "b2"}));
  // Each record is written again while the other is stored, once with fewer chunks than before, so
  // both the inserts and the removals run into the shared ids.
  ASSERT_TRUE(put(a, {"a0 again"}));
  ASSERT_TRUE(put(b, {"b0 again", "b1 again"}));
  EXPECT_EQ(ok("db_get_record_content", Json{{"recordRef", "record://" + a}}), Json::array({"a0 again"}));
  EXPECT_EQ(ok("db_get_record_content", Json{{"recordRef", "record://" + b}}), Json::array({"b0 again", "b1 again"}));
  EXPECT_EQ(ok("db_clear_record", Json{{"recordId", a}}), 1);
  EXPECT_EQ(ok("db_get_record_content", Json{{"recordRef", "record://" + b}}).size(), 2u);
}

TEST_F(RecordsStore, EmptyContentRefusedBeforeTheServer) {
  EXPECT_EQ(err("db_append_record", Json{{"recordId", "x"}, {"content", " \n\t "}}),
            "db: record write-back refused: empty record content");
}

// Write-backs replace records' chunks (reusing their rowids) while searches
// run: every search sees each record whole, from one write-back, and every
// hit carries its own chunk's score.
TEST_F(RecordsStore, SearchSeesAllOrNoneOfAWriteBack) {
  const size_t dim = 256, per_record = 4;
  auto vec = [&](int gen, size_t i) {
    std::vector<float> v(dim, 0.0f);
    v[i] = 1.0f;
    // The weight on the neighbouring axis runs from 0.1 to 0.7 with the generation, so a chunk's
    // score differs between successive write-backs of a record.
    v[(i + 1) % dim] = 0.1f * static_cast<float>(gen % 7 + 1);
    return blob_of(v);
  };
  auto write = [&](const std::string& id, int gen) {
    std::vector<RecordChunk> cs;
    for (size_t i = 0; i < per_record; ++i)
      cs.push_back({id + " " + std::to_string(gen) + " " + std::to_string(i), vec(gen, i)});
    return db_append_record_store(*state, "record://" + id, id, cs, gen);
  };
  std::vector<float> qv(dim, 0.05f);
  // The weights 0.5, 0.4, 0.3 and 0.2 give each chunk of a record its own score, so a mix-up
  // between chunks shows as well.
  for (size_t i = 0; i < per_record; ++i) qv[i] = 0.5f - 0.1f * static_cast<float>(i);
  const Blob q = blob_of(qv);
  // Other records pointing away from the query: scanned by every search, never kept.
  std::vector<float> away(dim);
  // The exact opposite of the query has a cosine of -1, below the minimum of 0 used in the search.
  for (size_t d = 0; d < dim; ++d) away[d] = -qv[d];
  std::vector<RecordChunk> filler(2000, RecordChunk{"filler", blob_of(away)});
  ASSERT_TRUE(db_append_record_store(*state, "record://filler", "filler", filler, 0));
  // Both records must be complete before the thread starts, because the first search already
  // expects to find them.
  ASSERT_TRUE(write("a", 0));
  ASSERT_TRUE(write("b", 0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int gen = 1; gen <= 1000; ++gen) (void)write(gen % 2 ? "a" : "b", gen);
    done = true;
  });
  // Faults are collected here and checked after the join. An ASSERT inside the loop would return
  // with the thread still joinable, and its destructor would end the whole program.
  std::string fault;
  int searches = 0;
  while (fault.empty() && (!done || searches == 0)) {
    ++searches;
    // The limit of 100 is well above the eight chunks of "a" and "b", so a missing chunk cannot be
    // blamed on the limit.
    auto hits = db_search_file_chunks(*state, q, 100, 0.0f);
    if (!hits) {
      fault = hits.error().message;
      break;
    }
    std::map<std::string, std::map<int, size_t>> gens;  // record -> generation -> chunks seen
    for (const auto& h : *hits) {
      std::istringstream in(h["content"].get<std::string>());
      std::string id;
      int gen = -1;
      size_t i = 0;
      in >> id >> gen >> i;
      gens[id][gen]++;
      // Content and score have to come from the same row: the score is worked out again from the
      // generation and index in the text and must match exactly.
      float want = memory_cosine(q, vec(gen, i));
      if (h["score"].get<float>() != want) fault = "hit '" + h["content"].get<std::string>() + "' has another row's score";
    }
    for (const char* id : {"a", "b"}) {
      // Looking up a record without hits creates an empty entry, so one that vanished during a
      // write-back is reported as a fault too.
      const auto& g = gens[id];
      if (g.size() != 1 || g.begin()->second != per_record)
        fault = std::string("record ") + id + " seen part-way through a write-back";
    }
  }
  writer.join();
  EXPECT_EQ(fault, "") << "after " << searches << " searches";
}

}  // namespace
