// One coding-agent task from its checks to its reply: start validation, the
// workspace, the tool's run with its output loop, and the reply record.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/provider_detect.h"
#include "agent/provider_frames.h"
#include "agent/provider_sessions.h"
#include "common/json.h"
#include "kernel/app_error.h"

namespace korvane {

struct KillSwitchState;

struct ProviderTaskResult {
  bool ok = false;
  bool stopped = false;
  std::optional<std::string> answer;
  std::optional<std::string> detail;
  std::optional<uint64_t> duration_ms;
  std::optional<double> cost_usd;
  std::optional<uint64_t> output_tokens;
  uint64_t permission_denials = 0;
};
Json provider_task_result_json(const ProviderTaskResult& r);

// The waits of a run. Fixed in the product; tests shorten them, and may set
// the clock the task's time limit is counted on.
struct ProviderLimits {
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds task{300000};
  std::chrono::milliseconds stderr_read{5000};
  std::chrono::milliseconds exit_wait{5000};
  std::chrono::milliseconds probe{kProviderProbeLimit};
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

// The longest output line of the tool that is read; a longer one is left out
// with a trouble frame saying so, and the task goes on.
inline constexpr size_t kProviderLineMax = 16 * 1024 * 1024;
inline constexpr const char* kProviderLineCut =
    "the tool wrote an output line longer than 16 MiB; it was left out.";

// The card bridge's side of a write task: the port and token the tool is
// pointed at, whether a step of the task waits for the operator (the task's
// time limit does not run meanwhile), and the release that every ending of
// the run calls once.
struct WriteTaskBridge {
  uint16_t port = 0;
  std::string token;
  std::function<void()> release;
  std::function<bool()> asks_waiting;
};
using BridgeOpen = std::function<Result<WriteTaskBridge>(const std::string& task_id,
                                                         const std::filesystem::path& workspace, FrameSink sink,
                                                         std::function<bool()> paused)>;

struct ProviderTaskInput {
  std::string task_id;
  std::string prompt;
  std::string aim;
  FrameSink on_frame;
  const KillSwitchState* ks = nullptr;
  std::function<bool()> paused_check;  // present: a write task
  BridgeOpen bridge_open;              // needed by a write task
  ProviderLimits limits;
};

struct ProviderWorkspace {
  Result<std::filesystem::path> workspace;
  std::optional<CliLocation> tool;
};
ProviderWorkspace provider_resolve_workspace(const std::string& aim);

ProviderTaskResult provider_trouble_reply(const FrameSink& sink, const std::string& message, bool stopped);

Result<ProviderTaskResult> provider_run_task(const ProviderTaskInput& in, const std::shared_ptr<StopSignal>& stop);

// The shared body of both start commands: the refusals, the id's place in
// the sessions, the run, the removal of that place.
Result<ProviderTaskResult> provider_task_validate(const ProviderTaskInput& in, ProviderSessions& sessions);

}  // namespace korvane
