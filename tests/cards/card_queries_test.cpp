// Listing, pruning and the practice cards; the decision statistics.
#include "cards/card_queries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "card_store.h"
#include "cards/card_lifecycle.h"
#include "cards/decision_stats.h"
#include "cards/kernel_dispatch.h"

namespace korvane::test {
namespace {

class CardQueriesTest : public CardStoreTest {
 protected:
  // A practice card has source kind "system" and a hash equal to its source reference, so the id
  // is passed for both. Tests build near misses with put_card by breaking one of these marks.
  void practice(const std::string& id, const std::string& status, int64_t ts) {
    put_card(id, status, id, "system", id, ts);
  }
  // Gives the ids of the remaining cards, newest first, as one string. An aggregate over no rows
  // is NULL, which becomes an empty string here.
  std::string ids() {
    return text("SELECT group_concat(id, ',') FROM (SELECT id FROM cards ORDER BY ts DESC)").value_or("");
  }
  // On failure this returns -1, which can't be mistaken for a number of deleted cards, so the
  // caller's comparison fails as well.
  int64_t prune(int64_t max_pending, int64_t max_history) {
    auto r = db_prune_cards(state, max_pending, max_history);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(-1);
  }
};

TEST_F(CardQueriesTest, AnEmptyTable) {
  EXPECT_TRUE(db_list_cards(state)->empty());
  EXPECT_EQ(*db_count_practice_cards(state), 0);
  EXPECT_EQ(*db_clear_practice_cards(state), 0);
  EXPECT_EQ(prune(0, 0), 0);
}

TEST_F(CardQueriesTest, TheListHoldsTheFiveHundredNewest) {
  // Makes cards c1 to c501 with ts equal to their number. The list stops at 500, so it runs from
  // c501 down to c2, and c1, the oldest, is the one left out.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
       "INSERT INTO cards (id, kind, title, source_kind, source_ref, status, hash, ts) "
       "SELECT 'c' || i, 'k', 't', 's', 'r', 'pending', 'h' || i, i FROM n");
  auto list = db_list_cards(state);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().id, "c501");
  EXPECT_EQ(list->back().id, "c2");
  EXPECT_FALSE(list->front().badge);
}

