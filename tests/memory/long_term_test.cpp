/*
 * Drives the commands that save, list, search and delete long-term facts against a fresh SQLite
 * store, and checks both the replies and the rows they leave behind. Facts go in through the
 * fixture, and columns such as the tier, the supersession marks and the last-use stamp are then
 * read back with plain SQL. The later tests turn to the copy of the vectors that search works
 * from, and compare its hits with a reference search after direct SQL writes, rollbacks, replaced
 * rows and a reopened file. Saving can itself mark an earlier similar row as superseded, so tests
 * that need several current rows pick vectors far enough apart or insert the rows directly.
 */
#include <gtest/gtest.h>

#include <random>

#include "memory/long_term.h"
#include "memory/vector_index.h"
#include "memory_fixture.h"

using namespace korvane;
using namespace korvane::test;

namespace {

constexpr size_t kDim = 8;
// Adding a weight of 0 to the entry that already holds 1 leaves a plain unit vector, so two
// different axes have a cosine of 0.
std::vector<float> axis(size_t i) { return towards(kDim, i, i, 0.0f); }

TEST_F(MemoryTest, SaveRefusesUnknownKindBeforeWriting) {
  // Wrong case, a plural, an empty string and a trailing blank are all refused, so the kind is
  // matched exactly, with no trimming or case folding.
  for (const char* kind : {"Fact", "facts", "", "episode "}) {
    EXPECT_EQ(err("db_save_long_term_fact", Json{{"fact", fact("a", axis(0), 1, "chat", kind)}}),
              "db: long-term fact write refused: kind must be 'fact' or 'episode'")
        << kind;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts"), 0);
  // A fact with nothing but an id must fail too; its wording is left open and the test asks just
  // for a non-empty message.
  EXPECT_NE(err("db_save_long_term_fact", Json{{"fact", Json{{"id", "x"}}}}), "");
}

TEST_F(MemoryTest, SaveStoresTierVersionAndKeepsOutcomeAndCustomer) {
  // The source decides the tier and is compared with case: 'user_saved' gives 3 and
  // 'card_approved' gives 2, while 'Card_Approved' falls to 1.
  save(fact("a", axis(0), 10, "user_saved"));
  save(fact("b", std::nullopt, 11, "Card_Approved"));
  save(fact("c", std::vector<float>{}, 12, "card_approved"));
  EXPECT_EQ(count("SELECT tier FROM long_term_facts WHERE id = 'a'"), 3);
  EXPECT_EQ(count("SELECT tier FROM long_term_facts WHERE id = 'b'"), 1);
  EXPECT_EQ(count("SELECT tier FROM long_term_facts WHERE id = 'c'"), 2);
  // A missing embedding and an empty one are stored differently. Without one, both the blob and
  // its version are NULL; an empty list becomes a blob of length 0 that still carries the current
  // version.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'b' AND embedding IS NULL AND embed_version IS "
                  "NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'c' AND length(embedding) = 0 AND "
                  "embed_version = 'nomic1.5-raw2'"),
            1);
  // These columns are set by SQL because the JSON built by fact() has no fields for them. The
  // values give the next save something to keep (outcome, customer) and something to clear (last
  // use and both supersession marks).
  exec("UPDATE long_term_facts SET outcome = 'edited', subject_customer_id = 'cu1', last_used_ms = 5, "
       "superseded_ms = 9, superseded_by = 'z' WHERE id = 'a'");
  save(fact("a", axis(0), 20, "chat"));
  // The tier is worked out again from the new source, so a row that was tier 3 as 'user_saved'
  // drops to 1 when saved again as 'chat'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'a' AND outcome = 'edited' AND "
                  "subject_customer_id = 'cu1' AND last_used_ms IS NULL AND superseded_ms IS NULL AND "
                  "superseded_by IS NULL AND tier = 1 AND importance = 5"),
            1);
}

