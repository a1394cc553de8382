// The action log: the repeat collapse, the events it raises, the two lists
// with their paging, and how the entry argument is read.
#include <gtest/gtest.h>

#include "store/action_log.h"
#include "store_fixture.h"
#include "support/invoke.h"

using namespace korvane;

namespace {

// Builds an entry for the tests. The duration comes last here so that it can be left out, while
// the struct takes it before the card: entry("w", "c", "a", "card", 9, 5) has ts 9 and took_ms 5.
// For the text arguments {} means absent, which is not the same as "".
ActionLogEntry entry(std::optional<std::string> watcher, std::optional<std::string> cls,
                     std::optional<std::string> text, std::optional<std::string> card, int64_t ts,
                     std::optional<int64_t> took = std::nullopt) {
  return ActionLogEntry{std::move(watcher), std::move(cls), std::move(text), took, std::move(card), ts};
}

class ActionLog : public korvane::test::OpenStore {
 protected:
  // The store is opened first, so the sink hears only events raised after that.
  void SetUp() override {
    OpenStore::SetUp();
    set_global_app_handle(&sink);
  }
  // Returns every row (a limit of -1 lifts the cap) in the order the rows were created. The list
  // itself comes newest first, hence the sort.
  std::vector<ActionLogRow> rows_by_id() {
    auto rows = db_list_action_log(state, -1).value();
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return rows;
  }
  // gtest builds a new fixture for each test, so the events in here are the running test's own.
  korvane::test::EventSink sink;
};

}  // namespace

// An append merges into the watcher's newest row when the classification is one of the six and the
// classification, action text and card all match; otherwise it starts a new row. Time and duration
// play no part in the match.
TEST_F(ActionLog, RepeatCollapse) {
  struct Case {
    const char* name;
    std::vector<ActionLogEntry> appends;
    // The length matters as well as the values: {1, 2} means two rows, the second of them hit
    // twice.
    std::vector<int64_t> want_repeat_counts;  // per row, in id order
  };
  const std::string w = "screen:1";
  // The row for "each of the six" lists five classifications, since window-gone is covered by the
  // first case. In "only the watcher's newest row counts", the sent row at 2 stands between the
  // two errors, so the error at 3 gets a row of its own.
  const Case cases[] = {
      {"same collapsing entry twice", {entry(w, "window-gone", "t", {}, 1), entry(w, "window-gone", "t", {}, 2)}, {2}},
      {"same entry outside the six", {entry(w, "sent", "t", {}, 1), entry(w, "sent", "t", {}, 2)}, {1, 1}},
      {"each of the six collapses",
       {entry(w, "offline", {}, {}, 1), entry(w, "offline", {}, {}, 2), entry(w, "throttled", {}, {}, 3),
        entry(w, "throttled", {}, {}, 4), entry(w, "skipped-disabled", {}, {}, 5),
        entry(w, "skipped-disabled", {}, {}, 6), entry(w, "skipped-unsupported", {}, {}, 7),
        entry(w, "skipped-unsupported", {}, {}, 8), entry(w, "error", {}, {}, 9), entry(w, "error", {}, {}, 10)},
       {2, 2, 2, 2, 2}},
      {"a new action text starts a new row",
       {entry(w, "error", "a", {}, 1), entry(w, "error", "b", {}, 2), entry(w, "error", "b", {}, 3)},
       {1, 2}},
      {"only the watcher's newest row counts",
       {entry(w, "error", "a", {}, 1), entry(w, "sent", "a", {}, 2), entry(w, "error", "a", {}, 3)},
       {1, 1, 1}},
      {"other watchers' rows in between do not matter",
       {entry(w, "error", "a", {}, 1), entry("other", "error", "a", {}, 2), entry(w, "error", "a", {}, 3)},
       {2, 1}},
      {"no watcher never collapses", {entry({}, "error", "a", {}, 1), entry({}, "error", "a", {}, 2)}, {1, 1}},
      {"case matters", {entry(w, "Error", "a", {}, 1), entry(w, "Error", "a", {}, 2)}, {1, 1}},
      {"empty card id is not an absent one", {entry(w, "error", "a", {}, 1), entry(w, "error", "a", "", 2)}, {1, 1}},
      {"empty action text is not an absent one", {entry(w, "error", "", {}, 1), entry(w, "error", {}, {}, 2)}, {1, 1}},
      {"same card collapses", {entry(w, "error", {}, "c1", 1), entry(w, "error", {}, "c1", 2)}, {2}},
      {"another card does not", {entry(w, "error", {}, "c1", 1), entry(w, "error", {}, "c2", 2)}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the first append of a case could merge into a row left by the case before it.
    // Only the order of the ids is used afterwards, not their values.
    exec("DELETE FROM action_log");
    for (const auto& e : c.appends) ASSERT_TRUE(db_append_action_log(state, e));
    std::vector<int64_t> got;
    for (const auto& r : rows_by_id()) got.push_back(r.repeat_count);
    EXPECT_EQ(got, c.want_repeat_counts);
  }
}

// A collapse overwrites the time and duration in place and adds one to the count, so the three
// appends here end as a single row with a count of 3.
TEST_F(ActionLog, CollapseTakesTheLatestTimeAndDuration) {
  ASSERT_TRUE(db_append_action_log(state, entry("w", "window-gone", "t", {}, 100, 7)));
  ASSERT_TRUE(db_append_action_log(state, entry("w", "window-gone", "t", {}, 200, 9)));
  auto rows = rows_by_id();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ts, 200);
  EXPECT_EQ(rows[0].took_ms, 9);
  EXPECT_EQ(rows[0].repeat_count, 2);
  // A repeat without a duration clears the one stored before.
  ASSERT_TRUE(db_append_action_log(state, entry("w", "window-gone", "t", {}, 300)));
  // The rows are copies taken at the time of the call, so they have to be read again after the
  // third append.
  rows = rows_by_id();
  EXPECT_EQ(rows[0].took_ms, std::nullopt);
  EXPECT_EQ(rows[0].repeat_count, 3);
}

