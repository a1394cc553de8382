/*
 * Builds the one environment all browser tests share and gives them access to it. Before the first
 * test it creates a temporary data directory and database, starts the page fixture, stores its
 * start hosts as settings and shortens the browser timings. Tests then change the page data
 * through set_fx, which also reloads the page, and reach the live page through the session slot.
 * At the end the browsers stop before the fixture and the directory go.
 */
#include "webchat_browser/web_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "support/webchat_fixture.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_fixture.h"
#include "webchat/browser_session.h"

namespace korvane::test {
namespace fs = std::filesystem;

namespace {

struct Holder : ::testing::Environment {
  fs::path root;
  WebChatFixture fixture;
  FakeSecrets secrets;
  WebEnv env;

  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "korvane-web-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(t.data()));
    root = t;
    // Set before the database and the browser state are made, so data paths derived from this
    // variable fall inside the temporary root.
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    fs::create_directories(root / "Korvane AI" / "data");
    db_init_at(env.db, root / "Korvane AI" / "data" / kStoreFileName, secrets.table());

    auto started = fixture.start();
    ASSERT_EQ(started, "");
    env.whatsapp_port = fixture.whatsapp_port();
    env.telegram_port = fixture.telegram_port();
    ASSERT_TRUE(db_set_setting(env.db, "web_start_host_whatsapp", fixture.start_host_json("whatsapp")));
    ASSERT_TRUE(db_set_setting(env.db, "web_start_host_telegram", fixture.start_host_json("telegram")));

    env.st = web_browser_state_new();
    env.st->launch.extra_args = {"--headless=new", "--disable-gpu"};
    // Chromium refuses to start as root with its sandbox on, as happens in many containers.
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
    fixture.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Holder* holder = nullptr;

struct Register {
  // Runs during static initialization, ahead of the tests. GoogleTest owns the environment and
  // deletes it, so holder is a plain pointer.
  Register() { holder = static_cast<Holder*>(::testing::AddGlobalTestEnvironment(new Holder)); }
} register_env;

}  // namespace

WebEnv& WebEnv::get() { return holder->env; }

void WebEnv::set_fx(const std::string& app, const Json& fx) {
  // A failed ASSERT leaves just this function, without the reload; the calling test carries on.
  ASSERT_TRUE(holder->fixture.set_fx(fx));
  holder->fixture.reload(*st, app);
}

Json WebEnv::sent() { return holder->fixture.sent(); }

// Needs a session that has already been started, since the pointer is used unchecked. The slot's
// lock covers the copy.
CdpPage WebEnv::page(const std::string& app) {
  auto slot = web_session_slot(*st, app);
  std::lock_guard<std::mutex> lk(slot->mu);
  return slot->session->page;
}

}  // namespace korvane::test