TEST_F(MemoryTest, SupersessionRules) {
  auto near = towards(kDim, 0, 1, 0.3f);  // cosine with axis 0 ≈ 0.958
  auto far = towards(kDim, 0, 1, 1.0f);   // ≈ 0.707
  // Each case saves "o" and then "n" and asks whether "n" marked "o". Taken together, the older
  // entry must have a smaller created_ms, the same kind, a vector of the same length that is close
  // enough, and a tier no higher than the new one. Episodes also need equal, non-missing tags.
  struct Case {
    const char* name;
    Json older;
    Json newer;
    bool superseded;
  } cases[] = {
      {"similar older fact", fact("o", axis(0), 10), fact("n", near, 20), true},
      {"dissimilar older fact", fact("o", axis(0), 10), fact("n", far, 20), false},
      {"same created_ms", fact("o", axis(0), 20), fact("n", near, 20), false},
      {"newer entry", fact("o", axis(0), 30), fact("n", near, 20), false},
      {"tier 1 does not supersede tier 2", fact("o", axis(0), 10, "card_approved"), fact("n", near, 20), false},
      {"tier 3 supersedes tier 2", fact("o", axis(0), 10, "card_approved"), fact("n", near, 20, "user_saved"), true},
      {"tier 3 supersedes tier 3", fact("o", axis(0), 10, "user_saved"), fact("n", near, 20, "user_saved"), true},
      {"fact never supersedes episode", fact("o", axis(0), 10, "chat", "episode", "t"), fact("n", near, 20), false},
      {"episodes with equal tags", fact("o", axis(0), 10, "episode", "episode", "t"),
       fact("n", near, 20, "episode", "episode", "t"), true},
      {"episodes, tags differ by a blank", fact("o", axis(0), 10, "episode", "episode", "t"),
       fact("n", near, 20, "episode", "episode", "t "), false},
      {"older episode without tags", fact("o", axis(0), 10, "episode", "episode"),
       fact("n", near, 20, "episode", "episode", "t"), false},
      {"new episode without tags", fact("o", axis(0), 10, "episode", "episode", "t"),
       fact("n", near, 20, "episode", "episode"), false},
      {"older entry without embedding", fact("o", std::nullopt, 10), fact("n", near, 20), false},
      {"new entry without embedding", fact("o", axis(0), 10), fact("n", std::nullopt, 20), false},
      {"other length", fact("o", towards(4, 0, 0, 0), 10), fact("n", near, 20), false},
  };
  for (const auto& c : cases) {
    // The cases reuse the ids "o" and "n", so the table must be empty each time. Without a WHERE
    // clause SQLite may clear the whole table in one step, and its update hook is then not called
    // for the rows; WHERE 1 makes it delete row by row.
    exec("DELETE FROM long_term_facts WHERE 1");
    save(c.older);
    save(c.newer);
    // The mark holds the fixture's clock value, not the new fact's created_ms of 20, along with
    // the id of the entry that took over.
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'o' AND superseded_by = 'n' AND superseded_ms = " +
                    std::to_string(now)),
              c.superseded ? 1 : 0)
        << c.name;
  }
}

// A cosine of exactly the float nearest 0.8 supersedes; the next float below does not.
TEST_F(MemoryTest, SupersessionThresholdIsInclusive) {
  // cos((1,0), (1,y)) falls as y grows: walk y float by float across 0.8.
  std::optional<float> at, below;
  // The cosine is 1/sqrt(1+y*y), which is 0.8 at y = 0.75 because sqrt(1.5625) = 1.25. It falls by
  // about 0.38 per unit of y, so neighbouring y values can round to the same cosine; "at" is
  // overwritten until it holds the last y that gives 0.8f, and "below" takes the first one after
  // it.
  for (float y = 0.7499f; y < 0.7501f && !below; y = std::nextafter(y, 1.0f)) {
    float c = memory_cosine(blob_of({1, 0}), blob_of({1, y}));
    if (c == 0.8f) at = y;
    if (c < 0.8f && at) below = y;
  }
  // Both values are dereferenced in the loop that follows, so the test must stop here if the walk
  // missed either.
  ASSERT_TRUE(at && below);
  // Identical saves on either side of the threshold: "at" must supersede (1 row) and "below" must
  // not (0 rows).
  for (auto [y, want] : {std::pair{*at, 1}, std::pair{*below, 0}}) {
    exec("DELETE FROM long_term_facts WHERE 1");
    save(fact("o", std::vector<float>{1, 0}, 10));
    save(fact("n", std::vector<float>{1, y}, 20));
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE superseded_by = 'n'"), want) << y;
  }
}

