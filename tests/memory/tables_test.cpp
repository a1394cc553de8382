/*
 * Exercises the commands for hard facts, playbook entries, corrections, assistant threads with
 * their turns, and file chunks, comparing the JSON they return and the rows they leave. The vector
 * searches share a method: stored vectors are built with a known cosine to axis 0, the query is
 * axis 0 itself, and the tests check score limit, order of ties, embed_version and vectors of
 * another length. Several tests close the connection at the end to show which checks come before
 * the database is needed, so nothing that uses the store can follow that step.
 */
#include <gtest/gtest.h>

#include "memory_fixture.h"

using namespace korvane;
using namespace korvane::test;

namespace {

constexpr size_t kDim = 8;
std::vector<float> axis(size_t i) { return towards(kDim, i, i, 0.0f); }
// A vector with the given cosine to axis 0.
std::vector<float> at(float cosine, size_t other) {
  // The vector has length 1, since the squares add up to cosine² + (1 - cosine²); at(0.6f, 1) is
  // 0.6 on axis 0 and 0.8 on axis 1. other must not be 0, or the second assignment overwrites the
  // cosine.
  std::vector<float> v(kDim, 0.0f);
  v[0] = cosine;
  v[other] = std::sqrt(1 - cosine * cosine);
  return v;
}
// The query vector in the form the commands take it: a JSON array of bytes.
Json q0() { return bytes_json(blob_of(axis(0))); }

TEST_F(MemoryTest, HardFacts) {
  ok("db_set_hard_fact", Json{{"key", "opening"}, {"value", "9-5"}});
  // A source given as an empty string is kept as it is, while null, as in the next call, falls
  // back to "user_command".
  ok("db_set_hard_fact", Json{{"key", "Zeta"}, {"value", ""}, {"source", ""}});
  ok("db_set_hard_fact", Json{{"key", "a"}, {"value", "x"}, {"source", nullptr}});
  // The command has no part in setting this column here; the check below shows that overwriting
  // the fact's value does not clear it.
  exec("UPDATE hard_facts SET subject_customer_id = 'c1' WHERE key = 'opening'");
  // Moves the clock, so updated_ms shows the time of the second write and not of the first.
  now += 5;
  ok("db_set_hard_fact", Json{{"key", "opening"}, {"value", "8-4"}, {"source", "card"}});
  Json list = ok("db_list_hard_facts");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["key"], "Zeta");  // byte order: upper case first
  EXPECT_EQ(list[0]["source"], "");
  EXPECT_EQ(list[1]["source"], "user_command");
  EXPECT_EQ(json_dump(list[2]), json_dump(Json{{"key", "opening"},
                                               {"value", "8-4"},
                                               {"source", "card"},
                                               {"updated_ms", now},
                                               {"subject_customer_id", "c1"}}));
  // Deleting an unknown key is not an error.
  EXPECT_TRUE(ok("db_delete_hard_fact", Json{{"key", "missing"}}).is_null());
  ok("db_delete_hard_fact", Json{{"key", "a"}});
  EXPECT_EQ(ok("db_list_hard_facts").size(), 2u);
  state->conn.reset();
  for (const char* c : {"db_set_hard_fact", "db_list_hard_facts", "db_delete_hard_fact"})
    EXPECT_EQ(err(c, Json{{"key", "k"}, {"value", "v"}}), "db: db not initialized") << c;
}

