// The window of a fresh home, shared by the tests of this folder (the
// start-up runs once per process): no model files, and model downloads that
// come from a catalog the test points at a loopback server (or at a port
// where nothing listens, for a computer without a network).
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/subsystem_commands.h"
#include "app/ui_assets.h"
#include "cards/kill_switch.h"
#include "common/json.h"
#include "models/catalog.h"
#include "models/downloads.h"
#include "support/own_display.h"
#include "support/shell_driver.h"
#include "support/stub_http.h"

namespace korvane::test {

// The catalog the download command of this window reads: the program's own
// rows (ids, names, files), with addresses, sizes and digests the test sets.
struct LoopbackCatalog {
  std::mutex mu;
  std::vector<ModelAsset> rows = model_catalog();

  void serve(const std::string& id, const std::string& url, const std::string& sha256, uint64_t size) {
    std::lock_guard lk(mu);
    for (auto& r : rows) {
      if (r.id != id) continue;
      r.urls = {url};
      r.sha256 = sha256;
      r.size = size;
    }
  }
  std::vector<ModelAsset> copy() {
    std::lock_guard lk(mu);
    return rows;
  }
};

inline LoopbackCatalog& loopback_catalog() {
  static LoopbackCatalog* c = new LoopbackCatalog;
  return *c;
}

// download_assets over the loopback catalog; retries do not wait.
inline CommandEntry loopback_download_row() {
  return async_cmd(
      "download_assets",
      [](KillSwitchState& ks, const std::string& scope, Channel ch) {
        DownloadHooks hooks = default_download_hooks();
        hooks.sleep = [](std::chrono::milliseconds) {};
        return download_assets_from(loopback_catalog().copy(), scope, ks, ch, hooks);
      },
      State<KillSwitchState>{"KillSwitchState"}, Arg<std::string>{"scope"}, Arg<Channel>{"onProgress"});
}

// The file the operator chooses in the file dialog (a stand-in for the
// desktop's native dialog, which a test cannot click through); empty: closed
// without choosing.
inline std::string& chosen_model_file() {
  static std::string* p = new std::string;
  return *p;
}
inline CommandEntry chosen_file_row() {
  return sync_cmd("pick_model_file", []() -> Result<Json> {
    return chosen_model_file().empty() ? Json(nullptr) : Json(chosen_model_file());
  });
}

// On a display of its own: real keys and clicks must not land in another
// test's window.
inline InProcessShell& first_run_window() {
  static InProcessShell* s = [] {
    start_own_display();
    return new InProcessShell(/*with_store=*/true, {loopback_download_row(), chosen_file_row()});  // left to the process end
  }();
  return *s;
}

// A loopback address where nothing listens: a computer that is offline.
inline std::string unreachable_url(const std::string& file) {
  return "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/" + file;
}

// The page text the operator sees (closed Details left out).
inline std::string page_text(InProcessShell& s) {
  auto j = json_parse(s.eval("return document.body.innerText"));
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
    s = &first_run_window();
    ASSERT_TRUE(s->shell);
    s->shell->present();
    ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')")) << "the interface did not start";
  }
  // The models folder of this home.
  std::filesystem::path models() const { return s->home.path() / "Korvane AI" / "models"; }
  void go(const std::string& view) {
    s->click(".rail-item[data-view=\"" + view + "\"]");
    ASSERT_TRUE(s->wait_for("document.querySelector('.rail-item[data-view=\"" + view + "\"]').getAttribute('aria-current') === 'page'"));
  }
  InProcessShell* s = nullptr;
};

}  // namespace korvane::test
