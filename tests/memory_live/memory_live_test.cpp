// Against the real llama-server with the tiny embedding model: a record
// written back with one embedding per chunk and found by the chunk search,
// and the re-embedding sweep over every table (rows updated, supersession
// both ways, a row edited during the sweep left alone).
#include <gtest/gtest.h>

#include <filesystem>

#include "memory/cosine.h"
#include "memory/reembed_sweep.h"
#include "memory/records.h"
#include "memory/tool_vectors.h"
#include "memory/memory_fixture.h"
#include "models/embedding_kitchen.h"
#include "support/invoke.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::test;

namespace {

// Runs chunk search, the re-embedding sweep and the tool vector cache with vectors from a running
// llama-server. The fixture puts the tiny model into a temporary data home, which must be in the
// environment before an embedding is first asked for. Tests then issue commands and read the
// outcome back with SQL or from the replies. No vector is written down as an expected value: the
// checks rest on lengths, versions, counts and identical texts scoring alike.
fs::path test_model(const char* name) { return fs::path(KORVANE_BUILD_DIR) / "test-models" / name; }

class MemoryLive : public MemoryTest {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(KORVANE_BUILD_DIR) / "binaries" / "llama-server") ||
        !fs::exists(test_model("tiny-embed.gguf"))) {
      GTEST_FAIL() << "llama-server or the tiny models are missing: run scripts/setup";
    }
    MemoryTest::SetUp();
    // The final 1 replaces a value already set, so the models folder created below lies under this
    // test's home and not the user's.
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    fs::path models = home.path() / "Korvane AI" / "models";
    fs::create_directories(models);
    // The tiny model takes the file name of the real embedding model, so a lookup by that name
    // finds it.
    fs::copy_file(test_model("tiny-embed.gguf"), models / kEmbedModelFile, fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    // The server goes first, while home and the model file in it still exist; members are
    // destroyed only after TearDown.
    stop_embedding_server();
    MemoryTest::TearDown();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller carries on with an empty blob.
  Blob embed(const std::string& text) {
    auto port = embedding_sidecar_ensure();
    EXPECT_TRUE(port);
    auto b = embedding_sidecar_embed(text, "document", port ? *port : 0);
    EXPECT_TRUE(b);
    return b ? *b : Blob{};
  }
  TempDataHome home;
};

TEST_F(MemoryLive, RecordIsEmbeddedPerChunkAndFound) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "The shop repairs bicycles and sells spare parts for road bikes. ";
  Json n = ok("db_append_record", Json{{"recordId", "card-1"}, {"content", text}, {"fileName", "Repairs"}});
  // The windows start at 0, 850 and 1700. The second ends at 1850, short of the end of the text,
  // so a third is needed.
  EXPECT_EQ(n, 3);  // 1949 characters in windows of 1000 stepping 850
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_chunks WHERE file_path = 'record://card-1' AND embed_version = "
                  "'nomic1.5-raw2' AND length(embedding) > 0 AND length(embedding) % 4 = 0"),
            3);
  Json chunks = ok("db_get_record_content", Json{{"recordRef", "record://card-1"}});
  Blob q = embed(chunks[0].get<std::string>());
  // The query is the vector of the first chunk's own text, so a threshold as high as 0.99 still
  // finds it. The repeated sentence may bring other chunks over it too, hence at least one hit
  // below.
  Json hits = ok("db_search_file_chunks", Json{{"queryEmbedding", bytes_json(q)}, {"minScore", 0.99}});
  ASSERT_GE(hits.size(), 1u);
  EXPECT_EQ(hits[0]["file_path"], "record://card-1");
  EXPECT_EQ(hits[0]["file_name"], "Repairs");
}