TEST_F(MemoryTest, PlaybookSaveListSearch) {
  EXPECT_EQ(err("db_save_playbook_entry", Json{{"theme", "  \n"}, {"answer", "a"}, {"ts", 1}}),
            "db: playbook: empty theme or answer refused");
  // U+3000 is the ideographic space, so blank is meant in the Unicode sense and not just ASCII.
  EXPECT_EQ(err("db_save_playbook_entry", Json{{"theme", "t"}, {"answer", "\u3000"}, {"ts", 1}}),
            "db: playbook: empty theme or answer refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM playbook"), 0);
  Json e = ok("db_save_playbook_entry", Json{{"theme", " hours?\n"}, {"answer", "\t9 to 5 "}, {"ts", 7}});
  EXPECT_EQ(json_dump(e), R"({"id":1,"theme":"hours?","answer":"9 to 5","source":"operator","created_ms":7})");
  // This entry and the next share ts 9, so the list has to break the tie by the higher id: 3, 2,
  // 1.
  ok("db_save_playbook_entry", Json{{"theme", "b"}, {"answer", "b"}, {"ts", 9}});
  ok("db_save_playbook_entry", Json{{"theme", "c"}, {"answer", "c"}, {"ts", 9}});
  EXPECT_EQ(ok("db_list_playbook", Json{{"limit", 10}}).size(), 3u);
  Json list = ok("db_list_playbook", Json{{"limit", 10}});
  EXPECT_EQ(list[0]["id"], 3);
  EXPECT_EQ(list[2]["id"], 1);
  // A negative limit gives an empty list; passed straight to SQLite it would mean no limit.
  EXPECT_EQ(ok("db_list_playbook", Json{{"limit", -1}}), Json::array());
  // Not found until embedded; then equal scores put the newer first.
  Json search{{"queryEmbedding", q0()}, {"topK", 5}, {"minScore", 0.5}};
  EXPECT_EQ(ok("db_search_playbook", search), Json::array());
  // Vectors are written by SQL because saving an entry leaves it without one. The default version
  // is the one the search accepts.
  auto embed = [&](int id, const std::vector<float>& v, const char* version = "nomic1.5-raw2") {
    auto st = state->conn->prepare("UPDATE playbook SET embedding = ?1, embed_version = ?2 WHERE id = ?3");
    Blob b = blob_of(v);
    st->bind_blob(1, b.data(), b.size()).bind(2, version).bind(3, id);
    ASSERT_TRUE(st->run());
  };
  embed(1, at(0.6f, 1));
  embed(2, at(0.6f, 2));
  // Four dimensions against the query's eight: the lengths do not match, so this entry cannot be
  // compared and falls below the 0.5 limit.
  embed(3, towards(4, 0, 0, 0));
  Json hits = ok("db_search_playbook", search);
  // Entries 1 and 2 both score 0.6; entry 2 comes first because it was created at 9 and entry 1 at
  // 7.
  EXPECT_EQ(json_dump(hits[0]), R"({"id":2,"theme":"b","answer":"b","source":"operator","created_ms":9})");
  EXPECT_EQ(hits.size(), 2u);
  // A search stamps the entries it returns, and entry 3, which was left out, stays unstamped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM playbook WHERE last_used_ms = " + std::to_string(now)), 2);
  search["minScore"] = -1;
  EXPECT_EQ(ok("db_search_playbook", search).size(), 3u);  // the other length scores -1
  search["topK"] = 0;
  EXPECT_EQ(ok("db_search_playbook", search), Json::array());
  // With 0.9 this would be the best hit, but the outdated version excludes it, so entry 1 alone is
  // found below.
  embed(2, at(0.9f, 2), "old");
  search["topK"] = 5;
  search["minScore"] = 0.5;
  EXPECT_EQ(ok("db_search_playbook", search).size(), 1u);
  EXPECT_TRUE(ok("db_delete_playbook_entry", Json{{"id", 99}}).is_null());
  ok("db_delete_playbook_entry", Json{{"id", 1}});
  // Entry 1 is gone, entry 2 has the old version and entry 3 the wrong length, so nothing is left
  // to find.
  EXPECT_EQ(ok("db_search_playbook", search), Json::array());
  state->conn.reset();
  // Here the connection is checked even for an empty query, unlike the searches over turns and
  // file chunks.
  EXPECT_EQ(err("db_search_playbook", Json{{"queryEmbedding", Json::array()}, {"topK", 1}, {"minScore", 0}}),
            "db: db not initialized");
}

Json correction(const std::string& lane, const std::string& draft, const std::string& fin, int64_t ts) {
  return Json{{"correction",
               Json{{"lane", lane}, {"capability", "web-send"}, {"draft_text", draft}, {"final_text", fin}, {"ts", ts}}}};
}

