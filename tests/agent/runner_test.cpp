// Task starts and runs against the stand-in tool: refusals, endings, frames,
// stop, panic stop, time limit, and what the tool receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "agent/card_bridge_http.h"
#include "agent/provider_command.h"
#include "agent/provider_session.h"
#include "agent_fixture.h"
#include "cards/kill_switch.h"
#include "kernel/app_error.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;

class RunnerTest : public AgentTest {
 protected:
  ProviderTaskInput input(const std::string& prompt, const std::string& id = "t1") {
    ProviderTaskInput in = task_input(id, prompt, log, ks);
    // Long enough never to end a healthy run; short where a test waits on them.
    in.limits.task = milliseconds(60000);
    in.limits.stderr_read = milliseconds(300);
    in.limits.exit_wait = milliseconds(300);
    return in;
  }
  Result<ProviderTaskResult> run(const std::string& prompt) { return provider_task_validate(input(prompt), sessions); }
  std::string reply(const Result<ProviderTaskResult>& r) {
    return r ? json_dump(provider_task_result_json(*r)) : app_error_text(r.error());
  }
  std::vector<std::string> seen_args() {
    auto args = read_file(mods_dir() / "seen-args");
    std::vector<std::string> got;
    for (size_t s = 0, e; (e = args.find('\0', s)) != std::string::npos; s = e + 1) got.push_back(args.substr(s, e - s));
    return got;
  }
  void wait_for_frames(size_t n) {
    for (int i = 0; i < 2000 && log.size() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
  }
  std::string trouble(const std::string& detail, bool stopped) {
    return R"({"ok":false,"stopped":)" + std::string(stopped ? "true" : "false") + R"(,"answer":null,"detail":)" +
           json_dump(Json(detail)) + R"(,"durationMs":null,"costUsd":null,"outputTokens":null,"permissionDenials":0})";
  }

  KillSwitchState ks;
  ProviderSessions sessions;
  FrameLog log;
};

TEST_F(RunnerTest, StartRefusals) {
  install_stand_in();
  struct Case {
    const char* name;
    bool paused;
    std::string id, prompt, aim;
    std::string want;
  };
  std::vector<Case> cases = {
      {"panic stop before anything", true, "", "", "automations", "provider: paused (panic-stop)"},
      {"blank id", false, " \t", "q", "automations", "provider: a task needs an id and a question. No task was started."},
      {"white-space prompt", false, "t", "\u3000\n ", "automations",
       "provider: a task needs an id and a question. No task was started."},
      {"leading hyphen after blanks", false, "t", " \t-p evil", "automations",
       "provider: a task can't start with '-'. Write it as a plain sentence."},
      {"prompt too long for one argument", false, "t", std::string(kProviderPromptMaxBytes + 1, 'a'), "automations",
       "provider: a task's question can be at most 128 KiB long. Shorten it; no task was started."},
      {"aim with capital", false, "t", "q", "Automations",
       "provider: unknown task aim 'Automations'. No task was started."},
      {"aim with leading blank", false, "t", "q", " automations",
       "provider: unknown task aim ' automations'. No task was started."},
  };
  for (const auto& c : cases) {
    ks.paused = c.paused;
    auto in = input(c.prompt, c.id);
    in.aim = c.aim;
    EXPECT_EQ(reply(provider_task_validate(in, sessions)), c.want) << c.name;
    EXPECT_TRUE(sessions.entries.empty()) << c.name;
  }
  EXPECT_TRUE(log.kinds().empty());
}

TEST_F(RunnerTest, ToolRefusals) {
  struct Case {
    const char* name;
    std::string script;
    bool executable;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no tool", "", false, "provider: Claude Code was not found on this computer."},
      {"not runnable", stand_in_script("2.1.0"), false,
       "provider: the Claude Code on this computer is a kind this app cannot start."},
      {"too old", stand_in_script("1.0.98"), true,
       "provider: this Claude Code (1.0.98) is too old to run tasks. Version 2 or newer is needed."},
      {"unreadable version", "#!/bin/sh\necho v2\n", true,
       "provider: this Claude Code (version unreadable) is too old to run tasks. Version 2 or newer is needed."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(bin / "claude");
    if (!c.script.empty()) write_file(bin / "claude", c.script, c.executable);
    EXPECT_EQ(reply(run("q")), c.want) << c.name;
  }
  // The aim is judged before the tool.
  auto in = input("q");
  in.aim = "mail";
  std::filesystem::remove(bin / "claude");
  EXPECT_EQ(reply(provider_task_validate(in, sessions)), "provider: unknown task aim 'mail'. No task was started.");
}

TEST_F(RunnerTest, NormalRunStreamsFramesAndAnswers) {
  install_stand_in();
  auto r = run("What is in here?");
  EXPECT_EQ(reply(r),
            R"({"ok":true,"stopped":false,"answer":"all done","detail":"success","durationMs":1200,"costUsd":0.25,"outputTokens":42,"permissionDenials":1})");
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"init", "say", "doing", "done"}));
  EXPECT_EQ(log.frames[1]["text"], "Hel");  // the carriage return before the line feed is gone
  EXPECT_EQ(log.frames[2]["target"], "a.json");
  EXPECT_TRUE(sessions.entries.empty());
  // The id is free again.
  EXPECT_TRUE(run("again"));
}

