// Application-wide state of the web chat automation: one session slot per app
// (the app's automated browser and page), the install lock, and the live
// compose holds with the flag that says the set could not be rebuilt.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "webchat/cdp_client.h"

namespace korvane {

struct BrowserSession {
  std::shared_ptr<CdpBrowser> browser;  // dropping the last reference ends the browser
  CdpPage page;
};

// One app's slot: held for a whole command, so commands of one app never
// overlap while apps run side by side.
struct SessionSlot {
  std::mutex mu;
  std::optional<BrowserSession> session;
};

// The waits the commands use. Tests shorten them; the program keeps these.
struct WebTimings {
  std::chrono::milliseconds health_check{3000};
  std::chrono::milliseconds list_poll{300};
  int list_polls = 20;
  std::chrono::milliseconds list_pause{400};
  std::chrono::milliseconds list_budget{210000};
  int list_reads = 30;
  std::chrono::milliseconds open_pause{2000};
  int open_passes = 90;
  // Composing: the target check, the clear sequence, typing and the send.
  std::chrono::milliseconds target_attempt_pause{1000};
  std::chrono::milliseconds target_settle{1200};
  std::chrono::milliseconds clear_after_focus{80};
  std::chrono::milliseconds clear_between{40};
  std::chrono::milliseconds clear_after{60};
  std::chrono::milliseconds type_after_clear{150};
  std::chrono::milliseconds type_after_focus{100};
  std::chrono::milliseconds type_after_insert{200};
  std::chrono::milliseconds type_model_pause{500};
  std::chrono::milliseconds send_before_enter{100};
  std::chrono::milliseconds send_watch_pause{500};
  // Reading one chat. The whole read ends by read_total: the interface
  // gives the command 30 s and cannot cancel it, so the core must give the
  // app's slot back before the interface gives up on the answer.
  std::chrono::milliseconds read_total{25000};
  std::chrono::milliseconds read_login_budget{45000};
  std::chrono::milliseconds read_login_pause{1000};
  std::chrono::milliseconds read_settle{1200};
  std::chrono::milliseconds read_budget{60000};
  int read_passes = 40;
  std::chrono::milliseconds read_pause{700};
  std::chrono::milliseconds read_reset_pause{3000};
};

// What a launch needs beyond the app: extra arguments (the tests' headless
// and no-sandbox switches; never set by the program itself) and the
// download host and pinned digest of a browser build, for machines without
// the system browser.
struct WebLaunchConfig {
  std::vector<std::string> extra_args;
  std::string download_host = "https://storage.googleapis.com";
  std::string pinned_sha256;  // empty: no build is pinned, downloads are refused
};

using HoldKey = std::pair<std::string, std::string>;  // (app, contact key)

struct WebBrowserState {
  std::mutex sessions_mu;
  std::map<std::string, std::shared_ptr<SessionSlot>> sessions;
  std::mutex install_lock;
  std::mutex hold_mu;
  std::map<HoldKey, int64_t> hold_set;
  std::atomic<bool> hold_set_unknown{false};

  // Sign-in waits of web_open by app, and the apps whose wait the operator
  // cancelled.
  std::mutex open_mu;
  std::condition_variable open_cv;
  std::map<std::string, int> open_waiting;
  std::set<std::string> open_cancelled;

  WebTimings timings;
  WebLaunchConfig launch;
  // Wall-clock milliseconds for hold ages; tests move it.
  std::function<int64_t()> now_ms;
};

std::shared_ptr<WebBrowserState> web_browser_state_new();

}  // namespace korvane
