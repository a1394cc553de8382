// The card bridge registry: registration, release and decision delivery.
#include <gtest/gtest.h>

#include <set>

#include "agent/card_bridge_registry.h"
#include "agent_fixture.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;

struct Events {
  std::vector<std::string> closed;  // "request-id:outcome"
  BridgeSink sink() {
    return [this](const BridgeEvent& e) {
      if (e.closed) closed.push_back(e.request_id + ":" + std::to_string(static_cast<int>(e.outcome)));
    };
  }
};

class RegistryTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ws = root / "ws";
    std::filesystem::create_directories(ws);
  }
  std::shared_ptr<ApprovalReply> park(const std::string& request_id, const std::string& task_id,
                                      const std::string& token, std::optional<std::string> target = std::nullopt) {
    auto reply = std::make_shared<ApprovalReply>();
    card_bridge_add_pending(reg, request_id,
                            PendingApproval{task_id, token, std::move(target), true,
                                            std::make_shared<const std::function<bool()>>([this] { return paused; }),
                                            std::make_shared<const std::filesystem::path>(ws), reply, nullptr});
    return reply;
  }
  static std::optional<std::string> answer(ApprovalReply& r) {
    auto v = r.wait_for(milliseconds(0));
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::optional<std::string>("<no answer>");
  }

  CardBridgeRegistry reg;
  std::filesystem::path ws;
  bool paused = false;
};

TEST(AgentRandom, TokensAreUnpaddedUrlSafe) {
  std::set<std::string> seen;
  for (size_t n : {32, 16}) {
    auto t = random_base64url(n);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), n == 32 ? 43u : 22u);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(*t).second);
  }
}

TEST_F(RegistryTest, DeliveryTable) {
  struct Case {
    const char* name;
    bool allow;
    bool paused;
    std::optional<std::string> target;
    DeliverOutcome want;
    std::optional<std::string> told;
  };
  std::vector<Case> cases = {
      {"allow inside", true, false, "a.json", DeliverOutcome::Delivered, std::nullopt},
      {"allow without target skips the fence", true, false, std::nullopt, DeliverOutcome::Delivered, std::nullopt},
      {"allow outside", true, false, (root / "other" / "x.json").string(), DeliverOutcome::Fence, kFenceDenial},
      {"allow while paused", true, true, "a.json", DeliverOutcome::Paused, "the appliance is paused."},
      {"deny", false, false, std::nullopt, DeliverOutcome::Delivered, "the operator declined this action."},
      {"deny while paused", false, true, "a.json", DeliverOutcome::Delivered, "the operator declined this action."},
  };
  for (const auto& c : cases) {
    paused = c.paused;
    auto reply = park("r", "t", "tok", c.target);
    EXPECT_EQ(card_bridge_deliver_decision(reg, "r", c.allow), c.want) << c.name;
    EXPECT_EQ(answer(*reply), c.told) << c.name;
    // Decided once only.
    EXPECT_EQ(card_bridge_deliver_decision(reg, "r", c.allow), DeliverOutcome::Released) << c.name;
  }
  EXPECT_EQ(card_bridge_deliver_decision(reg, "never-issued", true), DeliverOutcome::Released);
  // The waiting side has gone.
  auto gone = park("g", "t", "tok");
  gone->close();
  EXPECT_EQ(card_bridge_deliver_decision(reg, "g", false), DeliverOutcome::Released);
}

TEST_F(RegistryTest, RegisteringTheSameIdReplacesTheOldRun) {
  Events first, second;
  auto t1 = card_bridge_register_task(reg, "t", ws, first.sink(), [] { return false; });
  ASSERT_TRUE(t1);
  auto waiting = park("r1", "t", *t1);
  auto t2 = card_bridge_register_task(reg, "t", ws, second.sink(), [] { return false; });
  ASSERT_TRUE(t2);
  EXPECT_NE(*t1, *t2);
  EXPECT_FALSE(card_bridge_lookup_task(reg, *t1));
  EXPECT_TRUE(card_bridge_lookup_task(reg, *t2));
  EXPECT_EQ(answer(*waiting), "the task ended: the task was replaced");
  EXPECT_EQ(first.closed, (std::vector<std::string>{"r1:2"}));
  EXPECT_TRUE(second.closed.empty());
}

TEST_F(RegistryTest, ReleaseDeniesEveryWaitingRequest) {
  Events ev;
  auto tok = card_bridge_register_task(reg, "t", ws, ev.sink(), [] { return false; });
  ASSERT_TRUE(tok);
  auto a = park("a", "t", *tok);
  auto b = park("b", "t", *tok);
  auto other = park("c", "u", "other-token");
  card_bridge_release_task(reg, "t", "no decision can arrive anymore");
  EXPECT_EQ(answer(*a), "the task ended: no decision can arrive anymore");
  EXPECT_EQ(answer(*b), "the task ended: no decision can arrive anymore");
  EXPECT_EQ(ev.closed, (std::vector<std::string>{"a:2", "b:2"}));
  EXPECT_FALSE(card_bridge_task_registered(reg, "t"));
  EXPECT_FALSE(other->wait_for(milliseconds(0)));
  EXPECT_EQ(reg.pending.size(), 1u);
}

// The old run's release, coming after a restart under the same id, leaves
// the new run's token and requests alone.
TEST_F(RegistryTest, OldRunsReleaseKeepsTheRestartedRun) {
  Events first, second;
  auto t1 = card_bridge_register_task(reg, "t", ws, first.sink(), [] { return false; });
  auto t2 = card_bridge_register_task(reg, "t", ws, second.sink(), [] { return false; });
  ASSERT_TRUE(t1 && t2);
  auto waiting = park("r2", "t", *t2);
  // Only the run whose step waits has its clock stopped.
  EXPECT_FALSE(card_bridge_token_waiting(reg, *t1));
  EXPECT_TRUE(card_bridge_token_waiting(reg, *t2));
  card_bridge_release_token(reg, *t1, "no decision can arrive anymore");
  EXPECT_TRUE(card_bridge_lookup_task(reg, *t2));
  EXPECT_FALSE(waiting->wait_for(milliseconds(0)));
  card_bridge_release_token(reg, *t2, "no decision can arrive anymore");
  EXPECT_FALSE(card_bridge_token_waiting(reg, *t2));
  EXPECT_EQ(answer(*waiting), "the task ended: no decision can arrive anymore");
  EXPECT_EQ(second.closed, (std::vector<std::string>{"r2:2"}));
}

}  // namespace
}  // namespace korvane::test