TEST_F(MemoryTest, ListNewestFirstWithoutSuperseded) {
  // Without embeddings no save can supersede another, so all 205 rows stay current. Their
  // created_ms runs from 1000 to 1204.
  for (int i = 0; i < 205; ++i) save(fact("f" + std::to_string(i), std::nullopt, 1000 + i));
  exec("UPDATE long_term_facts SET superseded_ms = 1 WHERE id = 'f204'");
  Json all = ok("db_list_long_term_facts");
  // Hiding f204 leaves 204 current rows, and the default limit cuts those to 200, starting with
  // f203 (created_ms 1203).
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0]["id"], "f203");
  // Comparing the whole text also catches surplus fields: a reply that carried the embedding, for
  // instance, would fail here.
  EXPECT_EQ(json_dump(all[0]), json_dump(Json{{"id", "f203"},
                                              {"content", "c-f203"},
                                              {"kind", "fact"},
                                              {"topic_tags", nullptr},
                                              {"source", "chat"},
                                              {"created_ms", 1203},
                                              {"last_used_ms", nullptr},
                                              {"importance", 5},
                                              {"tier", 1},
                                              {"subject_customer_id", nullptr}}));
  // A negative limit means no limit, so all 204 current rows come back.
  EXPECT_EQ(ok("db_list_long_term_facts", Json{{"limit", -1}}).size(), 204u);
  EXPECT_EQ(ok("db_list_long_term_facts", Json{{"limit", 2}}).size(), 2u);
  // Deleting an id that does not exist is a success with a null reply, not an error.
  EXPECT_TRUE(ok("db_delete_long_term_fact", Json{{"id", "nobody"}}).is_null());
  ok("db_delete_long_term_fact", Json{{"id", "f203"}});
  EXPECT_EQ(ok("db_list_long_term_facts", Json{{"limit", 1}})[0]["id"], "f202");
}

// Takes extra by value so the query can be added to it, encoded as an array of byte values. It
// goes through ok(), so a refused search fails the test; refusals have to be tested with err()
// instead.
Json search(MemoryTest& t, const std::vector<float>& q, Json extra = Json::object()) {
  extra["queryEmbedding"] = bytes_json(blob_of(q));
  return t.ok("db_search_long_term_facts", extra);
}

