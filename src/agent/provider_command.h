// How the coding-agent tool is started: the two argument lists that confine
// it, its environment, and a child with its output and error pipes.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korvane {

// The longest question a task takes.
inline constexpr size_t kProviderPromptMaxBytes = 128 * 1024 - 1;

const std::vector<std::string>& provider_allowed_tools(bool write);
const std::vector<std::string>& provider_disallowed_tools(bool write);

// The settings every task hands the tool: its file tools may not read
// outside the workspace, nor the given files inside it (hard links, whose
// other names may lie outside), and the model is told nothing of a git
// repository around the workspace (branches, file names, commit subjects).
std::string provider_task_settings(const std::vector<std::filesystem::path>& unreadable);
// Regular files below the workspace with more than one name; links to
// folders are not followed.
std::vector<std::filesystem::path> provider_hard_linked_files(const std::filesystem::path& workspace);

// Both lists take the settings and the MCP configuration as the paths of
// task files: the tool loads no setting source of its own (a workspace's
// settings could run commands or redirect it), and the bridge token never
// shows in the process table. The question is not among the arguments,
// which every local user can read: the tool reads it from its standard
// input, a file only the operator can read.
std::vector<std::string> provider_args_read_only(const std::string& settings);
// The MCP configuration that names the card bridge as the only server.
std::string provider_mcp_config(uint16_t port, const std::string& token);
std::vector<std::string> provider_args_write(const std::string& mcp_config, const std::string& settings);

// A task's private files for the tool, in a folder only the operator can
// read (the MCP configuration holds the bridge token, the prompt file the
// question); removed with the task. Its bin folder holds a git that finds no
// repository: the tool asks git about the folders around the workspace.
class ProviderTaskFiles {
 public:
  static std::expected<ProviderTaskFiles, std::string> create(const std::string& settings,
                                                              const std::optional<std::string>& mcp_config,
                                                              const std::string& prompt = {});
  ProviderTaskFiles(ProviderTaskFiles&& o) noexcept;
  ProviderTaskFiles& operator=(ProviderTaskFiles&&) = delete;
  ~ProviderTaskFiles();
  const std::filesystem::path& folder() const { return folder_; }
  std::string settings() const { return (folder_ / "settings.json").string(); }
  std::string mcp_config() const { return (folder_ / "mcp.json").string(); }
  std::string prompt() const { return (folder_ / "prompt.txt").string(); }
  std::string bin() const { return (folder_ / "bin").string(); }

 private:
  ProviderTaskFiles() = default;
  std::filesystem::path folder_;
};

// The tool's environment: of this program's own, only the variables that
// say who and where the operator is (home, user, path, language, time
// zone, the XDG folders), and the two quieting variables set. Nothing else
// passes: credential, backend and provider-switch variables, proxies and
// git's own variables could each carry the task or its files elsewhere.
// Probes use it too, so that status reports the sign-in a task will see.
std::vector<std::string> provider_child_env(char** base);
std::vector<std::string> provider_child_env();

// A task's command: the tool, its arguments as separate elements (no shell),
// the workspace as working folder, the child environment with the task's
// bin folder first on its path.
SpawnSpec provider_command_env(const std::filesystem::path& tool, std::vector<std::string> args,
                               const std::filesystem::path& workspace, const std::string& task_bin);

// A started child whose standard output and error are pipes (non-blocking
// read ends owned here); standard input is the given file, or the null
// device.
struct PipedChild {
  ChildProcess child;
  int out = -1;
  int err = -1;
  PipedChild() = default;
  PipedChild(PipedChild&& o) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  ~PipedChild();
  void close_out();
  void close_err();
  // Kills the process group and, when the kill could be sent, waits for it.
  void end();
};
std::expected<PipedChild, std::string> provider_spawn_piped(SpawnSpec spec, const std::string& stdin_file = {});

// One read from a non-blocking pipe, appended to into; with keep_tail, only
// about the last keep_tail bytes are kept.
enum class PipeRead { Data, Empty, End, Error };
PipeRead pipe_read_some(int fd, std::string& into, size_t keep_tail = 0);

}  // namespace korvane
