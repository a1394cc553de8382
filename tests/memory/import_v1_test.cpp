/*
 * Imports small old-format SQLite files into the current store and checks both the reported counts
 * and the rows that arrive. Each test writes its old file with make_old, then calls the probe,
 * which only counts, and the run, which copies. Row ids are derived from the content, which is how
 * a second run recognises what is already there. The tests work out the same ids with v1_row_id to
 * find the rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "memory/import_v1.h"
#include "memory/records.h"
#include "memory_fixture.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::test;

namespace {

class ImportV1 : public MemoryTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because it sets up the store that the tests import into;
    // TearDown goes the other way round.
    MemoryTest::SetUp();
    file = fs::path(::testing::TempDir()) / ("v1-" + std::to_string(::getpid()) + ".db");
    // The first probe in ProbeAndRunTwice needs the file to be absent, and make_old needs a path
    // without old tables.
    fs::remove(file);
  }
  void TearDown() override {
    fs::remove(file);
    MemoryTest::TearDown();
  }
  void make_old(const std::vector<std::string>& statements) {
    std::string e;
    auto db = Sqlite::open(file.string(), &e);
    ASSERT_TRUE(db) << e;
    for (auto& s : statements) ASSERT_TRUE(db->exec(s)) << s << ": " << db->errmsg();
  }
  fs::path file;
};

const char* kOldSchema =
    "CREATE TABLE long_term_facts (id TEXT PRIMARY KEY, content TEXT NOT NULL, source TEXT, topic_tags TEXT, "
    "created_ms INTEGER, importance INTEGER, superseded_ms INTEGER); CREATE TABLE hard_facts (key TEXT PRIMARY KEY, "
    "value TEXT, updated_ms INTEGER)";

TEST_F(ImportV1, ProbeAndRunTwice) {
  auto missing = v1_import_probe_at(file).value();
  EXPECT_EQ(json_dump(missing), R"({"found":false,"path":")" + file.string() +
                                    R"(","facts":0,"episodes":0,"records":0,"hard_facts":0})");
  EXPECT_EQ(app_error_text(v1_import_run_at(*state, file).error()),
            "import: the old app's data file is no longer at " + file.string() + ". Nothing was copied");
  // Rows 1 and 2 have the same text and no tags, so they share one key: the first is imported and
  // the second counts as already there. Row 3 has that text too but is an episode and is kept
  // separately. Row 5 has superseded_ms set and is not counted at all.
  make_old({kOldSchema,
            "INSERT INTO long_term_facts VALUES ('1', 'open 9-5', 'chat', NULL, 100, NULL, NULL), "
            "('2', 'open 9-5', 'chat', NULL, 200, 0, NULL), ('3', 'open 9-5', 'episode', NULL, 300, 42, NULL), "
            "('4', 'a record', 'record', 't', 400, 3, NULL), ('5', 'gone', 'chat', NULL, 500, 3, 9)",
            "INSERT INTO hard_facts VALUES ('currency', 'EUR', NULL), ('hours', '9-5', 77)"});
  EXPECT_EQ(json_dump(v1_import_probe_at(file).value()),
            R"({"found":true,"path":")" + file.string() + R"(","facts":2,"episodes":1,"records":1,"hard_facts":2})");
  now = 5000;
  auto first = v1_import_run_at(*state, file).value();
  EXPECT_EQ(json_dump(first), R"({"facts_imported":1,"facts_already":1,"episodes_imported":1,"episodes_already":0,)"
                              R"("records_imported":1,"records_already":0,"hard_facts_imported":2,)"
                              R"("hard_facts_already":0,"failed":0,"first_failure":null})");
  // The key is the content, a 0x1F separator and the tags, with NULL tags as nothing. The
  // separator keeps text and tags from running together.
  std::string digits = v1_row_id("open 9-5\x1f");
  // The missing importance of row 1 becomes 5, and the episode's 42 is cut to 10. The 0 in row 2
  // has no effect, because that row was a duplicate.
  EXPECT_EQ(count("SELECT importance FROM long_term_facts WHERE id = 'v1f-" + digits + "'"), 5);
  EXPECT_EQ(count("SELECT importance FROM long_term_facts WHERE id = 'v1e-" + digits + "'"), 10);
  // currency has no updated_ms, so its created_ms is 0 and not the 5000 set in now.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = 'v1h-" + v1_row_id("currency: EUR") +
                  "' AND created_ms = 0 AND kind = 'fact' AND source = 'imported' AND tier = 1 AND embedding IS NULL"),
            1);
  // The escape ends before the t only because t is not a hex digit. A tag starting with a to f
  // would be read as part of it and would need a split literal.
  std::string rec = v1_row_id("a record\x1ft");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_chunks WHERE id = 'v1r-" + rec + "' AND file_path = 'import://v1/" + rec +
                  "' AND file_name = 'From your old Korvane app' AND mtime_ms = 400"),
            1);
  auto second = v1_import_run_at(*state, file).value();
  EXPECT_EQ(json_dump(second), R"({"facts_imported":0,"facts_already":2,"episodes_imported":0,"episodes_already":1,)"
                               R"("records_imported":0,"records_already":1,"hard_facts_imported":0,)"
                               R"("hard_facts_already":2,"failed":0,"first_failure":null})");
}

// Two different old facts whose keys share the 32-bit hash both arrive, and
// a second run counts both as already there.
TEST_F(ImportV1, CollidingIdsKeepBothRows) {
  std::unordered_map<uint32_t, std::string> seen;
  std::string a, b;
  // Keeps hashing numbered notes until two share a 32-bit hash. By the birthday odds that takes
  // tens of thousands of tries, not billions.
  for (uint64_t i = 0; a.empty(); ++i) {
    std::string content = "note " + std::to_string(i);
    auto [it, fresh] = seen.emplace(fnv1a32(content + "\x1f"), content);
    // emplace leaves an existing entry in place and returns it, so it->second is the earlier note
    // with the same hash.
    if (!fresh) {
      a = it->second;
      b = content;
    }
  }
  make_old({kOldSchema, "INSERT INTO long_term_facts VALUES ('1', '" + a + "', 'chat', NULL, 1, 5, NULL), ('2', '" + b +
                            "', 'chat', NULL, 2, 5, NULL), ('3', '" + a + "', 'record', NULL, 1, 5, NULL), ('4', '" + b +
                            "', 'record', NULL, 2, 5, NULL)"});
  auto first = v1_import_run_at(*state, file).value();
  EXPECT_EQ(first["facts_imported"], 2);
  EXPECT_EQ(first["records_imported"], 2);
  std::string id = "v1f-" + v1_row_id(a + "\x1f");
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = '" + id + "' AND content = '" + a + "'"), 1);
  // The first row keeps the plain id and the second gets the suffix -2. The content is checked
  // too, since the id alone wouldn't show which note landed where.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_term_facts WHERE id = '" + id + "-2' AND content = '" + b + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT file_path) FROM file_chunks"), 2);
  auto second = v1_import_run_at(*state, file).value();
  // Recognising b takes a comparison of content, because the plain id for its hash belongs to a.
  EXPECT_EQ(second["facts_already"], 2);
  EXPECT_EQ(second["records_already"], 2);
  EXPECT_EQ(second["facts_imported"], 0);
}

TEST_F(ImportV1, NotAnOldStore) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    const char* want;
  } cases[] = {
      {"no tables", {"CREATE TABLE other (x)"}, "import: this file doesn't read as a v1 database (long_term_facts): "},
      {"facts without hard facts",
       {"CREATE TABLE long_term_facts (content, source, topic_tags, created_ms, importance, superseded_ms)"},
       "import: this file doesn't read as a v1 database (hard_facts): "},
  };
  for (const auto& c : cases) {
    // Each case starts from no file, or the tables of the previous case would still be there.
    fs::remove(file);
    make_old(c.setup);
    auto p = v1_import_probe_at(file);
    ASSERT_FALSE(p) << c.name;
    // Only the start of the message is compared, which leaves the detail after the colon free to
    // vary.
    EXPECT_EQ(app_error_text(p.error()).rfind(c.want, 0), 0u) << c.name << ": " << app_error_text(p.error());
    auto r = v1_import_run_at(*state, file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(app_error_text(r.error()).rfind(c.want, 0), 0u) << c.name;
  }
  // Not a database at all.
  fs::remove(file);
  { std::ofstream(file) << std::string(4096, 'x'); }
  // SQLite normally opens such a file without complaint and fails at the first read, so the error
  // has to come from a query. Only the prefix is expected here.
  auto p = v1_import_probe_at(file);
  ASSERT_FALSE(p);
  EXPECT_NE(app_error_text(p.error()).find("import: "), std::string::npos);
}

}  // namespace
