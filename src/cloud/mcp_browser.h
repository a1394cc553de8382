// The browser side of an MCP sign-in: the pending sign-ins that can be
// cancelled or shown again, opening a web address in the desktop's browser
// (xdg-open with the address as one argument, never through a shell), and
// opening a page of the product's web site.
#pragma once
#include <memory>
#include <string>

#include "cloud/mcp_states.h"
#include "kernel/app_error.h"

namespace korvane {

inline constexpr const char* kKorvaneSite = "https://www.korvane.app";

struct SigninWaitGuard {
  std::string server_id;
  uint64_t generation = 0;
};
struct SigninRegistration {
  SigninWaitGuard guard;
  std::shared_ptr<CancelSignal> cancelled;  // the receiving side
};

// Registers a pending sign-in; an older one of the same server is pushed
// aside, which ends its wait as cancelled.
SigninRegistration signin_wait_register(McpSigninWaits& waits, const std::string& server_id, const std::string& url);
// Removes the entry only while it still belongs to this sign-in.
void signin_wait_release(McpSigninWaits& waits, const SigninWaitGuard& guard);

bool mcp_oauth_cancel(McpSigninWaits& waits, const std::string& server_id);
Result<bool> mcp_oauth_reopen(McpSigninWaits& waits, const std::string& server_id);

Status open_in_browser(const std::string& url);
Status open_korvane_page(const std::string& path);

}  // namespace korvane
