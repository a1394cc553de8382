// The bridge's JSON-RPC dispatch and the approve flow.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/card_bridge_mcp.h"
#include "agent_fixture.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;

TEST(AgentMcp, DispatchTable) {
  struct Case {
    const char* name;
    std::string request;
    JsonRpcOutcome::Kind kind;
    std::string reply;  // compact JSON of the reply, when there is one
  };
  std::vector<Case> cases = {
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", JsonRpcOutcome::Kind::NoReply, ""},
      {"null id", R"({"id":null,"method":"tools/call","params":{"name":"approve"}})", JsonRpcOutcome::Kind::NoReply, ""},
      {"initialize echoes the version", R"({"id":1,"method":"initialize","params":{"protocolVersion":"x-1"}})",
       JsonRpcOutcome::Kind::Reply,
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"x-1","serverInfo":{"name":"dirurar","version":"0.5.0"}}})"},
      {"initialize without params", R"({"id":"a","method":"initialize"})", JsonRpcOutcome::Kind::Reply,
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"dirurar","version":"0.5.0"}}})"},
      {"tools/list", R"({"id":[1],"method":"tools/list"})", JsonRpcOutcome::Kind::Reply,
       R"({"id":[1],"jsonrpc":"2.0","result":{"tools":[{"description":"Ask the operator to allow or deny one tool action.","inputSchema":{"additionalProperties":true,"type":"object"},"name":"approve"}]}})"},
      {"other tool", R"({"id":2,"method":"tools/call","params":{"name":"write"}})", JsonRpcOutcome::Kind::Reply,
       R"({"error":{"code":-32602,"message":"unknown tool"},"id":2,"jsonrpc":"2.0"})"},
      {"no tool_name", R"({"id":3,"method":"tools/call","params":{"name":"approve","arguments":{"input":{}}}})",
       JsonRpcOutcome::Kind::Reply,
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"behavior\":\"deny\",\"message\":\"malformed permission request.\"}","type":"text"}]}})"},
      {"unknown method", R"({"id":4,"method":"server/discover"})", JsonRpcOutcome::Kind::Reply,
       R"({"error":{"code":-32601,"message":"method not found"},"id":4,"jsonrpc":"2.0"})"},
      {"method not a string", R"({"id":5,"method":7})", JsonRpcOutcome::Kind::Reply,
       R"({"error":{"code":-32601,"message":"method not found"},"id":5,"jsonrpc":"2.0"})"},
      {"approve call", R"({"id":6,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Write","input":{"file_path":3,"path":"a.json"}}}})",
       JsonRpcOutcome::Kind::Approve, ""},
  };
  for (const auto& c : cases) {
    auto out = card_bridge_jsonrpc(SortedJson::parse(c.request));
    EXPECT_EQ(out.kind, c.kind) << c.name;
    if (c.kind == JsonRpcOutcome::Kind::Reply) {
      EXPECT_EQ(out.reply.dump(), c.reply) << c.name;
    }
  }
  auto call = card_bridge_jsonrpc(SortedJson::parse(cases.back().request)).call;
  EXPECT_EQ(call.tool_name, "Write");
  EXPECT_EQ(call.target, "a.json");
}

TEST(AgentMcp, TargetKind) {
  EXPECT_EQ(tool_input_target_kind(SortedJson::parse(R"({"pattern":"*.json","path":"p"})")),
            std::make_pair(std::string("p"), true));
  EXPECT_EQ(tool_input_target_kind(SortedJson::parse(R"({"file_path":1,"query":""})")),
            std::make_pair(std::string(""), false));
  EXPECT_EQ(tool_input_target_kind(SortedJson::parse(R"({"content":"x"})")), std::nullopt);
}

class ApproveTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ws = root / "ws";
    std::filesystem::create_directories(ws);
    reg.decision_timeout = milliseconds(60000);
    auto t = card_bridge_register_task(reg, "t", ws, [this](const BridgeEvent& e) { events.push(e); },
                                       [this] { return paused.load(); });
    ASSERT_TRUE(t);
    token = *t;
    task = *card_bridge_lookup_task(reg, token);
  }
  ApproveCall call(const std::string& input) {
    ApproveCall c;
    c.tool_name = "Write";
    c.id = 9;
    c.input = SortedJson::parse(input);
    return c;
  }
  std::future<SortedJson> start(const ApproveCall& c) {
    return std::async(std::launch::async, [this, c] { return card_bridge_approve(c, task, token, reg, milliseconds(20)); });
  }
  static std::string decision(const SortedJson& reply) { return reply["result"]["content"][0]["text"]; }

  struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<BridgeEvent> list;
    void push(const BridgeEvent& e) {
      std::lock_guard lk(mu);
      list.push_back(e);
      cv.notify_all();
    }
    BridgeEvent wait(size_t n) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(20), [&] { return list.size() >= n; });
      return list.size() >= n ? list[n - 1] : BridgeEvent{.request_id = "<none>"};
    }
  } events;
  CardBridgeRegistry reg;
  std::filesystem::path ws;
  std::string token;
  BridgeTaskEntry task;
  std::atomic<bool> paused{false};
};

