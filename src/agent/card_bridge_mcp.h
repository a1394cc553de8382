// The card bridge as a small MCP server with the one tool "approve": the
// JSON-RPC dispatch and the flow that turns one permission request into
// an operator decision.
#pragma once
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agent/card_bridge_registry.h"

namespace korvane {

struct ApproveCall {
  std::string tool_name;
  std::optional<std::string> target;
  SortedJson id;
  SortedJson input;
};

struct JsonRpcOutcome {
  enum class Kind { NoReply, Reply, Approve } kind = Kind::NoReply;
  SortedJson reply;
  ApproveCall call;
};

JsonRpcOutcome card_bridge_jsonrpc(const SortedJson& request);

SortedJson jsonrpc_error(const SortedJson& id, int code, const std::string& message);
SortedJson approve_result_allow(const SortedJson& id, const SortedJson& input);
SortedJson approve_result_deny(const SortedJson& id, const std::string& message);

// The first of file_path, path, pattern, query, url that holds a string, and
// whether it was a path member.
std::optional<std::pair<std::string, bool>> tool_input_target_kind(const SortedJson& input);

// Blocks until the request is decided, times out, is paused or its task ends.
SortedJson card_bridge_approve(const ApproveCall& call, const BridgeTaskEntry& task, const std::string& token,
                               CardBridgeRegistry& r,
                               std::chrono::milliseconds tick = std::chrono::milliseconds(250));

}  // namespace korvane