// The question reaches the tool on its standard input, from a file only the
// operator can read, never on the command line every local user can read;
// the environment is the kept few (the operator's proxy among them); git
// answers that there is no repository.
TEST_F(RunnerTest, TheToolReceivesPromptEnvironmentAndWorkspace) {
  install_stand_in();
  setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
  setenv("CLAUDE_CODE_USE_VERTEX", "1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  const std::string prompt = "record: \"quoted\" 'and'\nmore  lines $HOME `x`";
  ASSERT_TRUE(run(prompt));
  unsetenv("HTTPS_PROXY");
  auto got = seen_args();
  ASSERT_EQ(got.size(), 45u);
  const std::string settings = got[12];
  EXPECT_EQ(got, provider_args_read_only(settings));
  for (const auto& a : got) EXPECT_EQ(a.find("quoted"), std::string::npos) << "the question is on the command line";
  EXPECT_EQ(read_file(mods_dir() / "seen-prompt"), prompt);
  // The settings come from a private file, gone with the task; the
  // workspace's own settings are never loaded.
  EXPECT_EQ(read_file(mods_dir() / "seen-settings"), provider_task_settings({}));
  EXPECT_EQ(read_file(mods_dir() / "seen-settings-mode"), "600\n700\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(settings).parent_path()));
  auto env = read_file(mods_dir() / "seen-env");
  for (const char* gone : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_USE_VERTEX"})
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  // The operator's proxy is how the tool reaches its service.
  EXPECT_NE(env.find("HTTPS_PROXY=http://127.0.0.1:9"), std::string::npos);
  EXPECT_NE(env.find("DISABLE_AUTOUPDATER=1"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"), std::string::npos);
  EXPECT_EQ(read_file(mods_dir() / "seen-git"),
            "fatal: not a git repository (or any of the parent directories): .git\nexit 128\n");
  EXPECT_EQ(read_file(mods_dir() / "seen-cwd"), std::filesystem::canonical(mods_dir()).string() + "\n");
}

TEST_F(RunnerTest, EndingsTable) {
  install_stand_in();
  struct Case {
    const char* name;
    std::string prompt;
    std::string want;
    std::vector<std::string> kinds;
  };
  std::vector<Case> cases = {
      {"two results: the second counts", "two results",
       R"({"ok":false,"stopped":false,"answer":"second","detail":"error_max_turns","durationMs":null,"costUsd":null,"outputTokens":null,"permissionDenials":2})",
       {"done", "done"}},
      {"refused tool in init", "bash tool", trouble("refused: the tool 'Bash' appeared in a read-only task.", false),
       {"trouble"}},
      {"hook", "hook", trouble("refused: a workspace hook appeared in a read-only task.", false), {"init", "trouble"}},
      {"only standard error", "stderr only", trouble("Claude Code ended without an answer: something broke", false),
       {"trouble"}},
      {"silent exit code", "exit three", trouble("Claude Code ended without an answer (exit 3).", false), {"trouble"}},
      {"bad UTF-8 line", "bad utf8", trouble("Claude Code ended without an answer.", false), {"trouble"}},
      {"standard error flood does not block", "flood",
       R"({"ok":true,"stopped":false,"answer":"all done","detail":"success","durationMs":1200,"costUsd":0.25,"outputTokens":42,"permissionDenials":1})",
       {"done"}},
  };
  for (const auto& c : cases) {
    log.frames.clear();
    EXPECT_EQ(reply(run(c.prompt)), c.want) << c.name;
    EXPECT_EQ(log.kinds(), c.kinds) << c.name;
  }
}

TEST_F(RunnerTest, StandardErrorTailKeepsTheLast400Characters) {
  std::string script = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 2.0.0; exit 0; fi\n"
                       "head -c 1000 /dev/zero | tr '\\0' 'a' >&2; printf 'é%.0s' $(seq 1 399) >&2; exit 1\n";
  write_file(bin / "claude", script, true);
  auto r = run("q");
  ASSERT_TRUE(r);
  std::string tail = "a";
  for (int i = 0; i < 399; ++i) tail += "é";
  EXPECT_EQ(*r->detail, "Claude Code ended without an answer: " + tail);
}

TEST_F(RunnerTest, TimeLimitWinsOverAResult) {
  install_stand_in();
  auto in = input("result then hang");
  in.limits.task = milliseconds(400);
  EXPECT_EQ(reply(provider_task_validate(in, sessions)), trouble("the task ran past 5 minutes and was stopped.", false));
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"done", "trouble"}));
}

TEST_F(RunnerTest, OperatorStopEndsTheRun) {
  install_stand_in();
  auto fut = std::async(std::launch::async, [&] { return run("hang"); });
  wait_for_frames(1);
  // A second start under the running id is refused.
  EXPECT_EQ(reply(run("hang")), "provider: a task with this id is already running.");
  provider_task_stop(sessions, "t1");
  EXPECT_EQ(reply(fut.get()), trouble("stopped", true));
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"init", "trouble"}));
}