TEST_F(ApproveTest, AllowEchoesTheInputSorted) {
  auto f = start(call(R"({"file_path":"new.json","content":"{}"})"));
  auto ask = events.wait(1);
  EXPECT_FALSE(ask.closed);
  EXPECT_EQ(ask.target, "new.json");
  EXPECT_EQ(ask.target_exists, false);
  EXPECT_EQ(ask.loads_as_mod, true);
  EXPECT_EQ(ask.request_id.size(), 22u);
  // The operator sees what the step will write, and the request keeps it to check the card against.
  EXPECT_EQ(json_dump(*ask.input), R"({"content":"{}","file_path":"new.json"})");
  auto kept = card_bridge_pending_input(reg, ask.request_id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->dump(), R"({"content":"{}","file_path":"new.json"})");
  EXPECT_TRUE(card_bridge_token_waiting(reg, token));
  EXPECT_EQ(card_bridge_deliver_decision(reg, ask.request_id, true), DeliverOutcome::Delivered);
  EXPECT_EQ(decision(f.get()), R"({"behavior":"allow","updatedInput":{"content":"{}","file_path":"new.json"}})");
}

TEST_F(ApproveTest, DecisionsAndEndsTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& request_id)> act;
    std::string want;
    std::optional<ClosedOutcome> closed;
  };
  std::vector<Case> cases = {
      {"operator declines", [&](const std::string& id) { card_bridge_deliver_decision(reg, id, false); },
       R"({"behavior":"deny","message":"the operator declined this action."})", std::nullopt},
      {"panic stop while waiting", [&](const std::string&) { paused = true; },
       R"({"behavior":"deny","message":"the appliance is paused."})", ClosedOutcome::Paused},
      {"task ends", [&](const std::string&) { card_bridge_release_token(reg, token, "no decision can arrive anymore"); },
       R"({"behavior":"deny","message":"the task ended: no decision can arrive anymore"})", ClosedOutcome::TaskEnded},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    paused = false;
    auto f = start(call(R"({"file_path":"a.json"})"));
    auto ask = events.wait(++seen);
    c.act(ask.request_id);
    EXPECT_EQ(decision(f.get()), c.want) << c.name;
    if (c.closed) {
      auto closed = events.wait(++seen);
      EXPECT_TRUE(closed.closed) << c.name;
      EXPECT_EQ(closed.outcome, *c.closed) << c.name;
      EXPECT_EQ(closed.request_id, ask.request_id) << c.name;
    }
  }
}

TEST_F(ApproveTest, TimeOutClosesTheAsk) {
  reg.decision_timeout = milliseconds(100);
  auto f = start(call(R"({"pattern":"*.json"})"));
  EXPECT_EQ(decision(f.get()), R"({"behavior":"deny","message":"no decision arrived in time."})");
  EXPECT_EQ(events.wait(2).outcome, ClosedOutcome::Timeout);
}

TEST_F(ApproveTest, DeniedBeforeAnythingIsShown) {
  struct Case {
    const char* name;
    std::string input;
    bool paused;
    std::string want;
  };
  std::vector<Case> cases = {
      {"outside the workspace", R"({"file_path":"../x.json"})", false,
       std::string(R"({"behavior":"deny","message":")") + kFenceDenial + "\"}"},
      {"paused", R"({"file_path":"a.json"})", true, R"({"behavior":"deny","message":"the appliance is paused."})"},
  };
  for (const auto& c : cases) {
    paused = c.paused;
    EXPECT_EQ(decision(card_bridge_approve(call(c.input), task, token, reg)), c.want) << c.name;
  }
  card_bridge_release_token(reg, token, "gone");
  paused = false;
  EXPECT_EQ(decision(card_bridge_approve(call("{}"), task, token, reg)),
            R"({"behavior":"deny","message":"the task ended: no decision can arrive anymore"})");
  EXPECT_TRUE(events.list.empty());
  EXPECT_TRUE(reg.pending.empty());
}

}  // namespace
}  // namespace korvane::test
