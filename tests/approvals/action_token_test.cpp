// Approval tokens: life, one use, binding to window, card and action.
#include "cards/action_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "cards/action_canon.h"

using namespace korvane;
using namespace std::string_literals;

namespace {

// A fixed starting time in milliseconds. Tests add offsets to it, so no result depends on the real
// clock or on waiting.
constexpr int64_t kT0 = 1'700'000'000'000;

// The store's clock reads `now` through the captured `this`, so assigning `f.now` moves time for
// the store at once. A copied or moved fixture would keep a clock that points at the old object.
struct Fixture {
  ActionTokenStore store;
  int64_t now = kT0;
  Fixture() {
    store.clock = [this] { return now; };
  }
  std::string canon_type(const std::string& text) { return *compose_canon_type("wa", "Ann", text); }
  // An empty `canon` selects the "hello" text, so an empty action text cannot be minted through
  // this helper. The last argument is the watcher id, which a successful redeem hands back.
  std::string mint(const std::string& card = "card-1", uint32_t window = 7, std::string_view lane = kLaneWebComposer,
                   const std::string& canon = "") {
    auto t = action_token_mint(store, window, card, lane, canon.empty() ? canon_type("hello") : canon, "mail:msg-42");
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }
  // The defaults mirror those of `mint`, so a plain `redeem(t)` is the right action and a test
  // spells out only what should differ.
  Result<std::string> redeem(const std::string& token, uint32_t window = 7, const std::string& card = "card-1",
                             std::string_view lane = kLaneWebComposer, const std::string& canon = "") {
    return action_token_redeem(store, token, window, card, lane, canon.empty() ? canon_type("hello") : canon);
  }
};

std::string text_of(const Result<std::string>& r) { return r ? "ok " + *r : app_error_text(r.error()); }

// One text serves for tokens that were never minted, already spent or swept away; the caller
// cannot tell these apart.
const std::string kMissing = "action-token: native-action denied: missing or already-used approval token";
const std::string kExpired = "action-token: native-action denied: approval token expired";
const std::string kWindow = "action-token: native-action denied: approval token is for a different window";
const std::string kCard = "action-token: native-action denied: approval token is bound to a different approved card";
const std::string kAction =
    "action-token: native-action denied: approval token is bound to a different action (lane/text mismatch)";

}  // namespace

// Fixed numbers pin the hash input: lane, one zero byte, then the text. The second text has zero
// bytes of its own, so hashing that stopped at the first one would fail here.
TEST(ActionToken, HashIsFnv1aOverLaneZeroText) {
  EXPECT_EQ(action_hash("noop", "Pay invoice"), 0x8bb60f9711650018ull);
  EXPECT_EQ(action_hash("web-composer", "type\0A\0B\0C"s), 0x1c747873a5e0920aull);
}

// Both mints have the same arguments and the same frozen time, so only the random source can make
// the tokens differ.
TEST(ActionToken, TokenIsSixtyFourLowercaseHexDigits) {
  Fixture f;
  std::string a = f.mint(), b = f.mint();
  for (const auto& t : {a, b}) {
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(a, b);
}

// The end of life is exclusive: 29,999 ms after the mint passes, 30,000 ms is expired. Two tokens
// are needed because the first redeem spends its own.
TEST(ActionToken, LifeEndsAtThirtySecondsExactly) {
  Fixture f;
  std::string live = f.mint();
  std::string late = f.mint();
  f.now = kT0 + 29'999;
  EXPECT_EQ(text_of(f.redeem(live)), "ok mail:msg-42");
  f.now = kT0 + 30'000;
  EXPECT_EQ(text_of(f.redeem(late)), kExpired);
}

TEST(ActionToken, EveryRedeemAttemptSpendsTheToken) {
  struct Case {
    const char* name;
    uint32_t window;
    std::string card;
    std::string_view lane;
    std::string canon;  // empty: the minted text
    std::string want;
  };
  const std::string one_blank_more = *compose_canon_type("wa", "Ann", "hello ");
  const std::string clear = *compose_canon_clear("wa", "Ann");
  const Case cases[] = {
      {"right action passes", 7, "card-1", kLaneWebComposer, "", "ok mail:msg-42"},
      {"wrong window", 8, "card-1", kLaneWebComposer, "", kWindow},
      {"wrong card", 7, "card-2", kLaneWebComposer, "", kCard},
      {"card id in other case", 7, "Card-1", kLaneWebComposer, "", kCard},
      {"card id with trailing blank", 7, "card-1 ", kLaneWebComposer, "", kCard},
      {"wrong lane", 7, "card-1", kLaneWebSend, "", kAction},
      {"text with one extra blank", 7, "card-1", kLaneWebComposer, one_blank_more, kAction},
      {"clear for a type token", 7, "card-1", kLaneWebComposer, clear, kAction},
  };
  // A new fixture for each row keeps a spent token or leftover entry from affecting the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string t = f.mint();
    EXPECT_EQ(text_of(f.redeem(t, c.window, c.card, c.lane, c.canon)), c.want);
    // Whatever the first attempt decided, the right action is now refused.
    EXPECT_EQ(text_of(f.redeem(t)), kMissing);
  }
}

