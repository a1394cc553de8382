// Application-wide state of the web chat automation: the automated browser
// (none until launched) and the live compose holds.
#pragma once
#include <memory>
#include <mutex>

namespace korvane {

struct WebBrowserState {
  std::mutex browser_mu;
  std::mutex holds_mu;
};

inline std::shared_ptr<WebBrowserState> web_browser_state_new() { return std::make_shared<WebBrowserState>(); }

}  // namespace korvane
