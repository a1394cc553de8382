// Offline, a way to a working model: where a file is asked for, the page says
// which file is used as it is; a wrong file is refused with the name, size and
// address of the one that works and what the check compares, and no Retry is
// promised where there is none; after a failed download every page that needs
// a model keeps its way to Model files.
#include <filesystem>
#include <fstream>
#include <string>

#include "first_run.h"
#include "models/catalog.h"
#include "models/local_server.h"
#include "models_downloads/fixture.h"

using namespace korvane;
using test::FirstRun;
using test::loopback_catalog;

TEST_F(FirstRun, OfflineAWrongFileNamesTheRightOneAndEveryModelPageKeepsItsWayToModelFiles) {
  test::InProcessShell& s = *this->s;
  const std::string chat = test::test_bytes(300'000, 7);
  // No network: the chat model's address answers nothing.
  const std::string url = test::unreachable_url("models/" + std::string(kDefaultChatModelFile));
  loopback_catalog().serve(kChatAssetId, url, test::sha256_hex(chat), chat.size());
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{models()}, remove_wrong{s.home.path() / "wrong"};

  go("today");  // Settings opened afresh reads which files are on disk now
  go("settings");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-act=\"download\"]') && !document.querySelector('[data-act=\"download\"]').disabled"));
  s.click("[data-act=\"download\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-download-failure]')", std::chrono::seconds(60))) << test::page_text(s);

  // Every page that needs a model still leads to Model files.
  for (const char* view : {"assistant", "redact", "files"}) {
    go(view);
    ASSERT_TRUE(s.wait_for("document.querySelector('[data-model-needed] [data-act=\"model-files\"]')")) << view << ": " << test::page_text(s);
  }
  s.click("[data-model-needed] [data-act=\"model-files\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.rail-item[data-view=\"settings\"]').getAttribute('aria-current') === 'page'"));

  // Where the file is asked for: which file is used from the models folder as it is.
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-adopt-hint=\"gemma-4-e2b\"]')")) << test::page_text(s);
  const std::string hint = s.eval("return document.querySelector('[data-adopt-hint=\"gemma-4-e2b\"]').innerText");
  EXPECT_NE(hint.find(kDefaultChatModelFile), std::string::npos) << hint;
  EXPECT_NE(hint.find(models().string()), std::string::npos) << hint;

  // A file that is not the one: refused, naming the one that works.
  const auto wrong = s.home.path() / "wrong" / "my-assistant.gguf";
  std::filesystem::create_directories(wrong.parent_path());
  std::ofstream(wrong, std::ios::binary) << std::string("GGUF\x03\x00\x00\x00", 8) << std::string(4096, 'x');
  test::chosen_model_file() = wrong.string();
  s.click("[data-asset=\"gemma-4-e2b\"] [data-act=\"adopt-pick\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-asset-message=\"gemma-4-e2b\"]')", std::chrono::seconds(60))) << test::page_text(s);
  const std::string said = s.eval("return document.querySelector('[data-asset-message=\"gemma-4-e2b\"]').innerText");
  // The program's own catalog row (adoption checks against it, whatever the download address).
  const ModelAsset& row = model_catalog().front();
  for (const std::string& names : {std::string("The file that works is ") + row.file, std::string("(3,349,516,256 bytes)"), row.urls.at(0),
                                   std::string("SHA-256 fingerprint")})
    EXPECT_NE(said.find(names), std::string::npos) << names << " in " << said;
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-download-failure=\"adopt\"]')")) << test::page_text(s);
  const std::string notice = s.eval("return document.querySelector('[data-download-failure=\"adopt\"]').innerText");
  EXPECT_EQ(notice.find("Retry"), std::string::npos) << notice;
  EXPECT_EQ(s.eval("return !!document.querySelector('[data-download-failure=\"adopt\"] [data-act=\"retry\"]')"), "false");
  EXPECT_FALSE(std::filesystem::exists(models() / kDefaultChatModelFile));
  s.screenshot("first-run-wrong-file.png");
  test::chosen_model_file().clear();

  // The tiny test model copied in under the catalog's file name: the Assistant answers with it.
  const auto tiny = std::filesystem::path(KORVANE_BUILD_DIR) / "test-models" / "tiny-chat.gguf";
  ASSERT_TRUE(std::filesystem::exists(tiny)) << "the tiny models are missing: run scripts/setup";
  std::filesystem::copy_file(tiny, models() / kDefaultChatModelFile);
  struct Stop {
    test::InProcessShell& s;
    ~Stop() { s.call("stop_local_server", Json::object()); }
  } stop{s};
  go("assistant");
  ASSERT_TRUE(s.wait_for("document.querySelector('.pane-foot textarea') && !document.querySelector('[data-model-needed]')")) << test::page_text(s);
  s.set(".pane-foot textarea", "When do you open on Monday?");
  s.eval("document.querySelector('.pane-foot textarea').closest('form').requestSubmit(); return true");
  // The tiny model's words arrive as they are made (it rambles on, so the answer is stopped once it comes).
  ASSERT_TRUE(s.wait_for("[...document.querySelectorAll('.bubble-row:not(.out) .bubble')].some(b => b.innerText.replace(/[…\\s]/g, '').length > 0)",
                         std::chrono::seconds(120)))
      << test::page_text(s);
  s.screenshot("first-run-offline-assistant.png");
  // Cancelled if it still runs; an answer that ended meanwhile has no Cancel to click.
  s.eval("document.querySelector('[data-act=\"cancel-ask\"]')?.click(); return true");
  EXPECT_TRUE(s.wait_for("!document.querySelector('[data-act=\"cancel-ask\"]')", std::chrono::seconds(60)));
}