TEST_F(MemoryTest, SearchRefusalsAndEarlyReplies) {
  // An empty query gets its empty reply before the kind is looked at, so even the unknown kind
  // 'facts' is not reported here. The next check shows the same kind refused once there is a
  // query.
  EXPECT_EQ(ok("db_search_long_term_facts", Json{{"queryEmbedding", Json::array()}, {"kind", "facts"}}), Json::array());
  EXPECT_EQ(err("db_search_long_term_facts", Json{{"queryEmbedding", bytes_json(blob_of(axis(0)))}, {"kind", "facts"}}),
            "db: long-term search refused: unknown kind filter 'facts' (recognized: fact, episode)");
  // 256 does not fit in a byte, so the array cannot be read as a blob.
  EXPECT_NE(err("db_search_long_term_facts", Json{{"queryEmbedding", Json::array({256})}}), "");
  save(fact("a", axis(0), 1));
  // With topK 0 nothing is returned even though "a" matches perfectly, and nothing may be stamped
  // as used either.
  EXPECT_EQ(search(*this, axis(0), Json{{"topK", 0}}), Json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE last_used_ms IS NOT NULL"), 0);
  // With the connection gone, a real query fails but an empty one still gets its empty list, so
  // that reply must come before the store is needed.
  state->conn.reset();
  EXPECT_EQ(err("db_search_long_term_facts", Json{{"queryEmbedding", bytes_json(blob_of(axis(0)))}}),
            "db: db not initialized");
  EXPECT_EQ(ok("db_search_long_term_facts", Json{{"queryEmbedding", Json::array()}}), Json::array());
}

TEST_F(MemoryTest, SearchRanksWithBonusAndStampsOnlyHits) {
  // Scores against axis 0 are set by the weight on axis 1..3.
  auto at = [](float cosine, size_t other) {
    // Builds a unit vector with the wanted cosine to axis 0 and puts the rest of its length on
    // another axis. As each fact uses its own axis, two of them have the product of their cosines
    // between them, such as 0.70 * 0.72 = 0.504, too little for one to supersede the other.
    std::vector<float> v(kDim, 0.0f);
    v[0] = cosine;
    v[other] = std::sqrt(1 - cosine * cosine);
    return v;
  };
  save(fact("user70", at(0.70f, 1), 1, "user_saved"));
  save(fact("plain72", at(0.72f, 2), 2));
  save(fact("user29", at(0.29f, 3), 3, "user_saved"));
  save(fact("old", at(0.5f, 4), 4));
  save(fact("new", at(0.5f, 5), 5));
  Json hits = search(*this, axis(0), Json{{"topK", 10}});
  // user70 passes plain72 despite the lower cosine, so a tier 3 fact gets a bonus in the ranking.
  // The bonus does not help it past the minimum score: user29 stays out with 0.29 against 0.3.
  // "new" and "old" tie at 0.5, and the later created_ms goes first.
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"user70", "plain72", "new", "old"}));
  // The reported score is the bare cosine, without the ranking bonus.
  EXPECT_EQ(json_dump(hits[0]["score"]), json_dump(json_f32(memory_cosine(blob_of(axis(0)), blob_of(at(0.70f, 1))))));
  EXPECT_EQ(json_dump(hits[0]).find("tier"), std::string::npos);
  // The four hits are stamped with the fixture's clock; user29 was scanned but not returned, so it
  // keeps NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE last_used_ms = " + std::to_string(now)), 4);
  // Default topK 3 and minScore 0.3.
  exec("UPDATE long_term_facts SET last_used_ms = NULL");
  EXPECT_EQ(search(*this, axis(0)).size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE last_used_ms IS NOT NULL"), 3);
  // "old" scores above the minimum but comes fourth, so the default topK drops it and it must stay
  // unstamped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'old' AND last_used_ms IS NULL"), 1);
}

TEST_F(MemoryTest, SearchSkipsNearDuplicates) {
  auto q = axis(0);
  auto a = towards(kDim, 0, 1, 0.1f);
  // Both have the same cosine to q, 1/sqrt(1.01) or about 0.995, so "a" comes first through its
  // later time.
  auto b95 = towards(kDim, 0, 2, 0.1f);  // cosine to a ≈ 0.99
  // Its cosine to q is 1/sqrt(1.81), about 0.74, so it ranks behind both of the others.
  auto c = towards(kDim, 0, 3, 0.9f);    // far from both
  // Of two near-identical rows the lower-ranked one is skipped, also when one is a fact and the
  // other an episode. Just two episodes with different tags are both kept; two episodes without
  // tags count as duplicates.
  struct Case {
    const char* name;
    std::vector<Json> rows;
    std::vector<std::string> want;
  } cases[] = {
      {"two near-identical facts", {fact("a", a, 2), fact("b", b95, 1), fact("c", c, 0)}, {"a", "c"}},
      {"near-identical episodes, other tags",
       {fact("a", a, 2, "x", "episode", "t1"), fact("b", b95, 1, "x", "episode", "t2")},
       {"a", "b"}},
      {"near-identical episodes, same tags",
       {fact("a", a, 2, "x", "episode", "t1"), fact("b", b95, 1, "x", "episode", "t1"), fact("c", c, 0)},
       {"a", "c"}},
      {"near-identical episodes, no tags",
       {fact("a", a, 2, "x", "episode"), fact("b", b95, 1, "x", "episode"), fact("c", c, 0)},
       {"a", "c"}},
      {"fact and episode", {fact("a", a, 2), fact("b", b95, 1, "x", "episode", "t"), fact("c", c, 0)}, {"a", "c"}},
  };
  for (const auto& cs : cases) {
    exec("DELETE FROM long_term_facts WHERE 1");
    // Inserted directly: saving would supersede.
    for (const auto& r : cs.rows) {
      auto st = state->conn->prepare(
          "INSERT INTO long_term_facts (id, content, embedding, kind, topic_tags, source, created_ms, "
          "embed_version) VALUES (?1, 'c', ?2, ?3, ?4, 'x', ?5, 'nomic1.5-raw2')");
      // fact() delivers the embedding as a JSON array of byte values, so it is turned back into a
      // blob before it is bound.
      Blob bl;
      for (auto& x : r["embedding"]) bl.push_back(x.get<uint8_t>());
      st->bind(1, r["id"].get<std::string>()).bind_blob(2, bl.data(), bl.size()).bind(3, r["kind"].get<std::string>());
      // Missing tags must be bound as NULL, not as an empty string, for the case without tags to
      // test what it says.
      st->bind(4, r.contains("topic_tags") ? std::optional<std::string>(r["topic_tags"].get<std::string>())
                                           : std::nullopt);
      st->bind(5, r["ts"].get<int64_t>());
      ASSERT_TRUE(st->run());
    }
    // With topK 2, "c" can appear only if "b" was skipped: the ranking is a, b, c, and a skipped
    // row must not use up a place.
    EXPECT_EQ(ids(search(*this, q, Json{{"topK", 2}, {"minScore", 0}})), cs.want) << cs.name;
  }
}

