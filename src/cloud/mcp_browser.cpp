/*
 * Tracks sign-ins that are waiting on the browser and opens web pages on the desktop. There is at
 * most one waiting entry per server id, guarded by the mutex in waits, and its generation tells a
 * sign-in whether the entry is still its own. Registering hands out the guard and the signal to
 * wait on, cancel and reopen act by server id meanwhile, and release takes the guard back.
 */
#include "cloud/mcp_browser.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cloud/mcp_tokens.h"
#include "common/json.h"
#include "platform/open_path.h"

namespace korvane {

namespace {

// The first executable xdg-open on PATH, so the desktop's own launcher is used.
std::string find_xdg_open() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(pos, colon - pos);
    // An empty PATH entry would mean the current directory, so it is skipped.
    if (!dir.empty()) {
      std::string candidate = dir + "/xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    pos = colon + 1;
  }
  return kXdgOpen;
}

bool plain_segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

SigninRegistration signin_wait_register(McpSigninWaits& waits, const std::string& server_id, const std::string& url) {
  // Each registration draws its own number, which is how signin_wait_release tells an old sign-in
  // from the one that replaced it.
  const uint64_t generation = waits.next_generation.fetch_add(1);
  auto signal = std::make_shared<CancelSignal>();
  PendingSignin entry{CancelSender(signal), url, generation};
  {
    std::lock_guard lk(waits.mu);
    // Replacing drops the older entry's sender, which cancels its sign-in.
    waits.pending.insert_or_assign(server_id, std::move(entry));
  }
  return {SigninWaitGuard{server_id, generation}, signal};
}

void signin_wait_release(McpSigninWaits& waits, const SigninWaitGuard& guard) {
  // Declared before the lock, so the entry and its sender are destroyed after the mutex is
  // released.
  std::optional<PendingSignin> dropped;
  std::lock_guard lk(waits.mu);
  auto it = waits.pending.find(guard.server_id);
  // If a newer sign-in took the slot, the generations differ and its entry stays.
  if (it != waits.pending.end() && it->second.generation == guard.generation) {
    dropped = std::move(it->second);
    waits.pending.erase(it);
  }
}

bool mcp_oauth_cancel(McpSigninWaits& waits, const std::string& server_id) {
  std::optional<CancelSender> sender;
  {
    std::lock_guard lk(waits.mu);
    auto it = waits.pending.find(server_id);
    if (it == waits.pending.end() || !it->second.cancel) return false;
    // The entry stays without its sender: a second cancel returns false, while mcp_oauth_reopen
    // still finds the address. The signal is sent after the lock is released.
    sender = std::move(it->second.cancel);
    it->second.cancel.reset();
  }
  sender->send();
  return true;
}

// False means no sign-in is waiting; an error means the browser could not be opened. The address
// is copied so the launch runs without the lock.
Result<bool> mcp_oauth_reopen(McpSigninWaits& waits, const std::string& server_id) {
  std::string url;
  {
    std::lock_guard lk(waits.mu);
    auto it = waits.pending.find(server_id);
    if (it == waits.pending.end()) return false;
    url = it->second.url;
  }
  if (auto st = open_in_browser(url); !st) return fail(st.error());
  return true;
}

Status open_in_browser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail(mcp_error("the sign-in page address isn't a web address"));
  }
  if (auto st = open_path_with(find_xdg_open(), url); !st) return fail(mcp_error("couldn't open the browser: " + st.error()));
  return {};
}

Status open_korvane_page(const std::string& path) {
  bool ok = path.size() >= 2 && path.size() <= 65 && path[0] == '/';
  if (ok) {
    size_t start = 1;
    // Running up to and including size() also catches a closing slash: "/help/mcp" passes, while
    // "/help/" and "/a//b" fail on an empty segment. Dots, "?" and "%" are refused by
    // plain_segment_char, so no ".." or query gets through.
    while (ok && start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      if (slash == start) ok = false;  // an empty segment
      for (size_t i = start; ok && i < slash; ++i) ok = plain_segment_char(path[i]);
      start = slash + 1;
    }
  }
  if (!ok) {
    return fail(mcp_error("refused to open " + json_dump(Json(path)) + ": only a plain KorvaneWeb page path may open"));
  }
  return open_in_browser(std::string(kKorvaneSite) + path);
}

}  // namespace korvane