// Four appends make three rows, because the second merges into the first. The payload carries the
// watcher, classification, card and time, with null for what is absent; the action text and the
// duration are not in it.
TEST_F(ActionLog, OneEventPerNewRowNonePerCollapse) {
  ASSERT_TRUE(db_append_action_log(state, entry("w", "window-gone", "t", {}, 1)));
  ASSERT_TRUE(db_append_action_log(state, entry("w", "window-gone", "t", {}, 2)));
  ASSERT_TRUE(db_append_action_log(state, entry("w", "sent", "t", "c9", 3)));
  // An entry with nothing but a time still gets a row and an event.
  ASSERT_TRUE(db_append_action_log(state, entry({}, {}, {}, {}, 4)));
  auto ev = sink.events();
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(ev.size(), 3u);
  for (const auto& [name, _] : ev) EXPECT_EQ(name, "ledger-appended");
  EXPECT_EQ(json_dump(ev[0].second), R"({"watcher_id":"w","classification":"window-gone","card_id":null,"ts":1})");
  EXPECT_EQ(json_dump(ev[1].second), R"({"watcher_id":"w","classification":"sent","card_id":"c9","ts":3})");
  EXPECT_EQ(json_dump(ev[2].second), R"({"watcher_id":null,"classification":null,"card_id":null,"ts":4})");
}

