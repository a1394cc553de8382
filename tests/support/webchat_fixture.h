// The loopback stand-in chat pages (tests/peers/webchat_fixture.py), started
// once by a test binary: their ports, their state knobs, and a reload of an
// app's running page so that it reads the knobs again.
#pragma once
#include <string>

#include "common/json.h"
#include "platform/process.h"
#include "webchat/web_browser_state.h"

namespace korvane::test {

class WebChatFixture {
 public:
  ~WebChatFixture() { stop(); }
  // Starts the pages; the error text, empty when they listen.
  std::string start();
  void stop();
  int whatsapp_port() const { return whatsapp_port_; }
  int telegram_port() const { return telegram_port_; }
  // The app's start host, as the settings "web_start_host_<app>" hold it (JSON text).
  std::string start_host_json(const std::string& app) const;
  // Replaces the pages' state (and clears the record of sent messages);
  // pages read it when they load.
  bool set_fx(const Json& fx) const;
  // What the pages sent since the last set_fx: [{jid, body}], in order.
  Json sent() const;
  // Navigates the app's running page (if its browser runs) back to its start
  // page and waits for it to load; a browser that went away is dropped, so
  // the next command starts a new one.
  void reload(WebBrowserState& st, const std::string& app) const;

 private:
  ChildProcess server_;
  int server_stdin_ = -1;
  int whatsapp_port_ = 0;
  int telegram_port_ = 0;
};

}  // namespace korvane::test
