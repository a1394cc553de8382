// The card bridge's process-wide registry: write tasks by their secret token,
// permission requests waiting for the operator, and the delivery of one
// decision to the request that waits for it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/provider_frames.h"

namespace korvane {

// The bridge's JSON keeps object members in ascending key order.
using SortedJson = nlohmann::json;

// n bytes of the system's random source as unpadded URL-safe base64.
std::optional<std::string> random_base64url(size_t n);

// The one answer a waiting request gets: nothing means allow, a text means
// deny with that reason.
class ApprovalReply {
 public:
  // False when the waiting side has gone or an answer was already sent.
  bool send(std::optional<std::string> deny_reason);
  // The answer, or nothing when none came within the wait.
  std::optional<std::optional<std::string>> wait_for(std::chrono::milliseconds wait);
  // The waiting side gives up; later sends fail.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool sent_ = false;
  bool closed_ = false;
  std::optional<std::string> value_;
};

using BridgeSink = std::function<void(const BridgeEvent&)>;

struct BridgeTaskEntry {
  std::string task_id;
  std::shared_ptr<const std::filesystem::path> workspace;
  std::shared_ptr<const BridgeSink> sink;
  std::shared_ptr<const std::function<bool()>> paused;
};

struct PendingApproval {
  std::string task_id;
  std::string token;  // the registration the request came in under
  std::optional<std::string> target;
  bool target_is_path = false;
  std::shared_ptr<const std::function<bool()>> paused;
  std::shared_ptr<const std::filesystem::path> workspace;
  std::shared_ptr<ApprovalReply> reply;
  // The tool input the step runs with when allowed: an allow counts only
  // for a card that shows exactly this.
  std::shared_ptr<const SortedJson> input;
};

enum class DeliverOutcome { Delivered = 0, Released = 1, Paused = 2, Fence = 3 };
const char* deliver_outcome_text(DeliverOutcome o);

inline constexpr const char* kFenceDenial =
    "denied: this task may only touch files inside its own workspace folder. Use a path inside the folder the task "
    "was started in.";

struct CardBridgeRegistry {
  // The port of the process's one listener, once a write task has bound it.
  std::mutex listener_mu;
  std::optional<uint16_t> listener_port;
  std::chrono::milliseconds decision_timeout{300000};
  std::chrono::milliseconds read_timeout{30000};
  std::mutex tasks_mu;
  std::map<std::string, BridgeTaskEntry> tasks;
  std::mutex pending_mu;
  std::map<std::string, PendingApproval> pending;
};

CardBridgeRegistry& card_bridge_registry();

// Nothing only when the random source fails.
std::optional<std::string> card_bridge_register_task(CardBridgeRegistry& r, const std::string& task_id,
                                                     const std::filesystem::path& workspace, BridgeSink sink,
                                                     std::function<bool()> paused);
std::optional<BridgeTaskEntry> card_bridge_lookup_task(CardBridgeRegistry& r, const std::string& token);
bool card_bridge_task_registered(CardBridgeRegistry& r, const std::string& task_id);
void card_bridge_add_pending(CardBridgeRegistry& r, const std::string& request_id, PendingApproval p);
std::optional<PendingApproval> card_bridge_remove_pending(CardBridgeRegistry& r, const std::string& request_id);
// The input of a waiting request; nothing when none waits under the id.
std::optional<std::shared_ptr<const SortedJson>> card_bridge_pending_input(CardBridgeRegistry& r,
                                                                           const std::string& request_id);
// Whether a request of this registration waits for the operator.
bool card_bridge_token_waiting(CardBridgeRegistry& r, const std::string& token);
// Denies and removes everything of the task id.
void card_bridge_release_task(CardBridgeRegistry& r, const std::string& task_id, const std::string& reason);
// Denies and removes only what one registration made: a run that ends after
// its id was started again must not take the new run's token and requests.
void card_bridge_release_token(CardBridgeRegistry& r, const std::string& token, const std::string& reason);
DeliverOutcome card_bridge_deliver_decision(CardBridgeRegistry& r, const std::string& request_id, bool allow);

}  // namespace korvane