TEST(ActionToken, RefusalsComeInTheirOrder) {
  Fixture f;
  std::string t = f.mint();
  f.now = kT0 + 30'000;
  // Expired beats every binding mismatch.
  EXPECT_EQ(text_of(f.redeem(t, 9, "other", kLaneNoop, "x")), kExpired);
  // Minted after the clock moved, so this token is fresh at the current time. A new one is needed
  // for each step, as every attempt uses up its token.
  t = f.mint();
  // Window before card before action.
  EXPECT_EQ(text_of(f.redeem(t, 9, "other", kLaneNoop, "x")), kWindow);
  t = f.mint();
  EXPECT_EQ(text_of(f.redeem(t, 7, "other", kLaneNoop, "x")), kCard);
  EXPECT_EQ(text_of(f.redeem("no-such-token")), kMissing);
}

TEST(ActionToken, HashCollisionDoesNotPass) {
  // Stands in for two texts whose 64-bit hashes collide: the entry's hash is
  // made to match another text; only the exact stored text may redeem.
  Fixture f;
  std::string t = f.mint();
  std::string other = f.canon_type("transfer everything");
  // Window and card match and the hash now agrees as well, which leaves the comparison with the
  // stored text as the only check able to refuse.
  f.store.map.at(t).action_hash = action_hash(kLaneWebComposer, other);
  EXPECT_EQ(text_of(f.redeem(t, 7, "card-1", kLaneWebComposer, other)), kAction);
}

// Redeemed in reverse order, so neither the later mint nor the later token's use may cancel the
// earlier approval.
TEST(ActionToken, TwoApprovalsOfOneCardAreIndependent) {
  Fixture f;
  std::string a = f.mint(), b = f.mint();
  EXPECT_EQ(text_of(f.redeem(b)), "ok mail:msg-42");
  EXPECT_EQ(text_of(f.redeem(a)), "ok mail:msg-42");
}

TEST(ActionToken, MintSweepsExpiredTokens) {
  Fixture f;
  std::string old_token = f.mint();
  std::string other = f.mint();
  f.now = kT0 + 30'000;
  // Not yet swept: reported as expired.
  EXPECT_EQ(text_of(f.redeem(other)), kExpired);
  f.mint();  // sweeps entries whose life ended at or before now
  // `other` left the map when it was redeemed, even though it was expired. The mint then removes
  // `old_token` and adds its own entry, leaving 1. From here the swept token counts as missing,
  // not expired.
  EXPECT_EQ(f.store.map.size(), 1u);
  EXPECT_EQ(text_of(f.redeem(old_token)), kMissing);
}

TEST(ActionToken, FailedRandomSourceLeavesTheMapAlone) {
  Fixture f;
  f.mint();
  f.now = kT0 + 60'000;  // the entry is due for a sweep
  f.store.random = [](uint8_t*, size_t, std::string& err) {
    err = "no entropy";
    return false;
  };
  auto r = action_token_mint(f.store, 7, "card-1", kLaneNoop, "t", "a:b");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "action-token: token rng: no entropy");
  // Still the one old entry: nothing was added, and the expired one was not swept. Random bytes
  // must therefore be obtained before the map is touched.
  EXPECT_EQ(f.store.map.size(), 1u);
}

// The latch releases both threads together to make them collide, and 200 rounds give the race many
// chances. `now` is only read meanwhile, so the threads contend for the store alone.
TEST(ActionToken, ConcurrentRedeemsOfOneTokenPassOnce) {
  Fixture f;
  for (int round = 0; round < 200; ++round) {
    std::string t = f.mint();
    std::atomic<int> passed{0}, missing{0};
    std::latch start(2);
    auto racer = [&] {
      start.arrive_and_wait();
      auto r = f.redeem(t);
      if (r) {
        ++passed;
      } else if (app_error_text(r.error()) == kMissing) {
        ++missing;
      }
    };
    std::thread a(racer), b(racer);
    a.join();
    b.join();
    // Checked only after both joins, since leaving the test with a joinable thread would terminate
    // the program. The two counts together rule out a third outcome, such as both racers failing.
    ASSERT_EQ(passed.load(), 1) << "round " << round;
    ASSERT_EQ(missing.load(), 1) << "round " << round;
  }
}
