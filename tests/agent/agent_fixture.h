// A private home, data folder and PATH with a stand-in coding-agent tool of
// our own first on it. The stand-in answers the version and sign-in probes
// like the real tool and, for a task, does what its prompt (read from its
// standard input, as the real tool reads it) names: the cases
// the real tool cannot be steered into (hooks, a refused tool, a stderr
// flood, a hang, a bad UTF-8 line, no result).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/provider_session.h"
#include "common/json.h"

namespace korvane::test {

// The prompt is read to end of input, so the caller must close the tool's standard input or no
// case starts. The seen- files land in the working directory the task was given. Hanging cases use
// exec, so the sleep takes over the shell's own process and ending that process leaves no child
// behind. The flood writes 1 MiB to stderr before its result, more than a pipe holds by default,
// so an undrained stderr would block it. The long line is 17 MiB. The last case ends its result
// without a newline, so a reader must also accept an unfinished final line.
inline const char* kStandInScript = R"SH(#!/bin/sh
if [ "$1" = "--version" ]; then echo "@VERSION@ (Claude Code)"; exit 0; fi
if [ "$1" = "auth" ]; then
  if [ -n "$ANTHROPIC_API_KEY" ]; then
    echo '{"loggedIn":true,"email":"op@example.com","subscriptionType":"pro"}'; exit 0
  fi
  echo '{"loggedIn":false,"apiProvider":"firstParty"}'; exit 1
fi
init='{"type":"system","subtype":"init","model":"m1","apiKeySource":"none","tools":["Glob","Grep","Read"]}'
result='{"type":"result","subtype":"success","is_error":false,"result":"all done","duration_ms":1200,"total_cost_usd":0.25,"usage":{"output_tokens":42},"permission_denials":[{"tool_name":"Write"}]}'
prompt=$(cat)
case "$prompt" in
  record*) pwd > seen-cwd; for a in "$@"; do printf '%s\0' "$a"; done > seen-args; env > seen-env; printf '%s' "$prompt" > seen-prompt
        git log -n 1 > seen-git 2>&1; echo "exit $?" >> seen-git
        prev=""
        for a in "$@"; do
          case "$prev" in
            --settings) cat "$a" > seen-settings; stat -c '%a' "$a" "$(dirname "$a")" > seen-settings-mode;;
            --mcp-config) cat "$a" > seen-mcp; stat -c '%a' "$a" > seen-mcp-mode;;
          esac
          prev="$a"
        done
        echo "$result";;
  "bash tool") echo '{"type":"system","subtype":"init","tools":["Glob","Bash","Read"]}'; exec sleep 30;;
  hook) echo "$init"; echo '{"type":"system","subtype":"hook_started"}'
        echo '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"late"}}}'
        exec sleep 30;;
  "two results") echo "$result"
        echo '{"type":"result","subtype":"error_max_turns","is_error":true,"result":"second","permission_denials":[1,2]}';;
  "stderr only") echo "  something broke  " >&2; exit 1;;
  "exit three") exit 3;;
  flood) head -c 1048576 /dev/zero | tr '\0' 'e' >&2; echo "$result";;
  hang) echo "$init"; exec sleep 30;;
  "result then hang") echo "$result"; exec sleep 30;;
  write*) target="${prompt#write }"; prev=""; cfg=""
        for a in "$@"; do [ "$prev" = "--mcp-config" ] && cfg=$(cat "$a"); prev="$a"; done
        url=$(printf '%s' "$cfg" | sed 's/.*"url":"\([^"]*\)".*/\1/')
        body='{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Write","input":{"file_path":"'"$target"'","content":"{}"}}}}'
        answer=$(curl -s -X POST -H 'Content-Type: application/json' --data "$body" "$url")
        case "$answer" in
          *'\"behavior\":\"allow\"'*) printf '{}' > "$target"
             echo '{"type":"result","subtype":"success","is_error":false,"result":"written","permission_denials":[]}';;
          *) echo '{"type":"result","subtype":"success","is_error":false,"result":"not written","permission_denials":[{"tool_name":"Write"}]}';;
        esac;;
  "bad utf8") printf '\377\376\n'; exec sleep 30;;
  "long line") echo "$init"; head -c 17825792 /dev/zero | tr '\0' 'x'; echo; echo "$result";;
  *) echo "$init"
     printf '%s\r\n' '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}}'
     echo '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"a.json"}},{"type":"text","text":"x"}]}}'
     echo "not json"
     printf '%s' "$result";;
esac
)SH";

inline void write_file(const std::filesystem::path& p, const std::string& text, bool executable) {
  std::filesystem::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // mode is set and before a test runs the file.
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), executable ? 0755 : 0644);
}

// A missing file reads as an empty string, so a test that must tell the two apart has to check for
// the file itself. Binary mode keeps the zero bytes that separate the entries of seen-args.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string stand_in_script(const std::string& version) {
  std::string s = kStandInScript;
  // The 9 is the length of @VERSION@, and only its first occurrence is replaced. Without the
  // marker in the script, find gives npos and replace throws.
  s.replace(s.find("@VERSION@"), 9, version);
  return s;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korvane-agent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    home = root / "home";
    bin = root / "bin";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    // The environment belongs to the whole process and is inherited by the tools it starts, so two
    // of these tests cannot run side by side in one process.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a folder that cannot be cleared does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // SetUp does not call this, so a test that leaves it out has no tool in its private bin. A
  // second call with another version overwrites the first script.
  void install_stand_in(const std::string& version = "2.1.348") {
    write_file(bin / "claude", stand_in_script(version), true);
  }
  // Builds on the XDG_DATA_HOME value from SetUp and only names the folder; nothing here creates
  // it.
  std::filesystem::path mods_dir() const { return root / "data" / "Korvane AI" / "data" / "mods"; }

  std::filesystem::path root, home, bin;
};

// Collects the frames a task sends, from any thread.
struct FrameLog {
  // Guards frames, since add may run on a task's thread while the test reads. Code that touches
  // frames directly must hold it or wait until the task has ended.
  std::mutex mu;
  std::vector<Json> frames;
  void add(const Json& j) {
    std::lock_guard lk(mu);
    frames.push_back(j);
  }
  // Gives a copy in order of arrival, which later frames do not change. Each frame must carry a
  // text under `kind`.
  std::vector<std::string> kinds() {
    std::lock_guard lk(mu);
    std::vector<std::string> k;
    for (const auto& f : frames) k.push_back(f["kind"].get<std::string>());
    return k;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return frames.size();
  }
};

// A task as the start command hands it to the runner, its frames kept in log;
// the caller sets the waits it needs.
inline ProviderTaskInput task_input(const std::string& id, const std::string& prompt, FrameLog& log,
                                    const KillSwitchState& ks) {
  ProviderTaskInput in;
  in.task_id = id;
  in.prompt = prompt;
  in.aim = "automations";
  // The log is captured by reference and ks is kept as a pointer, so both must outlive the task
  // and any late frame it sends.
  in.on_frame = [&log](const Json& j) { log.add(j); };
  in.ks = &ks;
  return in;
}

}  // namespace korvane::test