// Takes away the handle that SetUp installed, then goes through three paths: an append, the
// migration writer and a bare emit. Each must get by without a handle.
TEST_F(ActionLog, NoEventBeforeTheHandle) {
  reset_global_app_handle_for_tests();
  ASSERT_TRUE(db_append_action_log(state, entry("w", "sent", {}, {}, 1)));
  db_log_system_migration(*state.conn, "x", "y");  // the open's own writer
  ledger_emit_appended(entry("w", "sent", {}, {}, 1));
  // The append and the migration writer each added a row; the bare emit writes none.
  EXPECT_EQ(rows_by_id().size(), 2u);
  // Putting the sink back shows that the earlier events were dropped, not queued for the next
  // handle.
  set_global_app_handle(&sink);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(ActionLog, EventComesAfterTheLockIsReleased) {
  // A listener that reads the log as soon as it hears of a row must not wait.
  class Reader : public AppHandle {
   public:
    explicit Reader(DbState& s) : s_(s) {}
    void emit(const std::string&, const Json&) override {
      // Only tries the lock: emit runs inside the append call, so waiting for a mutex that the
      // append still held would never end.
      std::unique_lock lk(s_.mu, std::try_to_lock);
      lock_was_free = lk.owns_lock();
    }
    void channel_send(uint64_t, const Json&) override {}
    void post_main(std::function<void()>) override {}
    void exit(int) override {}
    // Starts as false, so the test also fails if emit is never called.
    bool lock_was_free = false;

   private:
    DbState& s_;
  } reader(state);
  reset_global_app_handle_for_tests();
  set_global_app_handle(&reader);
  ASSERT_TRUE(db_append_action_log(state, entry("w", "sent", {}, {}, 1)));
  EXPECT_TRUE(reader.lock_was_free);
}

// The locked variant raises nothing itself. It hands back the entry to emit when a row was added,
// and an empty optional when the entry collapsed.
TEST_F(ActionLog, LockedAppendReportsWhatToEmit) {
  // Writers that append inside their own transaction emit after unlocking.
  std::optional<ActionLogEntry> first, second;
  {
    std::lock_guard lk(state.mu);
    // Declared after the lock guard and so destroyed before it: the transaction is over by the
    // time the mutex is released.
    auto txn = Txn::begin(*state.conn);
    first = db_append_action_log_locked(*state.conn, entry("w", "error", "x", {}, 1)).value();
    // Collapses into the row written just above, although that row is not committed yet.
    second = db_append_action_log_locked(*state.conn, entry("w", "error", "x", {}, 2)).value();
    ASSERT_TRUE(txn->commit());
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ts, 1);
  EXPECT_FALSE(second);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(ActionLog, PlainListLimits) {
  // "sent" is not a collapsing classification, so the 205 appends make 205 rows.
  for (int i = 1; i <= 205; ++i) ASSERT_TRUE(db_append_action_log(state, entry("w", "sent", {}, {}, i)));
  // No limit given means 200, so times 205 down to 6 come back and the five oldest are cut off.
  auto def = db_list_action_log(state, std::nullopt).value();
  ASSERT_EQ(def.size(), 200u);
  EXPECT_EQ(def.front().ts, 205);  // newest first
  EXPECT_EQ(def.back().ts, 6);
  // Zero means no rows, not "no limit"; a negative limit is what lifts the cap.
  EXPECT_TRUE(db_list_action_log(state, 0).value().empty());
  EXPECT_EQ(db_list_action_log(state, -1).value().size(), 205u);
  EXPECT_EQ(db_list_action_log(state, 3).value().size(), 3u);
}

// This list runs oldest first and is paged by id: the caller passes the last id it has seen and
// gets the rows after it.
TEST_F(ActionLog, AttributedPaging) {
  // Ids run from 1 to 2500 and times from 1001 to 3500.
  for (int i = 1; i <= 2500; ++i) ASSERT_TRUE(db_append_action_log(state, entry("w", "sent", {}, {}, 1000 + i)));
  auto page1 = db_list_action_log_attributed(state, 0, std::nullopt, std::nullopt).value();
  ASSERT_EQ(page1.size(), 2000u);  // the default page
  EXPECT_EQ(page1.front().id, 1);
  EXPECT_EQ(page1.back().id, 2000);
  auto page2 = db_list_action_log_attributed(state, 0, page1.back().id, 2000).value();
  ASSERT_EQ(page2.size(), 500u);
  EXPECT_EQ(page2.front().id, 2001);
  EXPECT_TRUE(db_list_action_log_attributed(state, 5000, std::nullopt, std::nullopt).value().empty());
  // The lower time bound is inclusive: 3400 to 3500 makes 101 rows.
  EXPECT_EQ(db_list_action_log_attributed(state, 3400, std::nullopt, std::nullopt).value().size(), 101u);

  // A collapse keeps the row's id: a page after it does not bring it back.
  ASSERT_TRUE(db_append_action_log(state, entry("x", "error", {}, {}, 9000)));
  auto last = db_list_action_log_attributed(state, 0, 2500, std::nullopt).value();
  ASSERT_EQ(last.size(), 1u);
  ASSERT_TRUE(db_append_action_log(state, entry("x", "error", {}, {}, 9001)));
  // The second append only raised the count of the row already seen, so a reader that pages by id
  // is not told of the change.
  EXPECT_TRUE(db_list_action_log_attributed(state, 0, last[0].id, std::nullopt).value().empty());
}

// The card's source comes from the cards table and is null once the card is gone. The practice
// flag can come from the card's reference or, for a deleted card, from its decisions.
TEST_F(ActionLog, AttributedCardFields) {
  // "gone" has a practice decision but no card, and "n" has a card whose decisions are all marked
  // 0. "p" and "P" differ only in case and must each find their own card.
  exec(
      "INSERT INTO cards (id, kind, title, source_kind, source_ref, status, hash, ts) VALUES "
      "('p', 'k', 't', 'system', 'demo-invoice-7', 's', 'demo-invoice-7', 1),"
      "('P', 'k', 't', 'system', 'DEMO-INVOICE-7', 's', 'DEMO-INVOICE-7', 1),"
      "('n', 'k', 't', 'screen', 'ref-1', 's', 'h', 1);"
      "INSERT INTO card_decisions (ts, card_id, capability, decision, practice) VALUES "
      "(1, 'gone', 'c', 'approved', 1), (2, 'n', 'c', 'approved', 0), (3, 'n', 'c', 'rejected', 0)");
  struct Case {
    const char* name;
    std::optional<std::string> card;
    std::optional<std::string> kind, ref;
    bool practice;
  };
  const Case cases[] = {
      {"practice card", "p", "system", "demo-invoice-7", true},
      {"LIKE ignores ASCII case", "P", "system", "DEMO-INVOICE-7", true},
      {"ordinary card", "n", "screen", "ref-1", false},
      {"deleted card marked by its decisions", "gone", std::nullopt, std::nullopt, true},
      {"no card", std::nullopt, std::nullopt, std::nullopt, false},
  };
  int64_t ts = 1;
  // One row per case, in table order, so that rows[i] below belongs to cases[i].
  for (const auto& c : cases) ASSERT_TRUE(db_append_action_log(state, entry("w", "sent", {}, c.card, ts++)));
  auto rows = db_list_action_log_attributed(state, 0, std::nullopt, std::nullopt).value();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i].card_id, cases[i].card);
    EXPECT_EQ(rows[i].card_source_kind, cases[i].kind);
    EXPECT_EQ(rows[i].card_source_ref, cases[i].ref);
    EXPECT_EQ(rows[i].card_practice, cases[i].practice);
  }
  // Pins the key order and the nulls of the JSON form. Unlike the plain list, it has no
  // action_text.
  Json j = rows[0];
  EXPECT_EQ(json_dump(j),
            R"({"id":1,"watcher_id":"w","classification":"sent","card_id":"p","ts":1,"card_source_kind":"system",)"
            R"("card_source_ref":"demo-invoice-7","took_ms":null,"repeat_count":1,"card_practice":true})");
}

