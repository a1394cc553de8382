// How the coding-agent tool is started: the two argument lists that confine
// it, its environment, and a child with its output and error pipes.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korvane {

// The longest prompt that still fits in one argument: Linux limits a single
// argument to 128 KiB including its terminating zero byte.
inline constexpr size_t kProviderPromptMaxBytes = 128 * 1024 - 1;

const std::vector<std::string>& provider_allowed_tools(bool write);
const std::vector<std::string>& provider_disallowed_tools(bool write);

// Settings handed to a read-only task: its file tools may not read outside
// the workspace.
inline constexpr const char* kProviderReadOnlySettings =
    R"({"permissions":{"blockReadsOutsideWorkingDirectories":true}})";
std::vector<std::string> provider_args_read_only(const std::string& prompt);
// The MCP configuration that names the card bridge as the only server.
std::string provider_mcp_config(uint16_t port, const std::string& token);
std::vector<std::string> provider_args_write(const std::string& prompt, uint16_t port, const std::string& token);

// The tool's environment: this program's own, the two quieting variables set
// and the eight credential and backend variables removed. Probes use it too,
// so that status reports the sign-in a task will actually see.
std::vector<std::string> provider_child_env(char** base);
std::vector<std::string> provider_child_env();

// A task's command: the tool, its arguments as separate elements (no shell),
// the workspace as working folder, the child environment.
SpawnSpec provider_command_env(const std::filesystem::path& tool, std::vector<std::string> args,
                               const std::filesystem::path& workspace);

// A started child whose standard output and error are pipes (non-blocking
// read ends owned here); standard input is the null device.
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
std::expected<PipedChild, std::string> provider_spawn_piped(SpawnSpec spec);

// One read from a non-blocking pipe, appended to into; with keep_tail, only
// about the last keep_tail bytes are kept.
enum class PipeRead { Data, Empty, End, Error };
PipeRead pipe_read_some(int fd, std::string& into, size_t keep_tail = 0);

}  // namespace korvane
