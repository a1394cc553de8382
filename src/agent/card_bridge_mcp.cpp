/*
 * Answers the JSON-RPC calls of a tool server whose one tool asks the operator to allow or deny an
 * action. The first step, card_bridge_jsonrpc, does not wait: it builds a reply or hands back a
 * checked approval call. The second, card_bridge_approve, puts that call in the registry as
 * pending, announces it through the task's sink and blocks until a decision, a pause or the
 * deadline. Whoever takes the pending entry out settles the answer, so a wait that fails to remove
 * it must use the decision already on its way.
 */
#include "agent/card_bridge_mcp.h"

#include <sys/stat.h>

#include "agent/workspace_fence.h"

namespace korvane {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

SortedJson result_envelope(const SortedJson& id, SortedJson result) {
  return SortedJson{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// The decision travels as JSON inside a string: the text field holds something like
// {"behavior":"deny","message":"..."}, which the client parses a second time.
SortedJson approve_tool_result(const SortedJson& id, const std::string& text) {
  return result_envelope(id, SortedJson{{"content", SortedJson::array({SortedJson{{"text", text}, {"type", "text"}}})}});
}

// Gives null for a non-object as well as for a missing key, so callers can look into absent params
// without checking first. The pointer leads into v and lasts no longer than v.
const SortedJson* member(const SortedJson& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// stat follows links and any failure counts as absent, so a dangling link or an unreadable parent
// folder also gives false.
bool path_exists(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0;
}

}  // namespace

SortedJson jsonrpc_error(const SortedJson& id, int code, const std::string& message) {
  return SortedJson{{"error", SortedJson{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// Sends the input back unchanged as updatedInput, so what is allowed is what was asked.
SortedJson approve_result_allow(const SortedJson& id, const SortedJson& input) {
  return approve_tool_result(id, SortedJson{{"behavior", "allow"}, {"updatedInput", input}}.dump(-1, ' ', false, SortedJson::error_handler_t::replace));
}

SortedJson approve_result_deny(const SortedJson& id, const std::string& message) {
  return approve_tool_result(id, SortedJson{{"behavior", "deny"}, {"message", message}}.dump(-1, ' ', false, SortedJson::error_handler_t::replace));
}

// The first key in this order that holds a string wins, and the flag tells whether it names a
// path: {"pattern":"*.c","path":"src"} gives ("src", true), a lone url gives false. A key with a
// non-string value is passed over.
std::optional<std::pair<std::string, bool>> tool_input_target_kind(const SortedJson& input) {
  for (const char* key : {"file_path", "path", "pattern", "query", "url"}) {
    const SortedJson* v = member(input, key);
    if (v && v->is_string()) {
      std::string k = key;
      return std::make_pair(v->get<std::string>(), k == "file_path" || k == "path");
    }
  }
  return std::nullopt;
}

JsonRpcOutcome card_bridge_jsonrpc(const SortedJson& request) {
  JsonRpcOutcome out;
  const SortedJson* idp = member(request, "id");
  // A JSON-RPC message without an id is a notification and must not be answered; a null id is
  // treated alike.
  if (!idp || idp->is_null()) return out;
  const SortedJson& id = *idp;
  const SortedJson* m = member(request, "method");
  const SortedJson* pp = member(request, "params");
  const SortedJson params = pp ? *pp : SortedJson(nullptr);
  std::string method = m && m->is_string() ? m->get<std::string>() : std::string();
  out.kind = JsonRpcOutcome::Kind::Reply;
  if (method == "initialize") {
    // Agrees to whatever version string the client names, and falls back to a fixed one when there
    // is none.
    const SortedJson* pv = member(params, "protocolVersion");
    out.reply = result_envelope(
        id, SortedJson{{"capabilities", SortedJson{{"tools", SortedJson::object()}}},
                       {"protocolVersion", pv && pv->is_string() ? pv->get<std::string>() : "2025-11-25"},
                       {"serverInfo", SortedJson{{"name", "dirurar"}, {"version", "0.5.0"}}}});
  } else if (method == "tools/list") {
    out.reply = result_envelope(
        id, SortedJson{{"tools", SortedJson::array({SortedJson{
                                     {"description", "Ask the operator to allow or deny one tool action."},
                                     {"inputSchema", SortedJson{{"additionalProperties", true}, {"type", "object"}}},
                                     {"name", "approve"}}})}});
  } else if (method == "tools/call") {
    const SortedJson* name = member(params, "name");
    if (!name || !name->is_string() || name->get<std::string>() != "approve") {
      out.reply = jsonrpc_error(id, -32602, "unknown tool");
      return out;
    }
    const SortedJson* ap = member(params, "arguments");
    const SortedJson args = ap ? *ap : SortedJson(nullptr);
    const SortedJson* tool = member(args, "tool_name");
    if (!tool || !tool->is_string()) {
      // A tool result rather than a protocol error, so the caller still receives a decision, and
      // that decision is deny.
      out.reply = approve_result_deny(id, "malformed permission request.");
      return out;
    }
    const SortedJson* input = member(args, "input");
    out.kind = JsonRpcOutcome::Kind::Approve;
    out.call.tool_name = tool->get<std::string>();
    out.call.id = id;
    // A missing input becomes an empty object, so an allow has an object to send back.
    out.call.input = input ? *input : SortedJson::object();
    if (auto t = tool_input_target_kind(out.call.input)) out.call.target = t->first;
  } else {
    out.reply = jsonrpc_error(id, -32601, "method not found");
  }
  return out;
}

SortedJson card_bridge_approve(const ApproveCall& call, const BridgeTaskEntry& task, const std::string& token,
                               CardBridgeRegistry& r, milliseconds tick) {
  const auto& id = call.id;
  auto target = tool_input_target_kind(call.input);
  // Both stay empty without a target, so the event can tell "not known" from "no".
  std::optional<bool> exists, loads_as_mod;
  if (target) {
    auto fenced = card_bridge_path_inside(task.workspace ? task.workspace->string() : std::string(), target->first,
                                          target->second);
    // Comes before the entry and the event, so a target the fence refuses never reaches the
    // operator.
    if (!fenced) return approve_result_deny(id, kFenceDenial);
    exists = path_exists(fenced->joined);
    loads_as_mod = fenced->loads_as_mod;
  }
  // A missing callback and an empty one both count as not paused.
  auto paused = [&] { return task.paused && *task.paused && (*task.paused)(); };
  if (paused()) return approve_result_deny(id, "the appliance is paused.");

  auto request_id = random_base64url(16);
  if (!request_id) return approve_result_deny(id, "the approval was lost.");
  // Shared with the pending entry, so the reply outlives whichever side lets go first.
  auto reply = std::make_shared<ApprovalReply>();
  card_bridge_add_pending(r, *request_id,
                          PendingApproval{task.task_id, token,
                                          target ? std::optional<std::string>(target->first) : std::nullopt,
                                          target && target->second, task.paused, task.workspace, reply,
                                          std::make_shared<const SortedJson>(call.input)});
  // A decision under way already took the request: its value is what counts.
  auto answer_from_channel = [&] {
    // Two layers: no outer value means nothing arrived in time, an empty inner one means allow,
    // and an inner text is the reason for a denial.
    auto v = reply->wait_for(r.decision_timeout);
    if (!v) return approve_result_deny(id, "the approval was lost.");
    return *v ? approve_result_deny(id, **v) : approve_result_allow(id, call.input);
  };
  // Checked after the entry is added: a task that ended just before would otherwise leave this
  // call waiting until the deadline. If the entry is already gone, its taker supplies the answer.
  if (!card_bridge_task_registered(r, task.task_id)) {
    if (card_bridge_remove_pending(r, *request_id))
      return approve_result_deny(id, "the task ended: no decision can arrive anymore");
    return answer_from_channel();
  }
  auto emit = [&](BridgeEvent e) {
    if (task.sink && *task.sink) (*task.sink)(e);
  };
  // Sent once the entry is in the registry, so a decision made in response to the event can find
  // it.
  emit(BridgeEvent{.closed = false, .request_id = *request_id, .tool = call.tool_name,
                   .target = target ? std::optional<std::string>(target->first) : std::nullopt,
                   .target_exists = exists, .loads_as_mod = loads_as_mod, .input = Json(call.input)});
  // Starts after the sink has returned, so time spent delivering the event is not taken from the
  // operator.
  const auto deadline = Clock::now() + r.decision_timeout;
  for (;;) {
    // The tick: the panic stop ends the wait.
    if (paused()) {
      // Removal comes before the closing event, so a request that was just decided is not also
      // reported as paused.
      if (!card_bridge_remove_pending(r, *request_id)) return answer_from_channel();
      emit(BridgeEvent{.closed = true, .request_id = *request_id, .outcome = ClosedOutcome::Paused});
      return approve_result_deny(id, "the appliance is paused.");
    }
    auto now = Clock::now();
    // The pause is tested first, so it gives the reason when both hold.
    if (now >= deadline) {
      if (!card_bridge_remove_pending(r, *request_id)) return answer_from_channel();
      emit(BridgeEvent{.closed = true, .request_id = *request_id, .outcome = ClosedOutcome::Timeout});
      return approve_result_deny(id, "no decision arrived in time.");
    }
    // The extra millisecond makes up for the cast rounding down: 0.4 ms left would become a wait
    // of 0 and spin. With a tick of 500 ms and 120.4 ms left it waits 121 ms; with 2 s left, 500.
    auto wait = std::min<milliseconds>(tick, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
    if (auto v = reply->wait_for(wait)) return *v ? approve_result_deny(id, **v) : approve_result_allow(id, call.input);
  }
}

}  // namespace korvane
