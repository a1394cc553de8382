// Compose holds: lifetimes on a moved clock, the start-up rebuild, and the
// recycle's deferrals and their log rows (no browser is ever started here).
#include <gtest/gtest.h>

#include "cards/compose_holds.h"
#include "store/store_fixture.h"
#include "webchat/hold_set.h"

namespace korvane {
namespace {

// Hold ages are tested by moving a clock that the fixture owns, so a day passes without waiting.
class Holds : public test::OpenStore {
 protected:
  void SetUp() override {
    OpenStore::SetUp();
    // The lambda reads the member through this on each call, so a later change to now is seen at
    // once by the code under test.
    st.now_ms = [this] { return now; };
  }
  // Counts the deferral rows of one app. Rows pile up within a test, so callers compare against an
  // earlier count or a known total.
  int64_t deferrals(const std::string& app) {
    return count("SELECT COUNT(*) FROM action_log WHERE watcher_id = 'web-recycle:" + app +
                 "' AND classification = 'web_recycle_deferred_compose_hold'");
  }
  int64_t now = 1'800'000'000'000;
  WebBrowserState st;
};

// A hold lasts for less than 86,400,000 ms: at 86,399,999 it still defers the recycle, and at
// exactly one day it has expired and its row is deleted.
TEST_F(Holds, RecycleByHoldAge) {
  struct Case {
    const char* name;
    int64_t age;
    bool deferred;
  } cases[] = {
      {"one millisecond short of a day", 86'399'999, true},
      {"exactly a day", 86'400'000, false},
      {"fresh", 0, true},
  };
  for (const auto& c : cases) {
    int64_t before = deferrals("whatsapp");
    int64_t t0 = now;
    // The hold is set under a decorated name but stored under the normalised key, which is why the
    // query and the release below can use plain "Ann".
    ASSERT_TRUE(compose_hold_set(st, state, "whatsapp", "\u200EAnn \u2713"));
    now = t0 + c.age;
    auto r = web_recycle(st, state, "whatsapp");
    ASSERT_TRUE(r) << c.name << ": " << app_error_text(r.error());
    // The answer is false for a held and for an expired hold, so the change in logged deferrals is
    // what tells the cases apart.
    EXPECT_FALSE(*r) << c.name;  // deferred, or no browser to navigate
    EXPECT_EQ(deferrals("whatsapp") - before, c.deferred ? 1 : 0) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM compose_holds WHERE contact_key = 'Ann'"), c.deferred ? 1 : 0) << c.name;
    // Clears the hold before the next case. In the expired case the row is already gone, and the
    // release must still succeed.
    ASSERT_TRUE(compose_hold_release(st, state, "whatsapp", "Ann"));
  }
}

TEST_F(Holds, HoldOfOneAppLeavesTheOtherAlone) {
  ASSERT_TRUE(compose_hold_set(st, state, "whatsapp", "Ann"));
  EXPECT_EQ(web_recycle(st, state, "telegram").value(), false);
  EXPECT_EQ(deferrals("telegram"), 0);
  EXPECT_EQ(web_recycle(st, state, "whatsapp").value(), false);
  EXPECT_EQ(deferrals("whatsapp"), 1);
  // The row is matched on its whole text, and its duration and card must be NULL because a
  // deferral has neither.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE watcher_id = 'web-recycle:whatsapp' AND action_text = "
                  "'recycle deferred for whatsapp: a typed draft awaits operator review (composer hold active)' "
                  "AND took_ms IS NULL AND card_id IS NULL"),
            1);
  // Typing, sending (release), then recycling: nothing defers any more.
  ASSERT_TRUE(compose_hold_release(st, state, "whatsapp", "Ann"));
  EXPECT_EQ(web_recycle(st, state, "whatsapp").value(), false);
  EXPECT_EQ(deferrals("whatsapp"), 1);
  EXPECT_TRUE(st.sessions.at("whatsapp")->session == std::nullopt);  // no browser was started
}

// App names are case-sensitive, so "WhatsApp" is an error. A known app without a hold or a running
// browser simply answers false.
TEST_F(Holds, UnknownAppAndGeneralEngine) {
  auto r = web_recycle(st, state, "WhatsApp");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "web: unknown web app: WhatsApp");
  EXPECT_EQ(web_recycle(st, state, "messenger").value(), false);
}

// The two holds are 25 hours and 1 hour old, on either side of the one-day limit. The returned
// count covers the seeded hold, not the deleted one.
TEST_F(Holds, RehydrateSeedsLiveAndDeletesExpired) {
  ASSERT_TRUE(db_set_compose_hold(state, "whatsapp", "Old", now - 25 * 3'600'000LL));
  ASSERT_TRUE(db_set_compose_hold(state, "whatsapp", "New", now - 3'600'000LL));
  auto n = compose_holds_rehydrate(st, state);
  ASSERT_TRUE(n) << app_error_text(n.error());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compose_holds"), 1);
  EXPECT_TRUE(hold_app_live(st, "whatsapp"));
  // An hour-old hold is live but no longer young, so the two questions must not be swapped.
  EXPECT_FALSE(hold_app_young(st, "whatsapp"));
  EXPECT_FALSE(hold_app_live(st, "telegram"));
}

// When the holds cannot be read, nobody knows which drafts exist, so both apps are treated as held
// even though neither has a hold set.
TEST_F(Holds, FailedRehydrateDefersEveryRecycle) {
  exec("DROP TABLE compose_holds");
  auto n = compose_holds_rehydrate(st, state);
  ASSERT_FALSE(n);
  EXPECT_EQ(app_error_text(n.error()).rfind("web: compose-hold rehydrate failed before seeding. Recycles defer "
                                            "(fail-closed) until a rehydrate succeeds: db: ",
                                            0),
            0u)
      << app_error_text(n.error());
  for (const char* app : {"whatsapp", "telegram"}) {
    EXPECT_EQ(web_recycle(st, state, app).value(), false);
    EXPECT_EQ(deferrals(app), 1) << app;
    EXPECT_TRUE(hold_app_young(st, app));
  }
}

// The hold has to be set before the log table goes, so that the recycle reaches the deferral. A
// deferral that cannot be logged comes back as an error, not as a quiet false.
TEST_F(Holds, DeferralRowThatCannotBeWritten) {
  ASSERT_TRUE(compose_hold_set(st, state, "whatsapp", "Ann"));
  exec("DROP TABLE action_log");
  auto r = web_recycle(st, state, "whatsapp");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()).rfind("web: recycle deferral could not be recorded: db: ", 0), 0u);
}

}  // namespace
}  // namespace korvane
