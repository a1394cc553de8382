/*
 * Hands each waiting permission request at most one answer and keeps the running tasks it can come
 * from. Registering a task yields a random token; a request waits in the pending map under its own
 * id until a decision or a release takes it out and answers it through its ApprovalReply. Tasks
 * and requests have separate mutexes that are not held together here, and sinks, pause checks and
 * replies are called with neither held.
 */
#include "agent/card_bridge_registry.h"

#include <openssl/rand.h>

#include <vector>

#include "agent/workspace_fence.h"
#include "common/base64url.h"

namespace korvane {

// RAND_bytes returns 1 only on success, so a failure gives nothing instead of a predictable text.
// 32 bytes become 43 characters.
std::optional<std::string> random_base64url(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return std::nullopt;
  return base64url_nopad(bytes.data(), n);
}

bool ApprovalReply::send(std::optional<std::string> deny_reason) {
  {
    std::lock_guard lk(mu_);
    // The first answer stands; a later one is turned away, and the caller learns from false that
    // it had no effect.
    if (closed_ || sent_) return false;
    sent_ = true;
    value_ = std::move(deny_reason);
  }
  cv_.notify_all();
  return true;
}

std::optional<std::optional<std::string>> ApprovalReply::wait_for(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  // The predicate returns at once for an answer sent before the wait began, and keeps a spurious
  // wakeup from counting as one.
  if (!cv_.wait_for(lk, wait, [&] { return sent_; })) return std::nullopt;
  // The return wraps value_ once more, so an allow, whose value_ is empty, still comes back as a
  // filled outer optional. Callers must test the two levels apart.
  return value_;
}

void ApprovalReply::close() {
  std::lock_guard lk(mu_);
  // Sharing the mutex with send() settles a race at the end of a wait: either the answer came
  // first and wait_for can still fetch it, or send() returns false.
  closed_ = true;
}

const char* deliver_outcome_text(DeliverOutcome o) {
  // The order must follow the numbers of DeliverOutcome: Fence is 3 and picks "fence".
  static const char* const texts[] = {"delivered", "released", "paused", "fence"};
  return texts[static_cast<int>(o)];
}

CardBridgeRegistry& card_bridge_registry() {
  // Never deleted, so threads still running while the program exits do not meet a destroyed
  // registry.
  static CardBridgeRegistry* r = new CardBridgeRegistry();
  return *r;
}

namespace {

// Removes the matching entries under each lock in turn, then answers the
// removed requests outside both locks.
void release_where(CardBridgeRegistry& r, const std::function<bool(const std::string&, const std::string&)>& match,
                   const std::string& reason) {
  std::shared_ptr<const BridgeSink> sink;
  {
    std::lock_guard lk(r.tasks_mu);
    for (auto it = r.tasks.begin(); it != r.tasks.end();) {
      if (match(it->second.task_id, it->first)) {
        // The shared pointer keeps the sink alive after its entry is erased. When no task matches,
        // the requests are still denied but no closing event goes out.
        if (!sink) sink = it->second.sink;
        it = r.tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::pair<std::string, PendingApproval>> removed;
  {
    std::lock_guard lk(r.pending_mu);
    for (auto it = r.pending.begin(); it != r.pending.end();) {
      if (match(it->second.task_id, it->second.token)) {
        removed.emplace_back(it->first, std::move(it->second));
        it = r.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, p] : removed) {
    if (p.reply) p.reply->send("the task ended: " + reason);
    if (sink && *sink) (*sink)(BridgeEvent{.closed = true, .request_id = id, .outcome = ClosedOutcome::TaskEnded});
  }
}

}  // namespace

std::optional<std::string> card_bridge_register_task(CardBridgeRegistry& r, const std::string& task_id,
                                                     const std::filesystem::path& workspace, BridgeSink sink,
                                                     std::function<bool()> paused) {
  // Comes before the new token is drawn, so an earlier registration of this id is gone even when
  // the random source then fails.
  card_bridge_release_task(r, task_id, "the task was replaced");
  auto token = random_base64url(32);
  if (!token) return std::nullopt;
  BridgeTaskEntry e{task_id, std::make_shared<const std::filesystem::path>(workspace),
                    std::make_shared<const BridgeSink>(std::move(sink)),
                    std::make_shared<const std::function<bool()>>(std::move(paused))};
  std::lock_guard lk(r.tasks_mu);
  r.tasks[*token] = std::move(e);
  return token;
}

std::optional<BridgeTaskEntry> card_bridge_lookup_task(CardBridgeRegistry& r, const std::string& token) {
  std::lock_guard lk(r.tasks_mu);
  auto it = r.tasks.find(token);
  if (it == r.tasks.end()) return std::nullopt;
  // A copy, whose shared pointers keep the workspace, sink and pause check usable after the task
  // is released.
  return it->second;
}

bool card_bridge_task_registered(CardBridgeRegistry& r, const std::string& task_id) {
  std::lock_guard lk(r.tasks_mu);
  for (const auto& [token, e] : r.tasks)
    if (e.task_id == task_id) return true;
  return false;
}

void card_bridge_add_pending(CardBridgeRegistry& r, const std::string& request_id, PendingApproval p) {
  std::lock_guard lk(r.pending_mu);
  r.pending[request_id] = std::move(p);
}

// Taking the entry out is also the claim to answer it: when a decision and a release race for one
// id, only one of them gets it.
std::optional<PendingApproval> card_bridge_remove_pending(CardBridgeRegistry& r, const std::string& request_id) {
  std::lock_guard lk(r.pending_mu);
  auto it = r.pending.find(request_id);
  if (it == r.pending.end()) return std::nullopt;
  PendingApproval p = std::move(it->second);
  r.pending.erase(it);
  return p;
}

std::optional<std::shared_ptr<const SortedJson>> card_bridge_pending_input(CardBridgeRegistry& r,
                                                                           const std::string& request_id) {
  std::lock_guard lk(r.pending_mu);
  auto it = r.pending.find(request_id);
  if (it == r.pending.end()) return std::nullopt;
  return it->second.input;
}

bool card_bridge_token_waiting(CardBridgeRegistry& r, const std::string& token) {
  std::lock_guard lk(r.pending_mu);
  for (const auto& [id, p] : r.pending)
    if (p.token == token) return true;
  return false;
}

void card_bridge_release_task(CardBridgeRegistry& r, const std::string& task_id, const std::string& reason) {
  release_where(r, [&](const std::string& id, const std::string&) { return id == task_id; }, reason);
}

void card_bridge_release_token(CardBridgeRegistry& r, const std::string& token, const std::string& reason) {
  release_where(r, [&](const std::string&, const std::string& t) { return t == token; }, reason);
}

// A denial skips the pause and fence checks. An allow must pass both at this moment, and failing
// one sends the waiting side a denial in its place.
DeliverOutcome card_bridge_deliver_decision(CardBridgeRegistry& r, const std::string& request_id, bool allow) {
  auto p = card_bridge_remove_pending(r, request_id);
  if (!p) return DeliverOutcome::Released;
  std::optional<std::string> deny;
  if (!allow) {
    deny = "the operator declined this action.";
  } else if (p->paused && *p->paused && (*p->paused)()) {
    if (p->reply) p->reply->send("the appliance is paused.");
    return DeliverOutcome::Paused;
  } else if (p->target && !card_bridge_path_inside(p->workspace ? p->workspace->string() : std::string(),
                                                    *p->target, p->target_is_path)) {
    if (p->reply) p->reply->send(kFenceDenial);
    return DeliverOutcome::Fence;
  }
  // An empty deny means allow. A waiting side that has already closed its reply makes send() fail,
  // which is reported as Released.
  return p->reply && p->reply->send(std::move(deny)) ? DeliverOutcome::Delivered : DeliverOutcome::Released;
}

}  // namespace korvane