TEST_F(MemoryTest, CorrectionsRecordPruneSearch) {
  // Pairs that teach nothing: the command answers false, without an error, and stores no row. Both
  // texts are trimmed before they are compared.
  struct Case {
    const char* name;
    const char* draft;
    const char* fin;
  } nothing[] = {{"equal after trim", " same ", "same\n"}, {"blank draft", "  ", "x"}, {"blank final", "x", "\t"}};
  for (const auto& c : nothing) EXPECT_EQ(ok("db_record_correction", correction("send", c.draft, c.fin, 1)), false) << c.name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrections"), 0);
  // An unknown lane is refused by the table's own constraint, and that error reaches the caller.
  EXPECT_NE(err("db_record_correction", correction("mail", "a", "b", 1)).find("CHECK constraint failed"),
            std::string::npos);
  EXPECT_EQ(ok("db_record_correction", correction("send", " draft ", " final ", 5)), true);
  Json row = ok("db_list_corrections", Json{{"limit", 100}})[0];
  EXPECT_EQ(json_dump(row), R"({"id":1,"lane":"send","capability":"web-send","card_id":null,)"
                            R"("conversation_id":null,"draft_text":"draft","final_text":"final","created_ms":5})");
  // The 501st drops the oldest (ties: the lower id); an older one goes at once.
  exec("DELETE FROM corrections");
  // Equal times make the id decide: of these 500 rows f0 has the lowest, so it is the one dropped
  // when "newest" arrives.
  for (int i = 0; i < 500; ++i) ok("db_record_correction", correction("fill", "d", "f" + std::to_string(i), 100));
  ok("db_record_correction", correction("fill", "d", "newest", 200));
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrections"), 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrections WHERE final_text = 'f0'"), 0);
  // The answer is true although the row, being older than the other 500, is pruned in the same
  // call; true means recorded, not kept.
  EXPECT_EQ(ok("db_record_correction", correction("fill", "d", "ancient", 1)), true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrections WHERE final_text = 'ancient'"), 0);
  // Lane filter in the search.
  exec("DELETE FROM corrections");
  ok("db_record_correction", correction("send", "a", "b", 1));
  ok("db_record_correction", correction("fill", "a", "c", 2));
  Blob b = blob_of(axis(0));
  // There is no WHERE, so both rows get the query's own vector and tie on score, which leaves the
  // creation time to order them.
  auto st = state->conn->prepare("UPDATE corrections SET embedding = ?1, embed_version = 'nomic1.5-raw2'");
  st->bind_blob(1, b.data(), b.size());
  ASSERT_TRUE(st->run());
  Json args{{"queryEmbedding", q0()}, {"topK", 5}, {"minScore", 0.5}};
  EXPECT_EQ(ok("db_search_corrections", args).size(), 2u);
  EXPECT_EQ(ok("db_search_corrections", args)[0]["lane"], "fill");  // equal scores: newer first
  args["lane"] = "send";
  EXPECT_EQ(ok("db_search_corrections", args).size(), 1u);
  // An empty lane is still a filter and matches nothing; leaving lane out is what searches both
  // lanes.
  args["lane"] = "";
  EXPECT_EQ(ok("db_search_corrections", args), Json::array());
  EXPECT_EQ(ok("db_list_corrections", Json{{"limit", 0}}), Json::array());
}

