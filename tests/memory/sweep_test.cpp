/*
 * Runs db_reembed_stale_with against a real store but with a fake embedder, and checks which rows
 * get vectors, in what order, and which facts then supersede others. The fixture's embedder
 * records each text it is given, can refuse, and can call on_embed in the middle of a sweep, so a
 * test can change or inspect the store between reading a row and writing its vector. Facts are
 * inserted by raw_fact without vectors unless marked current, which is what makes them stale. The
 * last tests cover the write-ahead log and repeated imports.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "memory/reembed_sweep.h"
#include "memory_fixture.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// Texts map to vectors by their first letter, so equal first letters are near-duplicates.
Blob vector_for(const std::string& text) {
  // The letter's code modulo 8 picks the main axis and the next axis gets 0.1. For 'a' (97) that
  // is axes 1 and 2, for 'b' axes 2 and 3, so their cosine is about 0.1 and they do not count as
  // duplicates. Letters eight apart, such as 'a' and 'i', share a vector.
  std::vector<float> v(8, 0.0f);
  v[static_cast<unsigned char>(text[0]) % 8] = 1.0f;
  v[(static_cast<unsigned char>(text[0]) + 1) % 8] = 0.1f;
  return blob_of(v);
}

class SweepTest : public MemoryTest {
 protected:
  // The callbacks capture the fixture, so the result must not outlive the test. The first one
  // counts its calls and can report the server as down; the second ignores its number argument.
  SweepEmbedder embedder() {
    return {[this]() -> Result<uint16_t> {
              ++ensures;
              if (server_down) return fail(AppError::db("no server"));
              return uint16_t{1};
            },
            [this](const std::string& text, uint16_t) -> Result<Blob> {
              // Recorded before the refusal check, so embedded also lists texts whose embedding
              // failed.
              embedded.push_back(text);
              // Runs while the sweep waits for this vector; a change made here lands after the row
              // was read and before its vector is stored.
              if (on_embed) on_embed(text);
              if (text.rfind("fail", 0) == 0) return fail(AppError::db("refused"));
              return vector_for(text);
            }};
  }
  // An error fails the test and yields an empty Json, so the caller's own checks fail as well
  // instead of reading a missing result.
  Json sweep() {
    auto r = db_reembed_stale_with(*state, embedder());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  void raw_fact(const std::string& id, const std::string& content, int64_t created, int64_t tier,
                const std::string& kind = "fact", bool current = false) {
    auto st = state->conn->prepare(
        "INSERT INTO long_term_facts (id, content, kind, source, created_ms, tier, embedding, embed_version) VALUES "
        "(?1, ?2, ?3, 's', ?4, ?5, ?6, ?7)");
    // Declared outside the branch so that the bytes are still alive when the statement runs.
    Blob b = vector_for(content);
    st->bind_all(id, content, kind, created, tier);
    if (current)
      st->bind_blob(6, b.data(), b.size()).bind(7, kEmbedVersion);
    else
      st->bind(6, nullptr).bind(7, nullptr);
    ASSERT_TRUE(st->run());
  }
  int ensures = 0;
  bool server_down = false;
  std::vector<std::string> embedded;
  std::function<void(const std::string&)> on_embed;
};

TEST_F(SweepTest, NothingStaleLeavesTheServerAlone) {
  EXPECT_EQ(json_dump(sweep()), R"({"swept":true,"updated":0})");
  // The server is asked for only once there is something to embed.
  EXPECT_EQ(ensures, 0);
}

TEST_F(SweepTest, ServerDownWritesNothing) {
  raw_fact("a", "alpha", 1, 1);
  server_down = true;
  testing::internal::CaptureStderr();
  // An unavailable server is reported as swept false and a line on stderr, not as an error of the
  // command.
  EXPECT_EQ(json_dump(sweep()), R"({"swept":false,"updated":0})");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[korvane-harness] re-embed sweep skipped (kitchen unavailable): db: no server\n"),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE embedding IS NOT NULL"), 0);
}

TEST_F(SweepTest, EveryTableInOrderWithGuards) {
  raw_fact("f1", "fact one", 1, 1);
  raw_fact("sup", "superseded", 1, 1);
  exec("UPDATE long_term_facts SET superseded_ms = 5 WHERE id = 'sup'");
  raw_fact("blank", " \t ", 1, 1);
  raw_fact("failing", "fail me", 1, 1);
  // This chunk has a vector already; its outdated embed_version alone makes it stale.
  exec("INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, scraped_ms, embed_version, "
       "embedding) VALUES ('c1', 'record://r', 'r', 0, 'chunk', 1, 'old', x'00')");
  exec("INSERT INTO corrections (lane, capability, draft_text, final_text, created_ms) VALUES ('send', 'x', 'draft', "
       "'final', 1)");
  exec("INSERT INTO playbook (theme, answer, created_ms) VALUES ('theme', 'answer', 1)");
  auto turn = [&](const std::string& id, const std::string& text, const char* flag = nullptr) {
    exec("INSERT INTO assistant_turns (id, thread_id, role, text, route, ts" + std::string(flag ? ", " : "") +
         (flag ? flag : "") + ") VALUES ('" + id + "', 't', 'user', '" + text + "', 'local', 1" + (flag ? ", 1" : "") +
         ")");
  };
  // Turns are measured after trimming and need 20 characters: this one has exactly 20, the next
  // 19. The held turn has the same text as this one, so its flag is what excludes it, and the 20
  // tabs trim to nothing.
  turn("t20", "  twenty characters!!!  ");
  turn("t19", " nineteen characters ");
  turn("held", "twenty characters!!!", "held");
  turn("tabs", std::string(20, '\t'));
  // A row edited while its embedding is being made is left alone.
  raw_fact("edited", "edit me", 1, 1);
  on_embed = [&](const std::string& text) {
    if (text == "edit me") exec("UPDATE long_term_facts SET content = 'edited meanwhile' WHERE id = 'edited'");
  };
  // Seven texts are embedded but five rows count: "fail me" was refused and "edit me" changed
  // before its vector could be stored. A refusal does not stop the sweep.
  EXPECT_EQ(json_dump(sweep()), R"({"swept":true,"updated":5})");
  // The order is facts, file chunks, corrections by their draft, playbook entries by their theme,
  // then turns in trimmed form. The superseded and the blank fact are not sent at all.
  EXPECT_EQ(embedded, (std::vector<std::string>{"fact one", "fail me", "edit me", "chunk", "draft", "theme",
                                                "twenty characters!!!"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE embed_version = 'nomic1.5-raw2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_turns WHERE embedding IS NOT NULL"), 1);
  // The next run embeds the edited text.
  on_embed = nullptr;
  embedded.clear();
  EXPECT_EQ(json_dump(sweep()), R"({"swept":true,"updated":1})");
  // The refused fact is still stale, so it is tried again in this sweep.
  EXPECT_EQ(embedded, (std::vector<std::string>{"fail me", "edited meanwhile"}));
}

TEST_F(SweepTest, SupersessionBothWays) {
  // The newer fact supersedes the older one if its tier is at least as high. With created times 20
  // and 10, tier 1 replaces tier 1 but not tier 3; with equal times nothing happens. The rule must
  // hold whether the fact just embedded is the newer or the older one.
  struct Case {
    const char* name;
    int64_t stale_created, stale_tier, other_created, other_tier;
    const char* superseded_by;  // "stale" supersedes "other", or the other way, or none
  } cases[] = {
      {"embedded fact supersedes an older one", 20, 1, 10, 1, "other by stale"},
      {"older tier 3 is protected from tier 1", 20, 1, 10, 3, "none"},
      {"newer equal tier supersedes the embedded fact", 10, 1, 20, 1, "stale by other"},
      {"newer higher tier supersedes it", 10, 1, 20, 2, "stale by other"},
      {"newer lower tier does not", 10, 2, 20, 1, "none"},
      {"equal times: neither", 10, 1, 10, 1, "none"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM long_term_facts WHERE 1");
    raw_fact("stale", "same text", c.stale_created, c.stale_tier);
    // Both texts begin with 's' and so get the same vector. This row is already current, so the
    // sweep embeds just "stale" and the count is 1.
    raw_fact("other", "same words", c.other_created, c.other_tier, "fact", true);
    EXPECT_EQ(sweep()["updated"], 1) << c.name;
    std::string got = "none";
    if (count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'other' AND superseded_by = 'stale'") == 1)
      got = "other by stale";
    if (count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'stale' AND superseded_by = 'other'") == 1)
      got = "stale by other";
    EXPECT_EQ(got, c.superseded_by) << c.name;
  }
}

// On a store file with a write-ahead log, the store connection takes no
// checkpoint inside the sweep's writes (its automatic checkpoint is off while
// the sweep runs, and back afterwards), yet the log is copied back between
// the writes, so it does not grow with the number of rows swept.
TEST_F(SweepTest, LogIsCheckpointedBetweenWritesOffTheStoreConnection) {
  char folder[] = "/tmp/korvane-sweep-test-XXXXXX";
  // mkdtemp replaces the X's in place, which is why folder is a writable array and not a pointer
  // to a literal.
  ASSERT_TRUE(mkdtemp(folder));
  std::string file = std::string(folder) + "/store.db";
  open(file);
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  const int kRows = 4000;  // each write is a commit of at least one page
  // One transaction for the setup rows saves 4000 separate commits.
  exec("BEGIN");
  for (int i = 0; i < kRows; ++i) raw_fact("f" + std::to_string(i), std::string(1, static_cast<char>('a' + i % 26)) +
                                                                       " fact " + std::to_string(i), i, 1);
  exec("COMMIT");
  // Empties the log file, so the size measured later comes from the sweep and not from the setup.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::vector<int64_t> auto_pages;
  // Reads the setting once per embedding, that is, between the sweep's writes; 0 means automatic
  // checkpoints are off.
  on_embed = [&](const std::string&) { auto_pages.push_back(count("PRAGMA wal_autocheckpoint")); };
  EXPECT_EQ(sweep()["updated"], kRows);
  ASSERT_EQ(auto_pages.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(std::count(auto_pages.begin(), auto_pages.end(), 0), kRows) << "the store connection checkpointed itself";
  // 1000 pages is SQLite's default, so the sweep has put the setting back.
  EXPECT_EQ(count("PRAGMA wal_autocheckpoint"), 1000);
  // Must be read while the store is open: closing the last connection normally checkpoints the log
  // and deletes it. A log that is reset is reused from its start without shrinking, so the size
  // shows how far it grew.
  auto log_bytes = std::filesystem::file_size(file + "-wal");
  // A log frame is a 4096-byte page plus a 24-byte header, so the bound is 4200 frames, or
  // 17,304,000 bytes.
  EXPECT_LT(log_bytes, 4200u * (4096 + 24)) << "the log was not checkpointed during the sweep";
  // Closes the store before its folder is removed.
  state.reset();
  std::filesystem::remove_all(folder);
}

// Notes brought in twice from another assistant, with a sweep after each
// import: the second import replaces both rows without vectors, so the
// sweep's supersession must not see their old vectors; one note stays current.
TEST_F(SweepTest, ReimportedNotesDoNotSupersedeEachOther) {
  auto import_notes = [&](int64_t ts) {
    const std::vector<std::pair<std::string, std::string>> notes{{"n1", "apples are sold by the kilo"},
                                                                 {"n2", "apples come from the hills"}};
    for (const auto& [id, text] : notes) {
      // ts goes up between the notes, so n2 is one millisecond newer than n1: 10 and 11 in the
      // first round, 20 and 21 in the second. Both texts begin with 'a' and count as duplicates,
      // so n2 has to win.
      Json fact{{"id", id}, {"content", text}, {"kind", "fact"}, {"topic_tags", "hermes/MEMORY.md"},
                {"source", "imported"}, {"ts", ts++}};
      ok("db_save_long_term_fact", Json{{"fact", fact}});
    }
  };
  for (int64_t round : {10, 20}) {
    import_notes(round);
    // Superseded facts are skipped by a sweep, so 2 in the second round also shows that the import
    // made n1 current again.
    EXPECT_EQ(sweep()["updated"], 2) << round;
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE superseded_ms IS NULL"), 1) << round;
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'n1' AND superseded_by = 'n2'"), 1) << round;
  }
}

}  // namespace
