// The operator's decision on a waiting request, checked against the card
// that must name it.
#include <gtest/gtest.h>

#include "agent/provider_approval.h"
#include "agent_fixture.h"
#include "cards/kill_switch.h"
#include "store/db_state.h"
#include "store/schema.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;

class ApprovalTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    std::string err;
    db.conn = Sqlite::open(":memory:", &err);
    ASSERT_TRUE(db.conn) << err;
    ASSERT_TRUE(db_migrate(*db.conn));
    ws = root / "ws";
    std::filesystem::create_directories(ws);
  }
  void card(const std::string& id, const std::string& status, const std::optional<std::string>& payload) {
    auto st = db.conn->prepare(
        "INSERT OR REPLACE INTO cards (id, kind, title, source_kind, source_ref, status, hash, ts, payload_json) "
        "VALUES (?1, 'approval', 't', 'provider', 'r', ?2, 'h', 1, ?3)");
    ASSERT_TRUE(st);
    st->bind_all(id, status, payload);
    ASSERT_TRUE(st->step());
  }
  std::shared_ptr<ApprovalReply> park(const std::string& rid, const std::string& target = "a.json") {
    auto reply = std::make_shared<ApprovalReply>();
    card_bridge_add_pending(reg, rid,
                            PendingApproval{"t", "tok", target, true,
                                            std::make_shared<const std::function<bool()>>([] { return false; }),
                                            std::make_shared<const std::filesystem::path>(ws), reply,
                                            std::make_shared<const SortedJson>(SortedJson{
                                                {"file_path", target}, {"content", "{\"greeting\":\"hi\"}"}})});
    return reply;
  }
  int64_t allowed_rows() {
    auto st = db.conn->prepare(
        "SELECT COUNT(*) FROM action_log WHERE watcher_id = 'system:provider-write' AND "
        "classification = 'provider_write_allowed' AND card_id = 'c1'");
    EXPECT_TRUE(st && st->step());
    return st->i64(0);
  }
  // A card as the interface stores it: it names the request and shows its input.
  static std::string payload(const std::string& handler, const std::string& rid, const std::string& target = "a.json",
                             const std::string& content = R"({\"greeting\":\"hi\"})") {
    return R"({"handler":")" + handler + R"(","handlerPayload":{"requestId":")" + rid +
           R"(","input":{"content":")" + content + R"(","file_path":")" + target + R"("}}})";
  }

  CardBridgeRegistry reg;
  DbState db;
  KillSwitchState ks;
  std::filesystem::path ws;
};

TEST_F(ApprovalTest, AllowNeedsAnApprovedCardNamingTheRequest) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> payload;
  };
  std::vector<Case> refused = {
      {"pending card", "pending", payload("provider-approve", "r1")},
      {"rejected card", "rejected", payload("provider-approve", "r1")},
      {"another request", "approved", payload("provider-approve", "r2")},
      {"another handler", "approved", payload("send-mail", "r1")},
      {"no payload", "approved", std::nullopt},
      {"payload not JSON", "approved", "{"},
      {"no handler payload", "approved", R"({"handler":"provider-approve"})"},
      // What the operator approved is what the step may write, nothing else.
      {"card shows other content", "approved", payload("provider-approve", "r1", "a.json", R"({\"greeting\":\"bye\"})")},
      {"card shows another file", "approved", payload("provider-approve", "r1", "b.json")},
      {"card shows no input", "approved", R"({"handler":"provider-approve","handlerPayload":{"requestId":"r1"}})"},
  };
  auto reply = park("r1");
  for (const auto& c : refused) {
    card("c1", c.status, c.payload);
    EXPECT_EQ(provider_approval_decide(reg, db, ks, "r1", true, "c1"), "unauthorized") << c.name;
    EXPECT_FALSE(reply->wait_for(milliseconds(0))) << c.name;  // still waiting
  }
  EXPECT_EQ(provider_approval_decide(reg, db, ks, "r1", true, std::nullopt), "unauthorized");
  EXPECT_EQ(provider_approval_decide(reg, db, ks, "r1", true, "no-such-card"), "unauthorized");
  EXPECT_EQ(allowed_rows(), 0);

  // The same input in another key order is the same input.
  card("c1", "approved",
       R"({"handler":"provider-approve","handlerPayload":{"input":{"file_path":"a.json","content":"{\"greeting\":\"hi\"}"},"requestId":"r1"}})");
  EXPECT_EQ(provider_approval_decide(reg, db, ks, "r1", true, "c1"), "delivered");
  auto answered = reply->wait_for(milliseconds(0));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, std::nullopt);  // allow
  EXPECT_EQ(allowed_rows(), 1);
  // Repeated: nothing waits any more, and no second row.
  EXPECT_EQ(provider_approval_decide(reg, db, ks, "r1", true, "c1"), "released");
  EXPECT_EQ(allowed_rows(), 1);
}

TEST_F(ApprovalTest, DenyPauseAndFence) {
  auto denied = park("d");
  EXPECT_EQ(provider_approval_decide(reg, db, ks, "d", false, std::nullopt), "delivered");
  EXPECT_EQ(*denied->wait_for(milliseconds(0)), "the operator declined this action.");

  ks.paused = true;
  auto paused = park("p");
  EXPECT_EQ(provider_approval_decide(reg, db, ks, "p", true, "c1"), "paused");
  EXPECT_EQ(*paused->wait_for(milliseconds(0)), "the operator declined this action.");
  EXPECT_EQ(provider_approval_decide(reg, db, ks, "nothing-waits", true, "c1"), "released");
  ks.paused = false;

  auto outside = park("f", (root / "elsewhere.json").string());
  card("c1", "approved", payload("provider-approve", "f", (root / "elsewhere.json").string()));
  EXPECT_EQ(provider_approval_decide(reg, db, ks, "f", true, "c1"), "fence");
  EXPECT_EQ(*outside->wait_for(milliseconds(0)), kFenceDenial);
  EXPECT_EQ(allowed_rows(), 0);
}

}  // namespace
}  // namespace korvane::test
