// The tool's two argument lists and its environment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/provider_command.h"
#include "agent_fixture.h"

namespace korvane {
namespace {

const std::vector<std::string> kDisallowedRead = {
    "Bash",       "Write",      "Edit",       "NotebookEdit", "WebFetch",   "WebSearch",     "Task",
    "Skill",      "Workflow",   "SendMessage", "CronCreate",  "CronDelete", "CronList",      "TaskCreate",
    "TaskGet",    "TaskList",   "TaskOutput", "TaskStop",     "TaskUpdate", "ScheduleWakeup", "EnterWorktree",
    "ExitWorktree", "ToolSearch", "ReportFindings", "LSP"};

TEST(AgentCommandLine, ReadOnlyListIsExact) {
  std::vector<std::string> want = {"-p",                       "--output-format",     "stream-json",
                                   "--verbose",   "--include-partial-messages",       "--permission-mode",
                                   "plan",        "--safe-mode", "--strict-mcp-config", "--setting-sources",
                                   "",            "--settings", "/run/t/settings.json",
                                   "--max-turns", "12",          "--tools",
                                   "Glob",        "Grep",        "Read",                "--disallowedTools"};
  want.insert(want.end(), kDisallowedRead.begin(), kDisallowedRead.end());
  auto got = provider_args_read_only("/run/t/settings.json");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 45u);
  for (const char* never : {"--mcp-config", "--permission-prompt-tool", "project"})
    EXPECT_EQ(std::count(got.begin(), got.end(), never), 0) << never;
}

TEST(AgentCommandLine, WriteListIsExact) {
  auto got = provider_args_write("/run/t/mcp.json", "/run/t/settings.json");
  std::vector<std::string> want = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--permission-mode",
                                   "default",
                                   "--setting-sources",
                                   "",
                                   "--settings",
                                   "/run/t/settings.json",
                                   "--strict-mcp-config",
                                   "--max-turns",
                                   "12",
                                   "--mcp-config",
                                   "/run/t/mcp.json",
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
  EXPECT_EQ(got.size(), 48u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "--safe-mode"), 0);
}

