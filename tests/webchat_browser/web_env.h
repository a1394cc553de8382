// One browser environment per test binary: the loopback stand-in chat pages,
// a private data home with an open store whose start-host settings point at
// them, and one WebBrowserState whose browsers run headless (and without the
// sandbox when the tests run as root, which the sandbox refuses).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "store/db_state.h"
#include "webchat/web_browser_state.h"

namespace korvane::test {

struct WebEnv {
  static WebEnv& get();
  std::shared_ptr<WebBrowserState> st;
  DbState db;
  int whatsapp_port = 0;
  int telegram_port = 0;
  // Replaces the stand-in pages' state and reloads the app's page if its
  // browser runs.
  void set_fx(const std::string& app, const Json& fx);
  // The app's live page (the slot must hold a session).
  CdpPage page(const std::string& app);
  // What the stand-in pages sent since the last set_fx: [{jid, body}].
  Json sent();
};

}  // namespace korvane::test