TEST_F(MemoryLive, SweepEmbedsEveryTableAndSettlesSupersession) {
  // Two identical facts: once the older stale one has its embedding, the
  // newer current one of equal tier supersedes it (the backward direction).
  Blob same = embed("Opening hours are nine to five");
  exec("INSERT INTO long_term_facts (id, content, kind, source, created_ms) VALUES ('old', 'Opening hours are nine to "
       "five', 'fact', 'chat', 10)");
  {
    // This row starts with a vector of the current version, so the sweep has no reason to embed
    // it. Supersession must come from the old row gaining its vector.
    auto st = state->conn->prepare(
        "INSERT INTO long_term_facts (id, content, kind, source, created_ms, embedding, embed_version) VALUES "
        "('new', 'Opening hours are nine to five', 'fact', 'chat', 20, ?1, 'nomic1.5-raw2')");
    st->bind_blob(1, same.data(), same.size());
    ASSERT_TRUE(st->run());
  }
  // A fact on another subject, which must get a vector without superseding anything or being
  // superseded.
  exec("INSERT INTO long_term_facts (id, content, kind, source, created_ms) VALUES ('lonely', 'Parking is behind the "
       "shop', 'fact', 'chat', 30)");
  exec("INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, scraped_ms) VALUES ('c', "
       "'import://v1/1', 'old', 0, 'a chunk of text', 1)");
  exec("INSERT INTO corrections (lane, capability, draft_text, final_text, created_ms) VALUES ('send', 'x', 'hi', "
       "'hello', 1)");
  exec("INSERT INTO playbook (theme, answer, created_ms) VALUES ('walk-ins', 'yes', 1)");
  exec("INSERT INTO assistant_turns (id, thread_id, role, text, route, ts) VALUES ('t', 'th', 'user', 'what are the "
       "opening hours today?', 'local', 1)");
  Json r = ok("db_reembed_stale");
  // The six are the facts 'old' and 'lonely' plus one row in each of the other four tables; 'new'
  // is not counted.
  EXPECT_EQ(json_dump(r), R"({"swept":true,"updated":6})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'old' AND superseded_by = 'new'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE superseded_ms IS NOT NULL"), 1);
  for (const char* t : {"long_term_facts", "file_chunks", "corrections", "playbook", "assistant_turns"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE embedding IS NULL"), 0) << t;
  // A second sweep finds nothing left to do, so neither the new vectors nor the supersession leave
  // a row stale.
  EXPECT_EQ(json_dump(ok("db_reembed_stale")), R"({"swept":true,"updated":0})");
}

TEST_F(MemoryLive, SweepLeavesARowEditedMeanwhile) {
  exec("INSERT INTO playbook (theme, answer, created_ms) VALUES ('first theme', 'a', 1)");
  SweepEmbedder e = server_embedder();
  // Copied before the member is replaced; the lambda would otherwise end up calling itself.
  auto real_embed = e.embed;
  e.embed = [&](const std::string& text, uint16_t port) {
    exec("UPDATE playbook SET theme = 'changed theme'");  // the operator edits while the server works
    return real_embed(text, port);
  };
  // The embedding succeeds, but it belongs to the theme read before the edit, so it must not be
  // stored and the row is not counted.
  EXPECT_EQ(json_dump(db_reembed_stale_with(*state, e).value()), R"({"swept":true,"updated":0})");
  // The row stays without a vector, which keeps it stale for a later sweep.
  EXPECT_EQ(count("SELECT COUNT(*) FROM playbook WHERE embedding IS NULL"), 1);
}

TEST_F(MemoryLive, EmbedTextKeepsSavedDocumentVectors) {
  tool_vectors_reset_for_tests(home.path());
  // A vector is kept only when both conditions hold: the task is "document" and saving was asked
  // for. The second and third cases each break one of them.
  struct Case {
    const char* text;
    const char* task;
    bool save;
    bool kept;
  } cases[] = {
      {"send an invoice", "document", true, true},
      {"book a table", "query", true, false},
      {"print a label", "document", false, false},
  };
  for (const auto& c : cases) {
    auto blob = embed_text(c.text, std::string(c.task), c.save);
    ASSERT_TRUE(blob) << c.text;
    auto bytes = tool_vectors_lookup_bytes({c.text});
    // One text gives a 4-byte length followed by its blob; a text not kept gives just the 4 bytes.
    EXPECT_EQ(bytes.size(), c.kept ? 4 + blob->size() : 4u) << c.text;
  }
  EXPECT_EQ(tool_vectors_flush().value(), 1);
  tool_vectors_reset_for_tests(std::nullopt);
}

// Through korvane-invoke, as the page would call it: a saved document vector
// comes back from the lookup as a binary body (length, then the blob), a text
// not in the cache as a zero length, and the flush writes the file.
TEST_F(MemoryLive, ToolVectorsLookupRepliesRawBytesThroughInvoke) {
  auto r = invoke_batch(home.path(), {R"(embed_text {"text":"send an invoice","task":"document","save":true})",
                                      R"(tool_vectors_lookup {"texts":["send an invoice","never embedded"]})",
                                      R"(tool_vectors_lookup {"texts":[]})", R"(tool_vectors_lookup {"texts":"x"})",
                                      "tool_vectors_flush {}"});
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  // Drops the leading "ok " so that the JSON array is left.
  auto vec = json_parse(lines[0].substr(3));
  ASSERT_TRUE(vec && vec->is_array()) << lines[0];
  // Counts bytes, not floats: the reply lists the blob one byte per number.
  size_t n = vec->size();
  ASSERT_GT(n, 0u);
  std::string hex;
  // Writes the lowest byte first, so 258 becomes 02010000.
  auto put_u32 = [&](uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 255, (v >> 8) & 255, (v >> 16) & 255, v >> 24);
    hex += b;
  };
  put_u32(static_cast<uint32_t>(n));
  for (const auto& x : *vec) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", x.get<unsigned>());
    hex += b;
  }
  put_u32(0);
  // The 8 extra bytes are the two 4-byte lengths, one for each text asked for.
  EXPECT_EQ(lines[1], "ok <" + std::to_string(n + 8) + " bytes> " + hex);
  EXPECT_EQ(lines[2], "ok <0 bytes>");
  // A wrong argument type fails this command alone; the flush after it still runs.
  EXPECT_EQ(lines[3],
            "err invalid args `texts` for command `tool_vectors_lookup`: invalid type: string \"x\", expected a "
            "sequence");
  EXPECT_EQ(lines[4], "ok 1");
  EXPECT_TRUE(fs::exists(home.path() / "Korvane AI" / "data" / "tool-vectors.bin"));
}

}  // namespace