TEST_F(MemoryTest, SearchNeverReturnsStaleOrSuperseded) {
  save(fact("ok", axis(0), 1));
  save(fact("none", std::nullopt, 2));
  // The strings bring their own SQL quotes, so the last one is a real NULL. The middle one differs
  // from the current version by a trailing blank, which must be enough to shut the row out.
  for (const char* v : {"'other'", "'nomic1.5-raw2 '", "NULL"}) {
    exec("INSERT OR REPLACE INTO long_term_facts (id, content, embedding, kind, source, created_ms, embed_version) "
         "SELECT 'stale', 'c', embedding, 'fact', 'x', 3, " + std::string(v) + " FROM long_term_facts WHERE id = 'ok'");
    // This row has the right version and is ruled out by superseded_ms alone.
    exec("INSERT OR REPLACE INTO long_term_facts (id, content, embedding, kind, source, created_ms, embed_version, "
         "superseded_ms) SELECT 'gone', 'c', embedding, 'fact', 'x', 3, embed_version, 5 FROM long_term_facts WHERE "
         "id = 'ok'");
    // No cosine is below -1, so a minimum of -2 lets every score through. Both planted rows carry
    // the vector of "ok", which means their version or mark is the one thing that can keep them
    // out.
    EXPECT_EQ(ids(search(*this, axis(0), Json{{"topK", 10}, {"minScore", -2}})), std::vector<std::string>{"ok"}) << v;
  }
}

