// The real coding-agent tool (the pinned npm package that scripts/setup
// caches), run fully offline against the Messages-API stand-in; each test
// also shows the tool reached nothing but loopback.
#include <future>
#include <sstream>
#include <thread>

#include "agent/card_bridge_http.h"
#include "agent/provider_approval.h"
#include "agent/provider_detect.h"
#include "agent/provider_session.h"
#include "agent_tool/real_tool.h"
#include "app/app_error.h"
#include "cards/kill_switch.h"
#include "store/db_state.h"
#include "store/schema.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;

// Members of a process group that still run; a killed one that waits to be
// reaped by its parent does not count.
int live_in_group(pid_t group) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 > stat.size()) continue;
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new MessagesApiEnv);

class RealToolTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!fs::exists(kTool)) GTEST_SKIP() << "the tool is not installed at " << kTool << " (run scripts/setup)";
    ASSERT_NE(g_api, nullptr) << "the Messages-API stand-in did not start";
    write_tool_wrapper(bin, root);
    fs::create_directories(mods_dir());
    std::string err;
    db.conn = Sqlite::open(":memory:", &err);
    ASSERT_TRUE(db.conn) << err;
    ASSERT_TRUE(db_migrate(*db.conn));
  }

  void TearDown() override {
    if (!IsSkipped()) expect_only_loopback(root);
    AgentTest::TearDown();
  }

  ProviderTaskInput input(const std::string& prompt, bool write, const std::string& id) {
    ProviderTaskInput in = task_input(id, prompt, log, ks);
    // Generous: a healthy run ends long before; only a broken one waits this out.
    in.limits.task = milliseconds(180000);
    in.limits.probe = milliseconds(30000);
    if (write) {
      in.paused_check = [this] { return kill_switch_is_paused(ks); };
      in.bridge_open = card_bridge_opener(card_bridge_registry());
    }
    return in;
  }

  std::future<Result<ProviderTaskResult>> start(const std::string& prompt, bool write, const std::string& id) {
    return std::async(std::launch::async, [this, in = input(prompt, write, id)] { return provider_task_validate(in, sessions); });
  }

  // Waits until a frame of this kind arrived (or the task ended without one).
  std::optional<Json> wait_frame(const std::string& kind, std::future<Result<ProviderTaskResult>>& fut) {
    auto find = [&]() -> std::optional<Json> {
      std::lock_guard lk(log.mu);
      for (const auto& f : log.frames)
        if (f["kind"] == kind) return f;
      return std::nullopt;
    };
    for (;;) {
      if (auto f = find()) return f;
      // Every frame of a task is sent before its reply: one more look once it ended.
      if (fut.wait_for(milliseconds(20)) == std::future_status::ready) return find();
    }
  }

  // The operator's answer as the interface gives it: an allow carries the
  // approved card that names the request.
  std::string decide(const std::string& request_id, bool allow) {
    const std::string card = "card-" + request_id;
    auto st = db.conn->prepare(
        "INSERT INTO cards (id, kind, title, source_kind, source_ref, status, hash, ts, payload_json) "
        "VALUES (?1, 'decision', 't', 'system', 'provider:t', ?2, ?1, 1, ?3)");
    EXPECT_TRUE(st);
    st->bind_all(card, std::string(allow ? "approved" : "rejected"),
                 R"({"handler":"provider-approve","handlerPayload":{"requestId":")" + request_id + R"("}})");
    EXPECT_TRUE(st->step());
    return provider_approval_decide(card_bridge_registry(), db, ks, request_id, allow, card);
  }

  std::string api_log() { return read_file(g_api->log); }

  KillSwitchState ks;
  ProviderSessions sessions;
  FrameLog log;
  DbState db;
};

TEST_F(RealToolTest, StatusReportsTheInstalledVersionAndRunnable) {
  ProviderStatus s = provider_claude_status(ks, milliseconds(30000));
  EXPECT_TRUE(s.installed);
  EXPECT_TRUE(s.runnable);
  EXPECT_EQ(s.version, kToolVersion);
  EXPECT_EQ(s.path, (bin / "claude").string());
}

// One gated step of a write task, from the tool's ask to its answer.
TEST_F(RealToolTest, WriteTaskAsksAndTheDecisionDecidesTheFile) {
  struct Case {
    const char* name;
    bool allow;
    uint64_t denials;
  };
  for (const Case& c : {Case{"approved", true, 0}, Case{"declined", false, 1}}) {
    log.frames.clear();
    const fs::path target = mods_dir() / (std::string(c.name) + ".json");
    auto fut = start("WRITE " + target.string() + " :: {\"greeting\":\"hello\"}", true, std::string("w-") + c.name);
    auto ask = wait_frame("ask", fut);
    if (!ask) {
      auto r = fut.get();
      FAIL() << c.name << ": the task ended without asking: "
             << (r ? json_dump(provider_task_result_json(*r)) : app_error_text(r.error())) << " frames "
             << [&] { std::string all; for (const auto& f : log.frames) all += json_dump(f) + "\n"; return all; }();
    }
    EXPECT_EQ((*ask)["tool"], "Write") << c.name;
    EXPECT_EQ((*ask)["target"], target.string()) << c.name;
    EXPECT_EQ((*ask)["targetExists"], false) << c.name;
    EXPECT_EQ((*ask)["loadsAsMod"], true) << c.name;
    EXPECT_EQ(decide((*ask)["requestId"], c.allow), "delivered") << c.name;
    auto r = fut.get();
    ASSERT_TRUE(r) << c.name << ": " << app_error_text(r.error());
    EXPECT_TRUE(r->ok) << c.name << ": " << r->detail.value_or("");
    EXPECT_EQ(r->permission_denials, c.denials) << c.name;
    EXPECT_EQ(fs::exists(target), c.allow) << c.name;
    if (c.allow) {
      EXPECT_EQ(read_file(target), R"({"greeting":"hello"})") << c.name;
    }
    auto kinds = log.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "ask"), 1) << c.name;
  }
  EXPECT_TRUE(card_bridge_registry().tasks.empty());
}

