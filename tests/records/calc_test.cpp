/*
 * Sends calc sheets and calc templates through their save, get, list and delete commands as JSON
 * and pins the replies. Each test starts from a complete record, changes or drops some keys, and
 * wraps the result under the key that the save command reads. A save with a known id replaces the
 * stored record except for created_ms. The reader tests spoil one field at a time, and the list
 * test puts both kinds through the same checks, so their order and limit rules must stay alike.
 */
#include <gtest/gtest.h>

#include "records_fixture.h"

using namespace korvane;
using korvane::test::RecordsTest;

namespace {

// Tags is a string that holds JSON, not a JSON array, and created_ms is fixed at 10 so a later
// save with another value shows up.
Json sheet(const std::string& id, int64_t updated) {
  return Json{{"id", id},    {"name", "Quote"}, {"body", "a = 1"}, {"folder", "jobs"},
              {"tags", R"(["x"])"}, {"pinned", true}, {"source_template_id", "t1"}, {"created_ms", 10},
              {"updated_ms", updated}};
}
Json tmpl(const std::string& id, int64_t updated) {
  return Json{{"id", id}, {"name", "Paint"}, {"body", "area * rate"}, {"params", R"([{"name":"area"}])"},
              {"category", "trade"}, {"icon", "P"}, {"origin", "starter"}, {"created_ms", 10},
              {"updated_ms", updated}};
}
std::string save_calc(const Json& c) { return json_dump(Json{{"calc", c}}); }
std::string save_tmpl(const Json& t) { return json_dump(Json{{"template", t}}); }

// The second save sends created_ms 99 and updated_ms 5. The reply shows 10 and 5: creation time is
// kept, while updated_ms is taken as sent even though it is older than the stored 20. Optional
// fields left out become null instead of keeping their old values, and the unknown keys
// sourceTemplateId and active are ignored without an error.
TEST_F(RecordsTest, CalcSaveKeepsCreatedMsAndReplacesTheRest) {
  ok("db_save_calc", save_calc(sheet("s1", 20)));
  Json later = {{"id", "s1"}, {"name", "Q2"}, {"body", "b"}, {"pinned", false}, {"created_ms", 99},
                {"updated_ms", 5}, {"sourceTemplateId", "ignored"}, {"active", true}};
  ok("db_save_calc", save_calc(later));
  EXPECT_EQ(json_dump(ok("db_get_calc", R"({"id":"s1"})")),
            R"({"id":"s1","name":"Q2","body":"b","folder":null,"tags":null,"pinned":false,)"
            R"("source_template_id":null,"created_ms":10,"updated_ms":5})");
  // Ids match by exact case, so S1 does not find s1.
  EXPECT_TRUE(ok("db_get_calc", R"({"id":"S1"})").is_null());
  ok("db_delete_calc", R"({"id":"s1"})");
  // Deleting a row that is already gone succeeds with null.
  EXPECT_TRUE(ok("db_delete_calc", R"({"id":"s1"})").is_null());
  EXPECT_TRUE(ok("db_get_calc", R"({"id":"s1"})").is_null());
}

TEST_F(RecordsTest, CalcRecordReader) {
  struct Case {
    const char* name;
    Json edit;  // null drops the key
    bool accepted;
  } cases[] = {
      {"complete", Json::object(), true},
      {"without optional texts", Json{{"folder", nullptr}, {"tags", nullptr}, {"source_template_id", nullptr}}, true},
      {"without pinned", Json{{"pinned", nullptr}}, false},
      {"pinned as 1", Json{{"pinned", 1}}, false},
      {"created_ms 1.5", Json{{"created_ms", 1.5}}, false},
      {"negative time", Json{{"created_ms", -5}}, true},
      {"name as an array", Json{{"name", Json::array()}}, false},
  };
  for (const auto& c : cases) {
    Json s = sheet("x", 1);
    // The edit is laid over a fresh complete sheet, so a refusal can only come from the edited
    // key.
    for (auto& [k, v] : c.edit.items()) {
      if (v.is_null()) s.erase(k);
      else s[k] = v;
    }
    Reply r = call("db_save_calc", save_calc(s));
    EXPECT_EQ(r.ok, c.accepted) << c.name << ": " << r.json;
  }
}

TEST_F(RecordsTest, CalcAndTemplateListsAreNewestFirstWithALimit) {
  // Rows b and a share time 5, and b is saved first. The expected order c, a, b therefore shows
  // that ties go by ascending id and not by insertion.
  for (auto [id, t] : {std::pair{"b", 5}, {"a", 5}, {"c", 9}}) {
    ok("db_save_calc", save_calc(sheet(id, t)));
    ok("db_save_calc_template", save_tmpl(tmpl(id, t)));
  }
  for (const char* list : {"db_list_calc", "db_list_calc_templates"}) {
    std::vector<std::string> ids;
    for (auto& r : ok(list, R"({"limit":500})")) ids.push_back(r["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"})) << list;
    EXPECT_EQ(ok(list, R"({"limit":2})").size(), 2u);
    // Zero and negative limits give an empty list, whereas a missing, string or null limit is
    // refused.
    EXPECT_EQ(ok(list, R"({"limit":0})").size(), 0u);
    EXPECT_EQ(ok(list, R"({"limit":-5})").size(), 0u);
    EXPECT_FALSE(call(list, "{}").ok);
    EXPECT_FALSE(call(list, R"({"limit":"2"})").ok);
    EXPECT_FALSE(call(list, R"({"limit":null})").ok);
  }
}