TEST_F(RunnerTest, PanicStopEndsTheRun) {
  install_stand_in();
  auto fut = std::async(std::launch::async, [&] { return run("hang"); });
  wait_for_frames(1);
  ks.paused = true;
  EXPECT_EQ(reply(fut.get()), trouble("paused (panic-stop)", true));
}

TEST_F(RunnerTest, PanicStopBeforeStartEndsAtTheFirstTick) {
  install_stand_in();
  ks.paused = true;
  auto stop = std::make_shared<StopSignal>();
  EXPECT_EQ(reply(provider_run_task(input("hang"), stop)), trouble("paused (panic-stop)", true));
}

TEST_F(RunnerTest, StopBeforeTheToolStarts) {
  install_stand_in();
  auto stop = std::make_shared<StopSignal>();
  stop->fire();
  EXPECT_EQ(reply(provider_run_task(input("record"), stop)), trouble("stopped", true));
  EXPECT_FALSE(std::filesystem::exists(mods_dir() / "seen-args"));
}

TEST_F(RunnerTest, WriteTaskWithoutBridgeDoesNotStart) {
  install_stand_in();
  auto in = input("record");
  in.paused_check = [] { return false; };
  EXPECT_EQ(reply(provider_task_validate(in, sessions)),
            "provider: the approval listener could not start: no card bridge");
}

TEST_F(RunnerTest, WriteTaskGetsTheBridgeAndReleasesIt) {
  install_stand_in();
  int released = 0;
  auto in = input("record");
  in.paused_check = [] { return false; };
  in.bridge_open = [&](const std::string& id, const std::filesystem::path& ws, FrameSink, std::function<bool()>)
      -> Result<WriteTaskBridge> {
    EXPECT_EQ(id, "t1");
    EXPECT_EQ(ws, mods_dir());
    return WriteTaskBridge{4242, "TOKEN", [&] { ++released; }, [] { return false; }};
  };
  ASSERT_TRUE(provider_task_validate(in, sessions));
  EXPECT_EQ(released, 1);
  // The bridge address with its token reaches the tool only through a file
  // no other user can read: never on the command line, which anyone can.
  EXPECT_EQ(read_file(mods_dir() / "seen-args").find("TOKEN"), std::string::npos);
  EXPECT_EQ(read_file(mods_dir() / "seen-mcp"), provider_mcp_config(4242, "TOKEN"));
  EXPECT_EQ(read_file(mods_dir() / "seen-mcp-mode"), "600\n");
  auto args = seen_args();
  auto at = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(at, args.end());
  EXPECT_FALSE(std::filesystem::exists(*(at + 1))) << "the file outlived the task";
}

// One endless output line would take all memory: it is left out, the
// operator is told, and the lines after it still count.
TEST_F(RunnerTest, AnOverlongOutputLineIsLeftOut) {
  install_stand_in();
  auto r = run("long line");
  ASSERT_TRUE(r) << reply(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->answer, "all done");
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"init", "trouble", "done"}));
  EXPECT_EQ(log.frames[1]["detail"], kProviderLineCut);
}