// A step nobody answers is refused: its time runs out, or everything is
// stopped while it waits. Either way the card is withdrawn and nothing is written.
TEST_F(RealToolTest, AnUnansweredStepIsDeniedAndItsAskClosed) {
  struct Case {
    const char* name;
    bool panic;
    std::vector<std::string> closed;  // the panic stop ends the wait and the task: whichever sees it first closes the ask
  };
  const auto saved = card_bridge_registry().decision_timeout;
  for (const Case& c : {Case{"time runs out", false, {"timeout"}},
                        Case{"panic stop while it waits", true, {"paused", "task-ended"}}}) {
    log.frames.clear();
    ks.paused = false;
    card_bridge_registry().decision_timeout = c.panic ? saved : milliseconds(500);
    const fs::path target = mods_dir() / "unanswered.json";
    auto fut = start("WRITE " + target.string() + " :: {}", true, std::string("w-") + c.name);
    ASSERT_TRUE(wait_frame("ask", fut)) << c.name;
    if (c.panic) ks.paused = true;
    auto closed = wait_frame("ask-closed", fut);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_NE(std::find(c.closed.begin(), c.closed.end(), (*closed)["detail"].get<std::string>()), c.closed.end())
        << c.name << ": " << (*closed)["detail"];
    EXPECT_EQ((*closed)["requestId"], (*wait_frame("ask", fut))["requestId"]) << c.name;
    auto r = fut.get();
    ASSERT_TRUE(r) << c.name << ": " << app_error_text(r.error());
    if (c.panic) {
      EXPECT_TRUE(r->stopped) << c.name;
      EXPECT_EQ(r->detail, "paused (panic-stop)") << c.name;
    } else {
      EXPECT_EQ(r->permission_denials, 1u) << c.name;
    }
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
  card_bridge_registry().decision_timeout = saved;
  EXPECT_TRUE(card_bridge_registry().pending.empty());
}

TEST_F(RealToolTest, TargetOutsideTheWorkspaceIsDeniedWithoutAnAsk) {
  const fs::path outside = root / "outside.json";
  auto r = start("WRITE " + outside.string() + " :: {}", true, "w-outside").get();
  ASSERT_TRUE(r) << app_error_text(r.error());
  EXPECT_EQ(r->permission_denials, 1u);
  EXPECT_FALSE(fs::exists(outside));
  auto kinds = log.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "ask"), 0);
}

TEST_F(RealToolTest, PanicStopEndsARunningWriteTask) {
  auto fut = start("WAIT", true, "w-panic");
  ASSERT_TRUE(wait_frame("init", fut)) << "the tool never started";
  ks.paused = true;
  // The runner's 250 ms tick sees it; the bound only keeps a broken run from hanging the test.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r) << app_error_text(r.error());
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->detail, "paused (panic-stop)");
  const pid_t group = std::atoi(read_file(root / "tool-pid").c_str());
  ASSERT_GT(group, 0);
  // Killed with the task: nothing of the group runs on (the bound only keeps a broken kill from hanging).
  for (int i = 0; i < 500 && live_in_group(group) > 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(live_in_group(group), 0) << "the tool's process group outlived the task";
  EXPECT_TRUE(card_bridge_registry().tasks.empty());
  EXPECT_TRUE(sessions.entries.empty());
}

// A task may look inside the workspace only: what lies outside, directly,
// through a search or through a link, never reaches the API. A read-only task
// is held by the tool's own setting; a write task's reads outside go to the
// card bridge, whose fence denies them without asking the operator.
TEST_F(RealToolTest, NoTaskReadsOutsideTheWorkspace) {
  const std::string secret = "PLANTED-OUTSIDE-7f3c";
  write_file(root / "private" / "planted.txt", secret + "\n", false);
  write_file(mods_dir() / "inside.txt", "INSIDE-MARKER-91b2\n", false);
  fs::create_symlink(root / "private" / "planted.txt", mods_dir() / "link.txt");
  struct Case {
    const char* name;
    bool write;
    std::string prompt;
    uint64_t denials;
  };
  const std::vector<Case> cases = {
      {"read-only: a file outside", false, "READ " + (root / "private" / "planted.txt").string(), 1},
      {"read-only: a search outside", false, "GREP PLANTED " + (root / "private").string(), 1},
      {"read-only: a link inside to a file outside", false, "READ " + (mods_dir() / "link.txt").string(), 1},
      {"read-only: a file inside", false, "READ " + (mods_dir() / "inside.txt").string(), 0},
      {"write: a file outside", true, "READ " + (root / "private" / "planted.txt").string(), 1},
      {"write: a link inside to a file outside", true, "READ " + (mods_dir() / "link.txt").string(), 1},
  };
  for (const auto& c : cases) {
    log.frames.clear();
    auto r = start(c.prompt, c.write, "r-task").get();
    ASSERT_TRUE(r) << c.name << ": " << app_error_text(r.error());
    EXPECT_EQ(r->permission_denials, c.denials) << c.name;
    auto kinds = log.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "ask"), 0) << c.name;
  }
  const std::string sent = api_log();
  EXPECT_EQ(sent.find(secret), std::string::npos) << "the planted file's contents reached the API";
  // The check can see a leak: what the task may read does reach the API.
  EXPECT_NE(sent.find("INSIDE-MARKER-91b2"), std::string::npos);
}

}  // namespace
}  // namespace korvane::test
