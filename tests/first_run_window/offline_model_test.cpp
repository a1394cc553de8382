// Offline, a way to a working model: where a file is asked for, the page says
// which file is used as it is; a wrong file is refused once, with the name,
// size and address of the one that works and what the check compares, and no
// Retry is promised where there is none; after a failed download every page
// that needs a model keeps its way to Model files, and the link lands there;
// what Settings shows follows the files on disk. The first steps offer the
// same way to a file the operator already has.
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

// Model files at the top of the page's scrolled pane, the page scrolled to it (or as far as it
// goes, when what follows Model files is shorter than the window).
static const char* const kModelFilesInSight =
    "(() => { const a = document.querySelector('[data-anchor=\"model-files\"]'), c = document.querySelector('.content');"
    " if (!a || !c || c.scrollTop <= 0) return false;"
    " const d = a.getBoundingClientRect().top - c.getBoundingClientRect().top;"
    " const atEnd = c.scrollTop >= c.scrollHeight - c.clientHeight - 1;"
    " return d >= -2 && (d < 48 || (atEnd && d < c.clientHeight / 2)); })()";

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
  // The link lands on Model files, not at the top of Settings.
  ASSERT_TRUE(s.wait_for(kModelFilesInSight)) << s.eval(
      "const a = document.querySelector('[data-anchor=\"model-files\"]'), c = document.querySelector('.content');"
      "return a && c ? `${a.getBoundingClientRect().top} ${c.getBoundingClientRect().top} ${c.scrollTop} ${c.scrollHeight} ${c.clientHeight} ${getComputedStyle(a).scrollMarginTop}` : 'missing'");

  // Where the file is asked for: which file is used from the models folder as it is.
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-adopt-hint=\"gemma-4-e2b\"]')")) << test::page_text(s);
  const std::string hint = s.eval("return document.querySelector('[data-adopt-hint=\"gemma-4-e2b\"]').innerText");
  EXPECT_NE(hint.find(kDefaultChatModelFile), std::string::npos) << hint;
  EXPECT_NE(hint.find(models().string()), std::string::npos) << hint;

  // A file that is not the one: refused, naming the one that works. Its name begins like the
  // model's family, so the core's family key is a cut piece of it ("gemma-from").
  const auto wrong = s.home.path() / "wrong" / "gemma-from-a-friend.gguf";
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
  EXPECT_NE(said.find("another variant of the model"), std::string::npos) << said;
  EXPECT_EQ(said.find("gemma-from"), std::string::npos) << said;
  // Said once, in the file's row: no second notice, and no Retry promised where there is none.
  const std::string panel = s.eval("return document.querySelector('[data-anchor=\"model-files\"]').innerText");
  EXPECT_EQ(panel.find("The file that works is"), panel.rfind("The file that works is")) << panel;
  EXPECT_EQ(panel.find("Retry"), std::string::npos) << panel;
  EXPECT_EQ(s.eval("return !!document.querySelector('[data-download-failure]')"), "false") << panel;
  EXPECT_FALSE(std::filesystem::exists(models() / kDefaultChatModelFile));
  s.screenshot("first-run-wrong-file.png");
  test::chosen_model_file().clear();

  // Reports files the refusal as a chosen file not used, not as a download.
  go("reports");
  ASSERT_TRUE(s.wait_for("document.body.innerText.includes('The model file you chose is not the one Korvane runs')")) << test::page_text(s);
  EXPECT_EQ(test::page_text(s).find("downloaded file"), std::string::npos) << test::page_text(s);

  // The tiny test model copied in under the catalog's file name: the Assistant answers with it.
  const auto tiny = std::filesystem::path(KORVANE_BUILD_DIR) / "test-models" / "tiny-chat.gguf";
  ASSERT_TRUE(std::filesystem::exists(tiny)) << "the tiny models are missing: run scripts/setup";
  std::filesystem::copy_file(tiny, models() / kDefaultChatModelFile);
  // Settings follows what is on disk: installed, and the old refusal gone with it.
  go("settings");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-asset=\"gemma-4-e2b\"][data-asset-state=\"installed\"]')")) << test::page_text(s);
  EXPECT_EQ(s.eval("return !!document.querySelector('[data-asset-message=\"gemma-4-e2b\"], [data-download-failure]')"), "false")
      << test::page_text(s);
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

