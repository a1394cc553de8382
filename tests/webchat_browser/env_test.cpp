#include "webchat_browser/web_env.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_fixture.h"
#include "webchat/browser_session.h"

namespace korvane::test {
namespace fs = std::filesystem;

namespace {

struct Holder : ::testing::Environment {
  fs::path root;
  ChildProcess server;
  int server_stdin = -1;
  FakeSecrets secrets;
  WebEnv env;

  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "korvane-web-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(t.data()));
    root = t;
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    fs::create_directories(root / "Korvane AI" / "data");
    db_init_at(env.db, root / "Korvane AI" / "data" / kStoreFileName, secrets.table());

    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    SpawnSpec s;
    s.program = "/usr/bin/python3";
    s.args = {std::string(KORVANE_SOURCE_DIR) + "/tests/peers/webchat_fixture.py"};
    s.env = env_pick({"PATH", "HOME"});
    s.fds = {{0, in[0]}, {1, out[1]}};
    auto c = process_spawn(s);
    close(in[0]);
    close(out[1]);
    ASSERT_TRUE(c) << c.error();
    server = std::move(*c);
    server_stdin = in[1];
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    close(out[0]);
    ASSERT_EQ(sscanf(line.c_str(), "ready %d %d", &env.whatsapp_port, &env.telegram_port), 2) << line;
    ASSERT_TRUE(db_set_setting(env.db, "web_start_host_whatsapp",
                               json_dump(Json("http://127.0.0.1:" + std::to_string(env.whatsapp_port)))));
    ASSERT_TRUE(db_set_setting(env.db, "web_start_host_telegram",
                               json_dump(Json("http://127.0.0.1:" + std::to_string(env.telegram_port)))));

    env.st = web_browser_state_new();
    env.st->launch.extra_args = {"--headless=new", "--disable-gpu"};
    if (geteuid() == 0) env.st->launch.extra_args.push_back("--no-sandbox");
    auto& tm = env.st->timings;
    tm.list_poll = std::chrono::milliseconds(100);
    tm.list_pause = std::chrono::milliseconds(50);
    tm.open_pause = std::chrono::milliseconds(100);
    tm.open_passes = 3;
    tm.target_attempt_pause = std::chrono::milliseconds(20);
    tm.target_settle = std::chrono::milliseconds(50);
    tm.type_model_pause = std::chrono::milliseconds(50);
    tm.send_watch_pause = std::chrono::milliseconds(100);
  }
  void TearDown() override {
    env.st.reset();  // ends the browsers
    if (server_stdin >= 0) close(server_stdin);
    if (server.valid()) {
      (void)server.kill_group();
      (void)server.wait();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Holder* holder = nullptr;

struct Register {
  Register() { holder = static_cast<Holder*>(::testing::AddGlobalTestEnvironment(new Holder)); }
} register_env;

}  // namespace

WebEnv& WebEnv::get() { return holder->env; }

void WebEnv::set_fx(const std::string& app, const Json& fx) {
  CURL* c = curl_easy_init();
  std::string body = json_dump(fx);
  std::string url = "http://127.0.0.1:" + std::to_string(whatsapp_port) + "/__fx";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_cleanup(c);
  auto slot = web_session_slot(*st, app);
  std::lock_guard<std::mutex> lk(slot->mu);
  if (!slot->session) return;
  std::string start = "http://127.0.0.1:" + std::to_string(app == "telegram" ? telegram_port : whatsapp_port) +
                      (app == "telegram" ? "/a/" : "/");
  if (!slot->session->page.navigate(start)) {
    slot->session.reset();  // a browser that went away: the next command starts a new one
    return;
  }
  for (int i = 0; i < 100; i++) {
    auto rs = slot->session->page.evaluate("document.readyState");
    if (rs && *rs == "complete") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

CdpPage WebEnv::page(const std::string& app) {
  auto slot = web_session_slot(*st, app);
  std::lock_guard<std::mutex> lk(slot->mu);
  return slot->session->page;
}

}  // namespace korvane::test