TEST(AgentCommandLine, McpConfigPortHasNoLeadingZeros) {
  EXPECT_EQ(provider_mcp_config(80, "t"), R"({"mcpServers":{"dirurar":{"type":"http","url":"http://127.0.0.1:80/mcp/t"}}})");
  EXPECT_EQ(provider_mcp_config(40123, "tok_EN-123"),
            R"({"mcpServers":{"dirurar":{"type":"http","url":"http://127.0.0.1:40123/mcp/tok_EN-123"}}})");
}

// Reads outside the workspace are blocked by the tool; files inside with a
// second name are denied by a rule that still matches when their names hold
// characters the tool would read as a pattern.
TEST(AgentCommandLine, SettingsBlockOutsideAndHardLinkedFiles) {
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> unreadable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing linked", {}, R"({"includeGitInstructions":false,"permissions":{"blockReadsOutsideWorkingDirectories":true}})"},
      {"plain names", {"/w/mods/a.json", "/w/mods/sub/b.txt"},
       R"J({"includeGitInstructions":false,"permissions":{"blockReadsOutsideWorkingDirectories":true,"deny":["Read(//w/mods/a.json)","Read(//w/mods/sub/b.txt)"]}})J"},
      {"pattern characters match any one character", {"/w/mods/a (copy) [1]*{x}!#\\.json"},
       R"J({"includeGitInstructions":false,"permissions":{"blockReadsOutsideWorkingDirectories":true,"deny":["Read(//w/mods/a??copy???1???x????.json)"]}})J"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_task_settings(c.unreadable), c.want) << c.name;
}

// Only what says who and where the operator is, and how the computer reaches
// the internet (proxy and certificate authorities), passes to the tool; every
// other variable (credentials, backends, provider switches, git's own) could
// send the task or its files elsewhere.
TEST(AgentCommandLine, EnvironmentKeepsOnlyTheOperatorsPlaceAndSetsTwo) {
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
      {"the operator's place kept",
       {"HOME=/h", "PATH=/bin", "USER=op", "LANG=de_DE.UTF-8", "LC_TIME=C", "TZ=Europe/Berlin", "XDG_CONFIG_HOME=/h/.c"},
       with_set({"HOME=/h", "PATH=/bin", "USER=op", "LANG=de_DE.UTF-8", "LC_TIME=C", "TZ=Europe/Berlin",
                 "XDG_CONFIG_HOME=/h/.c"})},
      {"credentials and backends removed",
       {"ANTHROPIC_API_KEY=sk", "HOME=/h", "CLAUDE_CODE_USE_VERTEX=1", "ANTHROPIC_AUTH_TOKEN=a", "ANTHROPIC_BASE_URL=u",
        "ANTHROPIC_CUSTOM_HEADERS=x", "ANTHROPIC_MODEL=m", "AWS_BEARER_TOKEN_BEDROCK=b", "CLAUDE_CODE_USE_BEDROCK=1",
        "ANTHROPIC_API_KEY_FILE=f", "CLAUDE_CODE_USE_FOUNDRY=1", "ANTHROPIC_FOUNDRY_BASE_URL=u", "CLAUDE_CONFIG_DIR=/x"},
       with_set({"HOME=/h"})},
      {"the operator's proxy and certificate authorities kept",
       {"https_proxy=http://p", "HTTPS_PROXY=http://p", "http_proxy=http://p", "HTTP_PROXY=http://p",
        "ALL_PROXY=socks5://p", "all_proxy=socks5://p", "NO_PROXY=localhost", "no_proxy=localhost",
        "SSL_CERT_FILE=/ca.pem", "SSL_CERT_DIR=/certs", "NODE_EXTRA_CA_CERTS=/ca.pem", "NODE_USE_ENV_PROXY=1",
        "REQUESTS_CA_BUNDLE=/ca.pem", "CURL_CA_BUNDLE=/ca.pem"},
       with_set({"https_proxy=http://p", "HTTPS_PROXY=http://p", "http_proxy=http://p", "HTTP_PROXY=http://p",
                 "ALL_PROXY=socks5://p", "all_proxy=socks5://p", "NO_PROXY=localhost", "no_proxy=localhost",
                 "SSL_CERT_FILE=/ca.pem", "SSL_CERT_DIR=/certs", "NODE_EXTRA_CA_CERTS=/ca.pem", "NODE_USE_ENV_PROXY=1",
                 "REQUESTS_CA_BUNDLE=/ca.pem", "CURL_CA_BUNDLE=/ca.pem"})},
      {"what only looks like proxy settings removed",
       {"NODE_OPTIONS=--require /x.js", "FTP_PROXY=ftp://p", "HTTPS_PROXY_EXTRA=x", "NODE_TLS_REJECT_UNAUTHORIZED=0",
        "SSL_KEY_FILE=/k"},
       set},
      {"git's own variables removed", {"GIT_DIR=/elsewhere/.git", "GIT_WORK_TREE=/elsewhere", "GIT_CONFIG_GLOBAL=/g"}, set},
      {"own values replaced", {"DISABLE_AUTOUPDATER=0", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="}, set},
      {"look-alike names removed", {"HOMEX=/h", "PATH_EXTRA=/x", "MY_LANG=x"}, set},
  };
  for (const auto& c : cases) {
    std::vector<char*> base;
    for (const auto& e : c.base) base.push_back(const_cast<char*>(e.c_str()));
    base.push_back(nullptr);
    EXPECT_EQ(provider_child_env(base.data()), c.want) << c.name;
  }
}

TEST(AgentCommandLine, TaskCommandRunsTheToolDirectlyInTheWorkspace) {
  auto spec = provider_command_env("/opt/tool/claude", provider_args_read_only("/run/t/settings.json"), "/w/mods",
                                   "/run/t/bin");
  EXPECT_EQ(spec.program, "/opt/tool/claude");
  EXPECT_EQ(spec.cwd, "/w/mods");
  EXPECT_EQ(spec.args.size(), 45u);
  const auto path = std::find_if(spec.env.begin(), spec.env.end(), [](const std::string& e) { return e.starts_with("PATH="); });
  ASSERT_NE(path, spec.env.end());
  EXPECT_TRUE(path->starts_with("PATH=/run/t/bin:")) << *path << ": the task's own git comes first";
}

using TaskFilesTest = test::AgentTest;

TEST_F(TaskFilesTest, HardLinkedFilesInsideTheWorkspace) {
  namespace fs = std::filesystem;
  const fs::path ws = root / "mods";
  test::write_file(ws / "plain.json", "{}", false);
  test::write_file(ws / "sub" / "linked.txt", "x", false);
  test::write_file(root / "outside" / "secret.txt", "s", false);
  ASSERT_EQ(link((root / "outside" / "secret.txt").c_str(), (ws / "sub" / "secret-here.txt").c_str()), 0);
  ASSERT_EQ(link((ws / "sub" / "linked.txt").c_str(), (ws / "twin.txt").c_str()), 0);
  fs::create_directory_symlink(root / "outside", ws / "door");  // not followed
  fs::create_symlink(ws / "twin.txt", ws / "alias.txt");          // a link is not the file
  auto found = provider_hard_linked_files(ws);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{ws / "sub" / "linked.txt", ws / "sub" / "secret-here.txt", ws / "twin.txt"}));
  EXPECT_TRUE(provider_hard_linked_files(root / "missing").empty());
}

// The task's files hold the bridge token: only the operator may read them,
// and they leave with the task.
TEST_F(TaskFilesTest, TaskFilesArePrivateAndLeaveWithTheTask) {
  namespace fs = std::filesystem;
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  fs::path folder;
  {
    auto files = ProviderTaskFiles::create("{\"s\":1}", std::string("{\"m\":2}"), "the question");
    ASSERT_TRUE(files) << files.error();
    folder = files->folder();
    EXPECT_EQ(folder.parent_path(), root);
    auto mode = [](const std::string& p) {
      struct stat st{};
      EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(folder.string()), 0700u);
    EXPECT_EQ(mode(files->settings()), 0600u);
    EXPECT_EQ(mode(files->mcp_config()), 0600u);
    EXPECT_EQ(mode(files->prompt()), 0600u);
    EXPECT_EQ(mode(files->bin()), 0700u);
    EXPECT_EQ(test::read_file(files->prompt()), "the question");
    // The task's git finds no repository, wherever it is run.
    const std::string git = files->bin() + "/git";
    EXPECT_EQ(std::system(("cd / && '" + git + "' log -n 1 >/dev/null 2>&1").c_str()) >> 8, 128);
    EXPECT_EQ(test::read_file(files->settings()), "{\"s\":1}");
    EXPECT_EQ(test::read_file(files->mcp_config()), "{\"m\":2}");
    auto read_only = ProviderTaskFiles::create("{}", std::nullopt);
    ASSERT_TRUE(read_only);
    EXPECT_FALSE(fs::exists(read_only->mcp_config()));
  }
  EXPECT_FALSE(fs::exists(folder));
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace korvane