TEST_F(FirstRun, OfflineTheFirstStepsOfferAFileAlreadyHereAndTheirButtonIsTheOneTheyName) {
  test::InProcessShell& s = *this->s;
  const std::string chat = test::test_bytes(300'000, 7), search = test::test_bytes(120'000, 8);
  loopback_catalog().serve(kChatAssetId, test::unreachable_url("models/chat.gguf"), test::sha256_hex(chat), chat.size());
  loopback_catalog().serve(kEmbedAssetId, test::unreachable_url("models/search.gguf"), test::sha256_hex(search), search.size());
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{models()}, remove_wrong{s.home.path() / "wrong"};

  go("settings");
  s.click("[data-act=\"first-run-open\"]");
  s.click("[data-first-run=\"business\"] [data-act=\"first-run-next\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-first-run=\"machine\"] [data-act=\"first-run-download\"]:not([disabled])')")) << test::page_text(s);
  // The models by what they are for, not the catalog's developer notes.
  const std::string step = s.eval("return document.querySelector('.first-run').innerText");
  for (const char* never : {"(the local router)", "(long-term memory)"}) EXPECT_EQ(step.find(never), std::string::npos) << step;
  // Where no download is possible, a file already here is: the step names the one that works.
  ASSERT_TRUE(s.wait_for("document.querySelector('.first-run [data-asset-state] [data-act=\"adopt-pick\"]')")) << step;
  const std::string hint = s.eval("return document.querySelector('.first-run [data-adopt-hint=\"gemma-4-e2b\"]')?.innerText ?? ''");
  EXPECT_NE(hint.find(kDefaultChatModelFile), std::string::npos) << hint;

  s.click("[data-act=\"first-run-download\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.first-run [data-refusal]')", std::chrono::seconds(60))) << test::page_text(s);
  const std::string refusal = s.eval("return document.querySelector('.first-run [data-refusal]').innerText");
  EXPECT_NE(refusal.find("Press Retry once the computer is online, or use a copy of the model file you already have"), std::string::npos) << refusal;
  // The button the hint names is the button there.
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-act=\"first-run-download\"]:not([disabled])')")) << test::page_text(s);
  const std::string button = s.eval("return document.querySelector('[data-act=\"first-run-download\"]').innerText");
  EXPECT_NE(button.find("Retry"), std::string::npos) << button;
  s.screenshot("first-steps-offline.png");

  // A wrong file, chosen in the step: refused there, naming the file that works.
  const auto wrong = s.home.path() / "wrong" / "gemma-from-a-friend.gguf";
  std::filesystem::create_directories(wrong.parent_path());
  std::ofstream(wrong, std::ios::binary) << std::string("GGUF\x03\x00\x00\x00", 8) << std::string(4096, 'x');
  test::chosen_model_file() = wrong.string();
  s.click(".first-run [data-first-run-asset=\"gemma-4-e2b\"] [data-act=\"adopt-pick\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.first-run [data-asset-message=\"gemma-4-e2b\"]')", std::chrono::seconds(60))) << test::page_text(s);
  test::chosen_model_file().clear();
  const std::string said = s.eval("return document.querySelector('.first-run [data-asset-message=\"gemma-4-e2b\"]').innerText");
  EXPECT_NE(said.find(std::string("The file that works is ") + kDefaultChatModelFile), std::string::npos) << said;
  EXPECT_EQ(said.find("gemma-from"), std::string::npos) << said;
  s.screenshot("first-steps-wrong-file.png");
}