// An entry can come as an object or as an array. Only ts is required in an object; an array goes
// by position in the struct's order and must have exactly six elements.
TEST(ActionLogEntryReader, Cases) {
  struct Case {
    const char* name;
    const char* json;
    const char* want_error;  // empty: read
    // Compared only when the read succeeds, so the error cases leave it empty.
    ActionLogEntry want;
  };
  // 9223372036854775808 is one more than the largest int64_t, so it is refused as a bad value,
  // whereas 1.5 is refused for its type.
  const Case cases[] = {
      {"only ts", R"({"ts":0})", "", entry({}, {}, {}, {}, 0)},
      {"null reads as absent, unknown ignored", R"({"ts":1,"classification":null,"extra":[1,2]})", "",
       entry({}, {}, {}, {}, 1)},
      {"empty card id stays", R"({"ts":1,"card_id":""})", "", entry({}, {}, {}, "", 1)},
      {"array of six", R"(["w","c","a",5,"card",9])", "",
       entry("w", "c", "a", "card", 9, 5)},
      {"array with nulls", R"([null,null,null,null,null,9])", "", entry({}, {}, {}, {}, 9)},
      {"array of five", R"(["w","c","a",5,"card"])", "invalid length 5, expected struct ActionLogEntry with 6 elements",
       {}},
      {"ts with a fraction", R"({"ts":1.5})", "invalid type: floating point `1.5`, expected i64", {}},
      {"ts null", R"({"ts":null})", "invalid type: null, expected i64", {}},
      {"ts as text", R"({"ts":"1"})", "invalid type: string \"1\", expected i64", {}},
      {"ts above i64", R"({"ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", {}},
      {"took_ms without ts", R"({"took_ms":3})", "missing field `ts`", {}},
      {"text field of the wrong type", R"({"ts":1,"watcher_id":5})", "invalid type: integer `5`, expected a string",
       {}},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct ActionLogEntry", {}},
      {"null", "null", "invalid type: null, expected struct ActionLogEntry", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = json_parse(c.json);
    // Each text is valid JSON, so the errors expected below come from read_record and not from the
    // parser.
    ASSERT_TRUE(j);
    ActionLogEntry got;
    std::string err;
    bool ok = read_record(*j, got, err);
    if (*c.want_error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.want_error);
      continue;
    }
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(got.watcher_id, c.want.watcher_id);
    EXPECT_EQ(got.classification, c.want.classification);
    EXPECT_EQ(got.action_text, c.want.action_text);
    EXPECT_EQ(got.took_ms, c.want.took_ms);
    EXPECT_EQ(got.card_id, c.want.card_id);
    EXPECT_EQ(got.ts, c.want.ts);
  }
}

// The commands run in order against one data home, and each answers with one line, so lines[i]
// belongs to the i-th command.
TEST(ActionLogCommands, ThroughTheRouter) {
  korvane::test::TempDataHome home;
  auto r = korvane::test::invoke_batch(
      home.path(), {
                       R"(db_log_action {"entry":{"ts":5,"watcher_id":"w","classification":"offline","took_ms":3}})",
                       R"(db_log_action {"entry":{"ts":6,"watcher_id":"w","classification":"offline"}})",
                       R"(db_log_action {"entry":{"took_ms":3}})",
                       R"(db_log_action {"entry":"x"})",
                       R"(db_log_action {})",
                       R"(db_list_action_log {"limit":null})",
                       R"(db_list_action_log_attributed {"sinceMs":0,"afterId":null})",
                       R"(db_list_action_log_attributed {"sinceMs":0,"afterId":1})",
                       R"(db_list_action_log_attributed {})",
                   });
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 9u) << r.out << r.err;
  EXPECT_EQ(lines[0], "ok null");
  EXPECT_EQ(lines[1], "ok null");
  EXPECT_EQ(lines[2], "err invalid args `entry` for command `db_log_action`: missing field `ts`");
  EXPECT_EQ(lines[3],
            "err invalid args `entry` for command `db_log_action`: invalid type: string \"x\", expected struct "
            "ActionLogEntry");
  EXPECT_EQ(lines[4], "err invalid args `entry` for command `db_log_action`: command db_log_action missing required key entry");
  // The first two commands collapsed: the count is 2, ts is 6, and the duration of 3 was cleared
  // by the repeat that had none. The three refused commands left no row.
  EXPECT_EQ(lines[5],
            R"(ok [{"id":1,"watcher_id":"w","classification":"offline","action_text":null,"took_ms":null,)"
            R"("card_id":null,"ts":6,"repeat_count":2}])");
  EXPECT_EQ(lines[6],
            R"(ok [{"id":1,"watcher_id":"w","classification":"offline","card_id":null,"ts":6,"card_source_kind":null,)"
            R"("card_source_ref":null,"took_ms":null,"repeat_count":2,"card_practice":false}])");
  // afterId is exclusive, so asking for rows after the only one gives an empty list.
  EXPECT_EQ(lines[7], "ok []");
  // sinceMs has to be given, while a null afterId was accepted above.
  EXPECT_TRUE(lines[8].starts_with("err invalid args `sinceMs`")) << lines[8];
  // One event for the one new row; the collapse raised none.
  size_t events = 0;
  // Stepping one past each hit keeps the search from finding the same one again.
  for (size_t at = 0; (at = r.err.find("[event] ledger-appended", at)) != std::string::npos; ++at) ++events;
  EXPECT_EQ(events, 1u) << r.err;
}