// The mirror follows writes made by any code on the connection, a reopened
// store, and gives exactly the reference path's hits, scores and order.
TEST_F(MemoryTest, FastSearchEqualsReferencePath) {
  // A fixed seed gives the same vectors on every run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  const size_t dim = 24;
  auto rand_vec = [&] {
    std::vector<float> v(dim);
    for (auto& x : v) x = n(rng);
    return v;
  };
  const char* sources[] = {"chat", "card_approved", "user_saved"};
  for (int i = 0; i < 400; ++i) {
    auto v = rand_vec();
    // Eight of the 400 vectors get half the length, so both searches must cope with rows that
    // cannot be compared with the query.
    if (i % 50 == 0) v.resize(dim / 2);
    // The times repeat after 97 rows, which produces equal created_ms values, and the sources
    // cycle through the three tiers. Every fourth row is an episode with one of three tags.
    auto f = fact("f" + std::to_string(i), v, 1000 + i % 97, sources[i % 3], i % 4 ? "fact" : "episode",
                  i % 4 ? std::nullopt : std::optional<std::string>("t" + std::to_string(i % 3)));
    save(f);
  }
  auto compare = [&](const char* when) {
    // The kind filter changes with qi % 3 and the minimum with qi % 2, so the 30 queries run each
    // of the six combinations five times.
    for (int qi = 0; qi < 30; ++qi) {
      Blob q = blob_of(rand_vec());
      std::optional<std::string> kind;
      if (qi % 3 == 1) kind = "fact";
      if (qi % 3 == 2) kind = "episode";
      float min = qi % 2 ? 0.0f : 0.2f;
      auto plain = db_search_long_term_facts_plain(*state, q, 5, min, kind);
      auto fast = db_search_long_term_facts(*state, q, 5, min, kind);
      ASSERT_TRUE(plain && fast);
      // Equal text means equal hits, order, scores and fields, without any tolerance for rounding.
      EXPECT_EQ(json_dump(*fast), json_dump(*plain)) << when << " query " << qi;
    }
  };
  compare("after saves");
  // These statements bypass the save command, so the copy must learn of the change from the
  // connection itself.
  exec("DELETE FROM long_term_facts WHERE id IN ('f3', 'f7', 'f100')");
  // A row whose version no longer matches has to leave the results although its vector is
  // unchanged.
  exec("UPDATE long_term_facts SET outcome = 'accepted', embed_version = 'old' WHERE id = 'f9'");
  save(fact("f11", rand_vec(), 5000, "user_saved"));
  compare("after other writers");
  exec("BEGIN");
  // The delete is undone, so f12 must be found again afterwards, just as the reference search
  // finds it.
  exec("DELETE FROM long_term_facts WHERE id = 'f12'");
  exec("ROLLBACK");
  compare("after a rollback");
}

TEST_F(MemoryTest, SearchSameAfterReopeningTheStore) {
  std::string path = ::testing::TempDir() + "/memory-reopen.db";
  // The file may be left over from an earlier run, and its rows would mix with the new ones.
  std::remove(path.c_str());
  open(path);
  std::mt19937 rng(9);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (int i = 0; i < 60; ++i) {
    std::vector<float> v(16);
    for (auto& x : v) x = n(rng);
    save(fact("f" + std::to_string(i), v, i));
  }
  std::vector<float> q(16, 0.5f);
  Json before = search(*this, q, Json{{"topK", 5}, {"minScore", -1}});
  // Another connection changes the file; then the store is reopened.
  {
    std::string e;
    auto other = Sqlite::open(path, &e);
    // Removes the best hit through a second connection, which closes at the end of this block. The
    // store's own connection did not make this change, yet the next search must notice it.
    ASSERT_TRUE(other->exec("DELETE FROM long_term_facts WHERE id = '" + before[0]["id"].get<std::string>() + "'"));
  }
  Json after_other = search(*this, q, Json{{"topK", 5}, {"minScore", -1}});
  EXPECT_EQ(after_other[0], before[1]);
  open(path);
  EXPECT_EQ(json_dump(search(*this, q, Json{{"topK", 5}, {"minScore", -1}})), json_dump(after_other));
}