// The time limit counts the task's own time: an hour that passes while a
// step waits for the operator does not end the task; the same hour with
// nothing waiting does.
TEST_F(RunnerTest, AStepWaitingForTheOperatorStopsTheTaskClock) {
  install_stand_in();
  struct Case {
    const char* name;
    std::string prompt;
    bool ends_by_time;
  };
  const std::vector<Case> cases = {
      {"a step waits", "write note.json", false},
      {"nothing waits", "hang", true},
  };
  for (const auto& c : cases) {
    log.frames.clear();
    std::atomic<int64_t> offset_ms{0};
    std::atomic<int> reads{0};
    auto in = input(c.prompt, std::string("clock-") + c.name);
    in.limits.tick = milliseconds(10);
    in.limits.clock = [&] {
      ++reads;
      return std::chrono::steady_clock::now() + milliseconds(offset_ms.load());
    };
    in.paused_check = [this] { return kill_switch_is_paused(ks); };
    in.bridge_open = card_bridge_opener(card_bridge_registry());
    auto fut = std::async(std::launch::async, [&] { return provider_task_validate(in, sessions); });
    wait_for_frames(1);  // the ask, or the init line
    offset_ms += 3600000;
    // Let the runner look at its clock a few times after the hour passed.
    for (int seen = reads.load(); reads.load() < seen + 3;) {
      if (fut.wait_for(milliseconds(1)) == std::future_status::ready) break;
    }
    if (!c.ends_by_time) {
      ASSERT_EQ(log.frames[0]["kind"], "ask") << c.name;
      card_bridge_deliver_decision(card_bridge_registry(), log.frames[0]["requestId"], true);
    }
    auto r = fut.get();
    ASSERT_TRUE(r) << c.name << ": " << reply(r);
    if (c.ends_by_time) {
      EXPECT_EQ(reply(r), trouble("the task ran past 5 minutes and was stopped.", false)) << c.name;
    } else {
      EXPECT_EQ(r->answer, "written") << c.name << ": " << reply(r);
      EXPECT_TRUE(std::filesystem::exists(mods_dir() / "note.json")) << c.name;
    }
  }
}

// An old run that is still ending must not remove the entry of a new run
// started under the same id after a stop.
TEST(AgentSessions, OldRunLeavesTheRestartedEntry) {
  ProviderSessions s;
  auto first = provider_sessions_insert(s, "t");
  ASSERT_TRUE(first);
  EXPECT_FALSE(provider_sessions_insert(s, "t"));
  EXPECT_TRUE(provider_sessions_insert(s, "t "));  // byte for byte
  provider_task_stop(s, "t");
  EXPECT_TRUE(first->stop->fired());
  auto second = provider_sessions_insert(s, "t");
  ASSERT_TRUE(second);
  provider_sessions_remove(s, "t", first->generation);
  ASSERT_EQ(s.entries.count("t"), 1u);
  provider_task_stop(s, "t");
  EXPECT_TRUE(second->stop->fired());
  provider_task_stop(s, "t");  // unknown now: nothing happens
  EXPECT_EQ(s.entries.count("t"), 0u);
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

// A write task end to end: the stand-in asks the bridge over HTTP, the ask
// frame reaches the interface, and the operator's decision reaches the tool.
TEST_F(RunnerTest, WriteTaskAsksAndTheDecisionReachesTheTool) {
  install_stand_in();
  struct Case {
    const char* name;
    std::string target;
    std::optional<bool> allow;  // nothing: no ask is expected
    std::string answer;
    uint64_t denials;
    bool written;
  };
  std::vector<Case> cases = {
      {"approved", "note.json", true, "written", 0, true},
      {"declined", "other.json", false, "not written", 1, false},
      {"outside the workspace, no ask", "../outside.json", std::nullopt, "not written", 1, false},
  };
  for (const auto& c : cases) {
    log.frames.clear();
    auto in = input("write " + c.target, std::string("w-") + c.name);
    in.paused_check = [this] { return kill_switch_is_paused(ks); };
    in.bridge_open = card_bridge_opener(card_bridge_registry());
    auto fut = std::async(std::launch::async, [&] { return provider_task_validate(in, sessions); });
    if (c.allow) {
      wait_for_frames(1);
      ASSERT_EQ(log.kinds(), std::vector<std::string>{"ask"}) << c.name;
      Json ask = log.frames[0];
      EXPECT_EQ(ask["tool"], "Write");
      EXPECT_EQ(ask["target"], c.target);
      EXPECT_EQ(ask["targetExists"], false);
      EXPECT_EQ(ask["loadsAsMod"], true);
      EXPECT_EQ(card_bridge_deliver_decision(card_bridge_registry(), ask["requestId"], *c.allow),
                DeliverOutcome::Delivered);
    }
    auto r = fut.get();
    ASSERT_TRUE(r) << c.name << ": " << app_error_text(r.error());
    EXPECT_EQ(r->answer, c.answer) << c.name;
    EXPECT_EQ(r->permission_denials, c.denials) << c.name;
    EXPECT_EQ(std::filesystem::exists(mods_dir() / c.target), c.written) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(mods_dir().parent_path() / "outside.json"));
  EXPECT_TRUE(card_bridge_registry().tasks.empty());
}

}  // namespace
}  // namespace korvane::test