TEST_F(RecordsTest, TemplateSaveGetAndDelete) {
  ok("db_save_calc_template", save_tmpl(tmpl("t1", 20)));
  Json mine = tmpl("t1", 30);
  mine["origin"] = "user";
  mine["created_ms"] = 99;
  mine.erase("category");
  mine.erase("icon");
  ok("db_save_calc_template", save_tmpl(mine));
  EXPECT_EQ(json_dump(ok("db_get_calc_template", R"({"id":"t1"})")),
            R"({"id":"t1","name":"Paint","body":"area * rate","params":"[{\"name\":\"area\"}]","category":null,)"
            R"("icon":null,"origin":"user","created_ms":10,"updated_ms":30})");
  // The sheet helper sets source_template_id to t1. Deleting that template neither fails nor
  // clears the field, so a sheet can name a template that no longer exists.
  ok("db_save_calc", save_calc(sheet("s1", 1)));  // made from t1
  ok("db_delete_calc_template", R"({"id":"t1"})");
  EXPECT_TRUE(ok("db_get_calc_template", R"({"id":"t1"})").is_null());
  EXPECT_EQ(ok("db_get_calc", R"({"id":"s1"})")["source_template_id"], "t1");
}

TEST_F(RecordsTest, TemplateRecordReader) {
  struct Case {
    const char* name;
    Json edit;
    bool accepted;
  } cases[] = {
      {"params as an array", Json{{"params", Json::array({Json{{"name", "area"}}})}}, false},
      {"without params", Json{{"params", nullptr}}, false},
      {"without origin", Json{{"origin", nullptr}}, false},
      {"icon as a number", Json{{"icon", 3}}, false},
  };
  for (const auto& c : cases) {
    Json t = tmpl("x", 1);
    for (auto& [k, v] : c.edit.items()) {
      if (v.is_null()) t.erase(k);
      else t[k] = v;
    }
    Reply r = call("db_save_calc_template", save_tmpl(t));
    EXPECT_EQ(r.ok, c.accepted) << c.name << ": " << r.json;
    // A rfind from position 0 that returns 0 is a starts-with test. It can run for each case
    // because none of them is accepted.
    EXPECT_EQ(r.text().rfind("invalid args `template` for command `db_save_calc_template`: ", 0), 0u) << r.text();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM calc_templates"), 0);
}

}  // namespace
