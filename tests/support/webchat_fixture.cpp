/*
 * Runs the chat pages as a Python child process and drives them over loopback HTTP. start() spawns
 * the child, keeps the write end of its standard input as the handle on its life, and takes both
 * ports from the one line it prints. The other methods build their addresses from those ports, so
 * start() has to succeed first. set_fx() and sent() use the first port whichever app is tested,
 * while reload() works on the browser session in the caller's state.
 */
#include "support/webchat_fixture.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "webchat/browser_session.h"

namespace korvane::test {

std::string WebChatFixture::start() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
  SpawnSpec s;
  s.program = "/usr/bin/python3";
  s.args = {std::string(KORVANE_SOURCE_DIR) + "/tests/peers/webchat_fixture.py"};
  s.env = env_pick({"PATH", "HOME"});
  s.fds = {{0, in[0]}, {1, out[1]}};
  auto c = process_spawn(s);
  close(in[0]);
  // While this process held the write end, the read loop below would never see end of file from a
  // child that died before finishing its line.
  close(out[1]);
  if (!c) {
    close(in[1]);
    close(out[0]);
    return c.error();
  }
  // Stored before the ready line is checked, so stop() can still end a child that printed
  // something else.
  server_ = std::move(*c);
  server_stdin_ = in[1];
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  if (sscanf(line.c_str(), "ready %d %d", &whatsapp_port_, &telegram_port_) != 2) return "fixture said: " + line;
  return "";
}

void WebChatFixture::stop() {
  if (server_stdin_ >= 0) close(server_stdin_);  // the pages end when their input closes
  // The destructor calls stop() again, and -1 keeps it from closing a descriptor number that may
  // since belong to something else.
  server_stdin_ = -1;
  if (server_.valid()) {
    (void)server_.kill_group();
    (void)server_.wait();
  }
}

std::string WebChatFixture::start_host_json(const std::string& app) const {
  int port = app == "telegram" ? telegram_port_ : whatsapp_port_;
  return json_dump(Json("http://127.0.0.1:" + std::to_string(port)));
}

bool WebChatFixture::set_fx(const Json& fx) const {
  CURL* c = curl_easy_init();
  std::string body = json_dump(fx);
  std::string url = "http://127.0.0.1:" + std::to_string(whatsapp_port_) + "/__fx";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, so body must stay alive and unchanged until the transfer is
  // done.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_easy_cleanup(c);
  return ok;
}

Json WebChatFixture::sent() const {
  CURL* c = curl_easy_init();
  std::string body;
  std::string url = "http://127.0.0.1:" + std::to_string(whatsapp_port_) + "/__sent";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_easy_cleanup(c);
  auto v = ok ? json_parse(body) : std::nullopt;
  return v ? *v : Json();
}

void WebChatFixture::reload(WebBrowserState& st, const std::string& app) const {
  auto slot = web_session_slot(st, app);
  std::lock_guard<std::mutex> lk(slot->mu);
  if (!slot->session) return;
  std::string start = "http://127.0.0.1:" + std::to_string(app == "telegram" ? telegram_port_ : whatsapp_port_) +
                      (app == "telegram" ? "/a/" : "/");
  if (!slot->session->page.navigate(start)) {
    slot->session.reset();
    return;
  }
  // At most 100 polls 50 ms apart, about 5 s plus the calls themselves; a page still loading then
  // is left as it is. The slot stays locked throughout.
  for (int i = 0; i < 100; i++) {
    auto rs = slot->session->page.evaluate("document.readyState");
    if (rs && *rs == "complete") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korvane::test
