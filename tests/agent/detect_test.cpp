// Finding the tool, reading its probes, and the status record.
#include <gtest/gtest.h>

#include "agent/provider_detect.h"
#include "agent_fixture.h"
#include "cards/kill_switch.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

TEST_F(AgentTest, LocateTable) {
  const fs::path a = root / "a", b = root / "b", c = root / "c";
  write_file(a / "claude", "#!/bin/sh\n", false);                   // found, cannot be run
  write_file(b / "claude", "#!/bin/sh\n", true);                    // runnable
  write_file(root / "pkg" / "bin" / "real-tool", "#!/bin/sh\n", true);
  fs::create_directories(c);
  fs::create_symlink(root / "pkg" / "bin" / "real-tool", c / "claude");
  fs::create_directories(root / "d" / "claude");                    // a folder, never a tool
  fs::create_directories(root / "e");
  fs::create_symlink(root / "missing", root / "e" / "claude");      // broken link
  write_file(home / ".local" / "bin" / "claude", "#!/bin/sh\n", true);

  struct Case {
    const char* name;
    bool with_home;
    std::string path;
    std::optional<fs::path> want;
    bool runnable;
  };
  const std::string A = a.string(), B = b.string(), C = c.string(), D = (root / "d").string(),
                    E = (root / "e").string();
  std::vector<Case> cases = {
      {"home's local bin wins", true, B, home / ".local" / "bin" / "claude", true},
      {"executable later wins over non-executable first", false, A + ":" + B, b / "claude", true},
      {"only a non-executable file", false, A, a / "claude", false},
      {"link resolved to its file", false, C + ":" + B, root / "pkg" / "bin" / "real-tool", true},
      {"folders and broken links skipped", false, D + ":" + E + ":" + B, b / "claude", true},
      {"relative folders never searched", false, "b:./b:" + A, a / "claude", false},
      {"empty PATH", false, "", std::nullopt, false},
  };
  fs::current_path(root);
  for (const auto& c : cases) {
    auto got = provider_locate_cli(c.with_home ? home.c_str() : (root / "nohome").c_str(), c.path.c_str());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->path, fs::canonical(*c.want)) << c.name;
    EXPECT_EQ(got->runnable, c.runnable) << c.name;
  }
  EXPECT_FALSE(provider_locate_cli(nullptr, nullptr));
}

TEST(AgentVersion, ExtractAndSupport) {
  struct Case {
    std::string out;
    std::optional<std::string> version;
    bool supported;
  };
  std::vector<Case> cases = {
      {"2.1.348 (Claude Code)\n", "2.1.348", true},
      {"Claude Code v2.1 build 3.0.1", "3.0.1", true},
      {"v2.1", std::nullopt, false},
      {"1.0.98 (Claude Code)", "1.0.98", false},
      {".2 2. 10.0", "10.0", true},
      {"no version here", std::nullopt, false},
      {"99999999999.1", "99999999999.1", false},  // beyond 32 bits
      {"\xff 4.0\t", "4.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_extract_version(c.out), c.version) << c.out;
    EXPECT_EQ(provider_version_supported(provider_extract_version(c.out)), c.supported) << c.out;
  }
}

TEST(AgentAuth, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<bool> logged_in;
    std::optional<std::string> email, plan;
  };
  std::vector<Case> cases = {
      {"not JSON", "Logged in", std::nullopt, std::nullopt, std::nullopt},
      {"measured signed out", R"({"loggedIn":false,"apiProvider":"firstParty"})", false, std::nullopt, std::nullopt},
      {"account wins", R"( {"loggedIn":true,"plan":"root","account":{"email":"e@x","subscriptionType":"max"}} )", true,
       "e@x", "max"},
      {"root plan when account has none", R"({"account":{"loggedIn":true},"email":"r@x","planType":"team"})", true,
       "r@x", "team"},
      {"other provider hides email and plan", R"({"loggedIn":true,"apiProvider":"bedrock","email":"e"})", true,
       std::nullopt, std::nullopt},
      {"loggedIn not boolean", R"({"loggedIn":"yes","email":"e"})", std::nullopt, "e", std::nullopt},
      {"nested deeper than any parse accepts",
       R"({"loggedIn":true,"x":)" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}",
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = provider_parse_auth_status(c.text);
    EXPECT_EQ(s.logged_in, c.logged_in) << c.name;
    EXPECT_EQ(s.email, c.email) << c.name;
    EXPECT_EQ(s.plan, c.plan) << c.name;
  }
}

TEST_F(AgentTest, StatusOfTheStandIn) {
  install_stand_in();
  KillSwitchState ks;
  auto j = provider_status_json(provider_claude_status(ks));
  EXPECT_EQ(json_dump(j), R"({"installed":true,"runnable":true,"path":")" + (bin / "claude").string() +
                              R"(","version":"2.1.348","signedIn":false,"email":null,"plan":null})");
}

// The probe sees what a task sees: a key in this program's own environment
// would sign the probe in while every task runs without it.
TEST_F(AgentTest, StatusProbeDropsTheCredentialsATaskDrops) {
  install_stand_in();
  setenv("ANTHROPIC_API_KEY", "sk-test", 1);
  KillSwitchState ks;
  auto s = provider_claude_status(ks);
  EXPECT_EQ(s.signed_in, false);
  EXPECT_EQ(s.email, std::nullopt);
}

TEST_F(AgentTest, StatusWithoutProbes) {
  struct Case {
    const char* name;
    std::string script;  // empty: no tool at all
    bool executable;
    bool paused;
    std::string want;
  };
  const std::string p = (bin / "claude").string();
  std::vector<Case> cases = {
      {"no tool", "", false, false,
       R"({"installed":false,"runnable":false,"path":null,"version":null,"signedIn":null,"email":null,"plan":null})"},
      {"not runnable", stand_in_script("2.0.0"), false, false,
       R"({"installed":true,"runnable":false,"path":")" + p + R"(","version":null,"signedIn":null,"email":null,"plan":null})"},
      {"panic stop", stand_in_script("2.0.0"), true, true,
       R"({"installed":true,"runnable":true,"path":")" + p + R"(","version":null,"signedIn":null,"email":null,"plan":null})"},
      {"too old", stand_in_script("1.0.98"), true, false,
       R"({"installed":true,"runnable":true,"path":")" + p + R"(","version":"1.0.98","signedIn":null,"email":null,"plan":null})"},
      {"version exits 2", "#!/bin/sh\necho 2.0.0; exit 2\n", true, false,
       R"({"installed":true,"runnable":true,"path":")" + p + R"(","version":null,"signedIn":null,"email":null,"plan":null})"},
  };
  for (const auto& c : cases) {
    fs::remove(bin / "claude");
    if (!c.script.empty()) write_file(bin / "claude", c.script, c.executable);
    KillSwitchState ks;
    ks.paused = c.paused;
    EXPECT_EQ(json_dump(provider_status_json(provider_claude_status(ks))), c.want) << c.name;
  }
}

TEST_F(AgentTest, ProbeOfAHangingToolIsAbandoned) {
  write_file(bin / "claude", "#!/bin/sh\nexec sleep 30\n", true);
  EXPECT_FALSE(provider_probe_cli(bin / "claude", {"--version"}, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace korvane::test