TEST_F(MemoryTest, ThreadsAndTurns) {
  // Builds a full request for one turn; the text is derived from the id, so a returned turn can be
  // recognised.
  auto turn = [](const std::string& thread, const std::string& title, const std::string& id, int64_t ts) {
    return Json{{"threadId", thread}, {"title", title}, {"id", id}, {"role", "user"}, {"text", "t-" + id},
                {"route", "local"}, {"refused", false}, {"error", false}, {"held", false}, {"register", false},
                {"ts", ts}};
  };
  ok("db_append_assistant_turn", turn("th1", "First", "u1", 100));
  // The thread exists by now, so the title "Other" sent with this turn is ignored.
  Json t2 = turn("th1", "Other", "u2", 200);
  t2["framesJson"] = "[]";
  t2["refused"] = true;
  ok("db_append_assistant_turn", t2);
  ok("db_append_assistant_turn", turn("th1", "Other", "u1", 50));  // known turn: unchanged, thread bumped
  Json threads = ok("db_list_assistant_threads");
  // last_ms follows the latest append and not the highest time: the repeated u1 at 50 lowers it
  // from 200.
  EXPECT_EQ(json_dump(threads), R"([{"id":"th1","title":"First","created_ms":100,"last_ms":50}])");
  Json turns = ok("db_list_assistant_turns", Json{{"threadId", "th1"}});
  // Still two turns, ordered by ts: the repeated u1 neither added a row nor changed its stored
  // time of 100.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(json_dump(turns[0]), R"({"id":"u1","thread_id":"th1","role":"user","text":"t-u1","route":"local",)"
                                 R"("frames_json":null,"refused":false,"error":false,"held":false,"register":false,"ts":100})");
  EXPECT_EQ(turns[1]["refused"], true);
  EXPECT_EQ(turns[1]["frames_json"], "[]");
  // Here a negative limit is an error, while the playbook list answers it with an empty array.
  EXPECT_NE(err("db_list_assistant_turns", Json{{"threadId", "th1"}, {"limit", -1}}), "");
  // U+00A0 is the no-break space, so this title is blank after trimming.
  EXPECT_EQ(err("db_rename_assistant_thread", Json{{"threadId", "th1"}, {"title", " \u00a0 "}}),
            "db: rename refused: empty thread title");
  ok("db_rename_assistant_thread", Json{{"threadId", "th1"}, {"title", "  Renamed "}});
  EXPECT_EQ(ok("db_list_assistant_threads")[0]["title"], "Renamed");
  // 50 equals th1's last_ms, which forces the tie that the next check is about.
  ok("db_append_assistant_turn", turn("th2", "B", "v1", 50));
  EXPECT_EQ(ok("db_list_assistant_threads")[0]["id"], "th1");  // equal last_ms: id ascending
  // Deleting a thread takes its turns along, and th2 is left alone.
  ok("db_delete_assistant_thread", Json{{"threadId", "th1"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_turns WHERE thread_id = 'th1'"), 0);
  EXPECT_EQ(ok("db_list_assistant_threads").size(), 1u);
}

TEST_F(MemoryTest, TurnVectorsAndSearch) {
  // Turns up to ten minutes old (600000 ms) are left out of the search, and one millisecond more
  // lets a turn in. The recent and the flagged turns carry the query's own vector, so they would
  // head the results if their filter failed.
  struct Turn {
    const char* id;
    int64_t age;
    const char* flag;
    std::vector<float> v;
  } turns[] = {
      {"recent-edge", 600000, nullptr, axis(0)},  {"just-old", 600001, nullptr, at(0.5f, 1)},
      {"held", 900000, "held", axis(0)},          {"register", 900000, "register", axis(0)},
      {"refused", 900000, "refused", axis(0)},    {"error", 900000, "error", axis(0)},
      {"tie-a", 900000, nullptr, at(0.8f, 2)},   {"tie-b", 900000, nullptr, at(0.8f, 3)},
  };
  for (const auto& t : turns) {
    // The flag doubles as a column name: a flagged turn gets that column set to 1, and the others
    // keep the column's default.
    exec(std::string("INSERT INTO assistant_turns (id, thread_id, role, text, route, ts") + (t.flag ? ", " : "") +
         (t.flag ? t.flag : "") + ") VALUES ('" + t.id + "', 'th', 'user', 'x', 'local', " +
         std::to_string(now - t.age) + (t.flag ? ", 1" : "") + ")");
    ok("db_save_turn_vector", Json{{"turnId", t.id}, {"embedding", bytes_json(blob_of(t.v))}});
  }
  // Saving a vector for an unknown turn is silently ignored.
  EXPECT_TRUE(ok("db_save_turn_vector", Json{{"turnId", "nobody"}, {"embedding", q0()}}).is_null());
  Json hits = ok("db_search_assistant_turns", Json{{"queryEmbedding", q0()}, {"topK", 10}});
  // The two ties score 0.8 and come in id order, ahead of just-old with 0.5.
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"tie-a", "tie-b", "just-old"}));
  // The expected score is computed with the same function from the same floats, because 0.5 need
  // not survive the rounding exactly.
  EXPECT_EQ(json_dump(hits[2]), R"({"id":"just-old","thread_id":"th","role":"user","text":"x","ts":)" +
                                    std::to_string(now - 600001) + R"(,"score":)" +
                                    json_dump(json_f32(memory_cosine(blob_of(axis(0)), blob_of(at(0.5f, 1))))) + "}");
  EXPECT_EQ(ok("db_search_assistant_turns", Json{{"queryEmbedding", q0()}, {"topK", 0}}), Json::array());
  exec("UPDATE assistant_turns SET embed_version = 'x' WHERE id = 'tie-a'");
  EXPECT_EQ(ids(ok("db_search_assistant_turns", Json{{"queryEmbedding", q0()}})),
            (std::vector<std::string>{"tie-b", "just-old"}));
  state->conn.reset();
  // An empty vector is dropped and an empty query answered before the connection is needed; the
  // last check shows that a real query does need it.
  EXPECT_TRUE(ok("db_save_turn_vector", Json{{"turnId", "x"}, {"embedding", Json::array()}}).is_null());
  EXPECT_EQ(ok("db_search_assistant_turns", Json{{"queryEmbedding", Json::array()}}), Json::array());
  EXPECT_EQ(err("db_search_assistant_turns", Json{{"queryEmbedding", q0()}}), "db: db not initialized");
}