TEST_F(CardQueriesTest, DeleteLeavesEventsAndDecisions) {
  // Proposing and rejecting leave two events and one decision behind. Deleting the card must
  // remove only its row in cards, so that the record of what was decided outlives it.
  ASSERT_TRUE(kernel_apply_command(db(), kcmd::Propose{"c1", "h", "mail", "m", "T", R"({"kind":"k"})"},
                                   std::nullopt, 1));
  ASSERT_TRUE(kernel_apply_command(db(), kcmd::Reject{"c1"}, std::nullopt, 2));
  ASSERT_TRUE(db_delete_card(state, "c1"));
  // Deleting an unknown id counts as success, so repeating a delete is harmless.
  ASSERT_TRUE(db_delete_card(state, "no-such-card"));
  EXPECT_EQ(count("SELECT count(*) FROM cards"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM card_decisions"), 1);
}

TEST_F(CardQueriesTest, PruningPendingPracticeCardsCountsTheWindowOverAllPendingCards) {
  struct Case {
    const char* name;
    int64_t max_pending;
    int64_t deleted;
  };
  // The practice card has ts 1 and ten mail cards are newer, so it is the eleventh newest pending
  // card: a window of 10 leaves it out and 11 keeps it. The mail cards fill the window but are not
  // deleted themselves, even when it is 0.
  const Case cases[] = {
      {"ten newer cards fill the window", 10, 1},
      {"one more place keeps it", 11, 0},
      {"zero deletes every pending practice card", 0, 1},
      {"a negative window deletes nothing", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fixture by hand so that each case starts with an empty store; the totals below
    // count on that. The last SetUp is matched by the TearDown that the framework runs.
    TearDown();
    SetUp();
    practice("demo-invoice-1", "pending", 1);
    for (int i = 0; i < 10; ++i) put_card("n" + std::to_string(i), "pending", "h" + std::to_string(i), "mail", "m", 10 + i);
    put_card("fake", "pending", "other-hash", "system", "demo-invoice-2", 0);  // not practice: hash differs
    // Snoozed is not pending, so this card neither takes a place in the window nor gets deleted by
    // it.
    practice("demo-invoice-3", "snoozed", 0);
    EXPECT_EQ(prune(c.max_pending, 100), c.deleted);
    EXPECT_EQ(count("SELECT count(*) FROM cards WHERE id = 'demo-invoice-1'"), 1 - c.deleted);
    // The 13 cards are one pending practice card, ten mail cards, the fake one and the snoozed
    // one.
    EXPECT_EQ(count("SELECT count(*) FROM cards"), 13 - c.deleted);
  }
}

TEST_F(CardQueriesTest, PruningHistoryKeepsTheNewestDecidedCards) {
  put_card("r1", "rejected", "h1", "m", "r", 1);
  put_card("a2", "approved", "h2", "m", "r", 2);
  put_card("x3", "archived", "h3", "m", "r", 3);
  put_card("r4", "rejected", "h4", "m", "r", 4);
  put_card("a5", "approved", "h5", "m", "r", 5);
  put_card("p0", "pending", "h6", "m", "r", 0);
  put_card("s0", "snoozed", "h7", "m", "r", 0);
  // Approved, rejected and archived cards share one window. Of the five, a5 and r4 are the newest
  // two, so three go. The pending and snoozed cards stay although they are older than all of
  // those.
  EXPECT_EQ(prune(100, 2), 3);
  EXPECT_EQ(ids(), "a5,r4,p0,s0");
  EXPECT_EQ(prune(100, -1), 0);
}

TEST_F(CardQueriesTest, PracticeCardsAreCountedAndClearedOnlyWhileUndecided) {
  practice("demo-invoice-1", "pending", 1);
  practice("demo-invoice-2", "snoozed", 2);
  practice("demo-invoice-3", "approved", 3);
  practice("demo-invoice-4", "rejected", 4);
  // Each of these two cards misses one mark of a practice card: the first has a different hash,
  // the second a different source kind. Neither may be counted or cleared.
  put_card("fake", "pending", "h", "system", "demo-invoice-5", 5);
  put_card("mail", "pending", "demo-invoice-6", "mail", "demo-invoice-6", 6);
  EXPECT_EQ(*db_count_practice_cards(state), 2);
  // A snoozed practice card survives pruning.
  EXPECT_EQ(prune(0, 100), 1);
  EXPECT_EQ(*db_count_practice_cards(state), 1);
  // Clearing goes further than pruning: it also takes the snoozed card that a window of 0 left in
  // place. Decided practice cards stay as history.
  EXPECT_EQ(*db_clear_practice_cards(state), 1);
  EXPECT_EQ(ids(), "mail,fake,demo-invoice-4,demo-invoice-3");
}

TEST_F(CardQueriesTest, AClosedStoreRefusesEveryCommand) {
  // Dropping the connection stands for a store that isn't open. Each command has to report that as
  // an error instead of using the missing connection.
  state.conn.reset();
  CardRow card;
  card.id = "c1";
  card.status = "pending";
  EXPECT_EQ(text_of(db_save_card(state, card).error()), "db: db not initialized");
  EXPECT_EQ(text_of(card_approve(state, "c1").error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_set_card_status(state, "c1", "archived").error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_retire_card(state, "c1").error()), "db: db not initialized");
  // The approved-status refusals come before the store is touched.
  card.status = "approved";
  EXPECT_EQ(text_of(db_save_card(state, card).error()).rfind("db: card write refused: status 'approved'", 0), 0u);
  EXPECT_EQ(text_of(db_list_cards(state).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_prune_cards(state, 1, 1).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_accepted_rate(state, 0).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_annotate_episode(state, "e", "c").error()), "db: db not initialized");
}

// A command still running on a worker thread while the process exits must not
// read SQL text that exit has already freed. The exit hook is registered before
// the first query builds its texts, so it runs after anything that exit tears
// down for them, and holds the exit until the worker has queried twice more.
// A freed text shows as a sanitizer report in the sanitizer build.
std::atomic<int64_t> g_rounds{0};

TEST_F(CardQueriesTest, QueriesRunningWhileTheProcessExitsReadNoFreedText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no text built yet
  // The block runs in a child process. std::exit doesn't destroy the fixture, so the state the
  // worker uses through this stays alive while the exit handlers run.
  EXPECT_EXIT(
      {
        std::atexit([] {
          // Two more rounds are needed because the first may already have been under way when the
          // hook read the count. With 5 seen, round 6 may be half done, but round 7 runs wholly
          // after the hook began.
          int64_t seen = g_rounds.load();
          while (g_rounds.load() < seen + 2) std::this_thread::yield();
        });
        std::thread([this] {
          for (;;) {
            (void)db_list_cards(state);
            (void)db_count_practice_cards(state);
            (void)db_clear_practice_cards(state);
            (void)record_card_decision(db(), "no-such-card", "approved", 1);
            // Counted only after all four calls, so once the main thread sees 1, every query here
            // has run once and built its texts before the exit starts.
            g_rounds.fetch_add(1);
          }
        }).detach();
        while (g_rounds.load() < 1) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class DecisionStatsTest : public CardStoreTest {
 protected:
  // Writes the row directly, so a test can choose time, edited and practice freely. The strings go
  // into the SQL unescaped and must not contain a single quote.
  void decision(const std::string& card, const std::string& capability, const std::string& decision, int edited,
                int practice, int64_t ts) {
    exec("INSERT INTO card_decisions (ts, card_id, capability, decision, edited, practice) VALUES (" +
         std::to_string(ts) + ", '" + card + "', '" + capability + "', '" + decision + "', " +
         std::to_string(edited) + ", " + std::to_string(practice) + ")");
  }
  std::string rates(int64_t since) {
    auto r = db_accepted_rate(state, since);
    EXPECT_TRUE(r) << r.error().message;
    Json j = Json::array();
    for (const auto& row : *r) j.push_back(row);
    return json_dump(j);
  }
  // The outcome is left unset, and the kind is a parameter so that a row which is not an episode
  // can be made too.
  void episode(const std::string& id, const std::string& kind) {
    exec("INSERT INTO long_term_facts (id, content, kind, source, created_ms) VALUES ('" + id + "', 'x', '" + kind + "', 'test', 1)");
  }
};

TEST_F(DecisionStatsTest, RatesGroupByCapabilityAndPractice) {
  // With since at 100, the rows at exactly 100 count and the one at 99 does not. Mail-send has
  // three decisions, two of them approvals, one of those unedited. Reply gets two rows because
  // practice decisions are kept apart from real ones.
  decision("a", "mail-send", "approved", 0, 0, 100);
  decision("b", "mail-send", "approved", 1, 0, 200);
  decision("c", "mail-send", "rejected", 0, 0, 300);
  decision("d", "reply", "approved", 0, 1, 100);
  decision("e", "reply", "approved", 0, 0, 100);
  decision("f", "old", "approved", 0, 0, 99);
  EXPECT_EQ(rates(100),
            R"([{"capability":"mail-send","decided":3,"approved":2,"approved_unedited":1,"practice":false},)"
            R"({"capability":"reply","decided":1,"approved":1,"approved_unedited":1,"practice":false},)"
            R"({"capability":"reply","decided":1,"approved":1,"approved_unedited":1,"practice":true}])");
  EXPECT_EQ(rates(301), "[]");
}

TEST_F(DecisionStatsTest, AnnotationTakesTheLatestDecision) {
  episode("ep", "episode");
  episode("fact", "fact");
  struct Case {
    const char* name;
    const char* decisions;  // "approved:0,rejected:0" in insertion order
    const char* episode;
    bool changed;
    const char* outcome;  // the episode's outcome afterwards
  };
  // The cases run in order on the same episode. The last three expect "accepted" because that is
  // what the plain approvals left, so they show that nothing was overwritten. Repeating the plain
  // approval still reports a change: the result says that an episode was annotated, not that its
  // value differs.
  const Case cases[] = {
      {"approval then rejection", "approved:0,rejected:0", "ep", true, "rejected"},
      {"edited approval", "approved:1", "ep", true, "edited"},
      {"plain approval", "approved:0", "ep", true, "accepted"},
      {"plain approval again", "approved:0", "ep", true, "accepted"},
      {"a fact is not an episode", "approved:0", "fact", false, "accepted"},
      {"no such episode", "approved:0", "missing", false, "accepted"},
      {"no decision at all", "", "ep", false, "accepted"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A card of its own for each case keeps decisions from earlier cases out of the lookup.
    std::string card = "card" + std::to_string(n++);
    std::string d = c.decisions;
    // Splits the list at commas. For "approved:0,rejected:0" the comma is at 10, so the first item
    // is "approved:0" and the next starts at 11; with no further comma, pos jumps to the end. An
    // empty list adds no decision.
    for (size_t pos = 0; pos < d.size();) {
      size_t end = d.find(',', pos);
      std::string item = d.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      // Every decision gets ts 1, so time can't tell them apart and the one inserted last has to
      // win.
      decision(card, "cap", item.substr(0, item.find(':')), std::stoi(item.substr(item.find(':') + 1)), 0, 1);
      pos = end == std::string::npos ? d.size() : end + 1;
    }
    auto r = db_annotate_episode(state, c.episode, card);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(text("SELECT outcome FROM long_term_facts WHERE id = 'ep'"), c.outcome);
  }
  EXPECT_FALSE(text("SELECT outcome FROM long_term_facts WHERE id = 'fact'"));
}

}  // namespace
}  // namespace korvane::test
