// The tool's two argument lists and its environment.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/provider_command.h"

namespace korvane {
namespace {

const std::vector<std::string> kDisallowedRead = {
    "Bash",       "Write",      "Edit",       "NotebookEdit", "WebFetch",   "WebSearch",     "Task",
    "Skill",      "Workflow",   "SendMessage", "CronCreate",  "CronDelete", "CronList",      "TaskCreate",
    "TaskGet",    "TaskList",   "TaskOutput", "TaskStop",     "TaskUpdate", "ScheduleWakeup", "EnterWorktree",
    "ExitWorktree", "ToolSearch", "ReportFindings", "LSP"};

TEST(AgentCommandLine, ReadOnlyListIsExact) {
  const std::string prompt = "Say \"hi\" to 'all'\nof them";
  std::vector<std::string> want = {"-p",          prompt,      "--output-format",     "stream-json",
                                   "--verbose",   "--include-partial-messages",       "--permission-mode",
                                   "plan",        "--safe-mode", "--strict-mcp-config", "--setting-sources",
                                   "project",     "--settings",
                                   R"({"permissions":{"blockReadsOutsideWorkingDirectories":true}})",
                                   "--max-turns", "12",          "--tools",
                                   "Glob",        "Grep",        "Read",                "--disallowedTools"};
  want.insert(want.end(), kDisallowedRead.begin(), kDisallowedRead.end());
  auto got = provider_args_read_only(prompt);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 46u);
  for (const char* never : {"--mcp-config", "--permission-prompt-tool"})
    EXPECT_EQ(std::count(got.begin(), got.end(), never), 0) << never;
}

TEST(AgentCommandLine, WriteListIsExact) {
  auto got = provider_args_write("do it", 40123, "tok_EN-123");
  std::vector<std::string> want = {"-p",
                                   "do it",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--permission-mode",
                                   "default",
                                   "--setting-sources",
                                   "",
                                   "--strict-mcp-config",
                                   "--max-turns",
                                   "12",
                                   "--mcp-config",
                                   R"({"mcpServers":{"dirurar":{"type":"http","url":"http://127.0.0.1:40123/mcp/tok_EN-123"}}})",
                                   "--permission-prompt-tool",
                                   "mcp__dirurar__approve",
                                   "--tools",
                                   "Glob",
                                   "Grep",
                                   "Read",
                                   "Write",
                                   "--disallowedTools"};
  for (const auto& t : kDisallowedRead)
    if (t != "Write") want.push_back(t);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 47u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "--safe-mode"), 0);
}

TEST(AgentCommandLine, McpConfigPortHasNoLeadingZeros) {
  EXPECT_EQ(provider_mcp_config(80, "t"), R"({"mcpServers":{"dirurar":{"type":"http","url":"http://127.0.0.1:80/mcp/t"}}})");
}

TEST(AgentCommandLine, EnvironmentSetsTwoAndRemovesEight) {
  struct Case {
    const char* name;
    std::vector<std::string> base;
    std::vector<std::string> want;
  };
  const std::vector<std::string> set = {"DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
  auto with_set = [&](std::vector<std::string> v) {
    v.insert(v.end(), set.begin(), set.end());
    return v;
  };
  std::vector<Case> cases = {
      {"nothing to remove", {"HOME=/h", "PATH=/bin"}, with_set({"HOME=/h", "PATH=/bin"})},
      {"credentials removed",
       {"ANTHROPIC_API_KEY=sk", "HOME=/h", "CLAUDE_CODE_USE_VERTEX=1", "ANTHROPIC_AUTH_TOKEN=a", "ANTHROPIC_BASE_URL=u",
        "ANTHROPIC_CUSTOM_HEADERS=x", "ANTHROPIC_MODEL=m", "AWS_BEARER_TOKEN_BEDROCK=b", "CLAUDE_CODE_USE_BEDROCK=1"},
       with_set({"HOME=/h"})},
      {"own values replaced", {"DISABLE_AUTOUPDATER=0", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="}, set},
      {"similar names kept", {"ANTHROPIC_API_KEY_FILE=f", "MY_ANTHROPIC_MODEL=x"},
       with_set({"ANTHROPIC_API_KEY_FILE=f", "MY_ANTHROPIC_MODEL=x"})},
  };
  for (const auto& c : cases) {
    std::vector<char*> base;
    for (const auto& e : c.base) base.push_back(const_cast<char*>(e.c_str()));
    base.push_back(nullptr);
    EXPECT_EQ(provider_child_env(base.data()), c.want) << c.name;
  }
}

TEST(AgentCommandLine, TaskCommandRunsTheToolDirectlyInTheWorkspace) {
  auto spec = provider_command_env("/opt/tool/claude", provider_args_read_only("q"), "/w/mods");
  EXPECT_EQ(spec.program, "/opt/tool/claude");
  EXPECT_EQ(spec.cwd, "/w/mods");
  EXPECT_EQ(spec.args.size(), 46u);
}

}  // namespace
}  // namespace korvane
