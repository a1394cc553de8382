// The frames a running coding-agent task sends to the interface: the record,
// its fixed JSON form, and the reading of the tool's stream-json lines.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace korvane {

struct ProviderFrame {
  std::string kind{};
  std::optional<std::string> text{};
  std::optional<std::string> tool{};
  std::optional<std::string> target{};
  std::optional<bool> target_exists{};
  std::optional<bool> loads_as_mod{};
  std::optional<std::string> model{};
  std::optional<std::string> api_key_source{};
  std::optional<bool> ok{};
  std::optional<std::string> answer{};
  std::optional<std::string> detail{};
  std::optional<uint64_t> duration_ms{};
  std::optional<double> cost_usd{};
  std::optional<uint64_t> output_tokens{};
  std::optional<std::string> request_id{};
  std::optional<Json> input{};  // ask: the step's tool input, what approving lets it do
};

// The sixteen keys, always all of them, in their fixed order; absent is null.
Json provider_frame_json(const ProviderFrame& f);

// Where a task's frames go (the call's onFrame channel). Any thread may call it.
using FrameSink = std::function<void(const Json&)>;

// One output line of the tool as JSON; discarded when it is not JSON or nests
// deeper than any parse here accepts.
Json provider_parse_line_json(std::string_view line);

// One output line of the tool as frames, in the order of its content.
std::vector<ProviderFrame> provider_parse_stream_line(std::string_view line);

// The first text item of the init line's `tools` that is not allowed.
std::optional<std::string> provider_init_tool_outside(const Json& init, const std::vector<std::string>& allowed);

// What the card bridge reports about one permission request.
enum class ClosedOutcome { Timeout = 0, Paused = 1, TaskEnded = 2 };
struct BridgeEvent {
  bool closed = false;  // false: an ask
  std::string request_id{};
  std::string tool{};
  std::optional<std::string> target{};
  std::optional<bool> target_exists{};
  std::optional<bool> loads_as_mod{};
  std::optional<Json> input{};
  ClosedOutcome outcome = ClosedOutcome::Timeout;
};
void bridge_event_to_frame(const FrameSink& sink, const BridgeEvent& e);

}  // namespace korvane