TEST_F(MemoryTest, FileChunkSearch) {
  auto chunk = [&](const std::string& id, const std::vector<float>& v, const char* version) {
    auto st = state->conn->prepare(
        "INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, embedding, scraped_ms, "
        "embed_version) VALUES (?1, 'record://r', 'r (record)', 0, 'text', ?2, 1, ?3)");
    Blob b = blob_of(v);
    st->bind(1, id).bind_blob(2, b.data(), b.size()).bind(3, version);
    ASSERT_TRUE(st->run());
  };
  chunk("same", axis(0), "nomic1.5-raw2");
  chunk("tie1", at(0.4f, 1), "nomic1.5-raw2");
  chunk("tie2", at(0.4f, 2), "nomic1.5-raw2");
  chunk("short", towards(4, 0, 0, 0), "nomic1.5-raw2");
  chunk("stale", axis(0), "nomic1.5-raw1");
  // No minScore is given: the default lets 0.4 through but not the vector of the wrong length.
  Json hits = ok("db_search_file_chunks", Json{{"queryEmbedding", q0()}});
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"same", "tie1", "tie2"}));
  // The raw string needs the delimiter x, because the text itself contains a closing bracket
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(json_dump(hits[0]), R"x({"id":"same","file_path":"record://r","file_name":"r (record)","chunk_index":0,)x"
                                R"x("content":"text","score":1.0})x");
  // The limit of -1 admits "short" as the fourth hit, since a length mismatch scores -1. "stale"
  // stays out at any limit because of its version.
  EXPECT_EQ(ok("db_search_file_chunks", Json{{"queryEmbedding", q0()}, {"minScore", -1}}).size(), 4u);
  EXPECT_EQ(ok("db_search_file_chunks", Json{{"queryEmbedding", q0()}, {"topK", 0}}), Json::array());
  // Query elements must be whole numbers from 0 to 255, so one above, one below and a fraction are
  // refused.
  for (Json bad : {Json::array({256}), Json::array({-1}), Json::array({1.5})})
    EXPECT_NE(err("db_search_file_chunks", Json{{"queryEmbedding", bad}}), "") << bad;
  state->conn.reset();
  EXPECT_EQ(ok("db_search_file_chunks", Json{{"queryEmbedding", Json::array()}}), Json::array());
  // topK 0 does not skip the connection check; the empty query above does.
  EXPECT_EQ(err("db_search_file_chunks", Json{{"queryEmbedding", q0()}, {"topK", 0}}), "db: db not initialized");
}

}  // namespace