// A save under an id replaces the row (a new rowid, the old row deleted
// without a notice); the copy must drop the old vector even when the new row
// has none, or the stale copy makes a lower tier supersede the operator's fact.
TEST_F(MemoryTest, ReplacedRowLeavesTheCopyEvenWithoutAVector) {
  std::vector<float> v{1, 0};
  save(fact("A", v, 1, "imported"));  // its supersession check reads A into the copy
  save(fact("A", std::nullopt, 2, "user_saved"));
  // B has the vector A used to have. If the copy still held A's first row, this lower-tier save
  // would match it and mark the tier 3 fact as superseded.
  save(fact("B", v, 3, "chat"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'A' AND superseded_ms IS NULL AND tier = 3"), 1);
  EXPECT_EQ(ids(search(*this, v, Json{{"topK", 1}})), std::vector<std::string>{"B"});
  EXPECT_EQ(ids(ok("db_list_long_term_facts")), (std::vector<std::string>{"B", "A"}));
  // A replace that keeps a vector moves the copy to the new row: one hit, not two.
  save(fact("B", v, 4, "user_saved"));
  EXPECT_EQ(ids(search(*this, v, Json{{"topK", 5}})), std::vector<std::string>{"B"});
  EXPECT_EQ(json_dump(search(*this, v, Json{{"topK", 5}})),
            json_dump(db_search_long_term_facts_plain(*state, blob_of(v), 5, std::nullopt, std::nullopt).value()));
}

// A rollback rebuilds a table's copy only when that table was written in the
// rolled-back transaction after its copy read rows; either way the copy then
// equals the table.
TEST_F(MemoryTest, RollbackRebuildsOnlyWhatItUndid) {
  std::vector<float> v{1, 0, 0};
  save(fact("a", v, 1));
  save(fact("b", std::vector<float>{0, 1, 0}, 2));  // not a near-duplicate: both stay current
  // Counts how often the copy of the facts table was built from scratch on this connection; the
  // cases compare differences, not totals.
  auto builds = [&] { return vector_index_for(*state->conn).builds(VecTable::Facts); };
  auto hits = [&] { return ids(search(*this, v, Json{{"topK", 5}, {"minScore", -1}})); };
  const std::vector<std::string> both{"a", "b"};
  // This first search also makes sure the copy is filled before the starting count is taken.
  ASSERT_EQ(hits(), both);
  size_t first = builds();
  // In both cases that expect a rebuild, a search follows the write inside the transaction, so the
  // copy has taken in a change that is then undone. Where no search follows the write, no rebuild
  // is expected.
  struct Case {
    const char* name;
    std::vector<std::string> in_txn;  // "search" searches inside the transaction
    bool rebuilt;
  } cases[] = {
      {"another table written", {"INSERT INTO settings (key, value_json, updated_at_ms) VALUES ('k', '1', 1)"}, false},
      {"nothing written", {"SELECT 1"}, false},
      {"facts written, copy not read meanwhile", {"DELETE FROM long_term_facts WHERE id = 'a'"}, false},
      {"facts replaced, copy not read meanwhile",
       {"INSERT OR REPLACE INTO long_term_facts (id, content, kind, source, created_ms) VALUES ('a', 'x', 'fact', "
        "'chat', 9)"},
       false},
      {"facts written after the copy read them",
       {"search", "DELETE FROM long_term_facts WHERE id = 'a'", "search"},
       true},
      {"facts replaced after the copy read them",
       {"INSERT OR REPLACE INTO long_term_facts (id, content, kind, source, created_ms) VALUES ('b', 'x', 'fact', "
        "'chat', 9)",
        "search"},
       true},
  };
  for (const auto& c : cases) {
    size_t before = builds();
    exec("BEGIN");
    for (const auto& sql : c.in_txn) {
      if (sql == "search")
        (void)hits();
      else
        exec(sql);
    }
    exec("ROLLBACK");
    // The search must come before the count is read, so that a rebuild put off until the next read
    // is included. It also proves that the rollback restored both rows, which the next case relies
    // on.
    EXPECT_EQ(hits(), both) << c.name;
    EXPECT_EQ(builds() - before, c.rebuilt ? 1u : 0u) << c.name;
  }
  EXPECT_GE(builds(), first);
}

// The copy belongs to its connection and goes when the connection closes
// (a restore reopens the store).
TEST_F(MemoryTest, CopyIsFreedWhenTheStoreCloses) {
  std::string path = ::testing::TempDir() + "/memory-close.db";
  std::remove(path.c_str());
  open(path);
  // The count takes no connection as argument, so the test works with differences from this
  // starting value. Opening alone has not made a copy yet.
  size_t before = vector_index_count();
  save(fact("a", axis(0), 1));  // the save's supersession check makes the copy
  EXPECT_EQ(vector_index_count(), before + 1);
  open(path);  // the old connection closes
  EXPECT_EQ(vector_index_count(), before);
  // The row comes from the file, and this first search on the new connection makes a new copy.
  EXPECT_EQ(ids(search(*this, axis(0))), std::vector<std::string>{"a"});
  EXPECT_EQ(vector_index_count(), before + 1);
  state->conn.reset();
  EXPECT_EQ(vector_index_count(), before);
}

}  // namespace
