// A fresh home has no model: the pages that run on one say so in words and
// get it from there, from a loopback catalog; a download that fails for want
// of a network keeps its failure and Retry across page visits, and one halted
// by Stop goes on after Resume from where it stopped.
#include <filesystem>
#include <string>
#include <vector>

#include "first_run.h"
#include "models/embedding_kitchen.h"
#include "models/local_server.h"
#include "models_downloads/fixture.h"
#include "support/range_server.h"

using namespace korvane;
using test::FirstRun;
using test::loopback_catalog;

namespace {

const std::string kChatBytes = test::test_bytes(300'000, 7);
const std::string kSearchBytes = test::test_bytes(120'000, 8);

std::string state_of(test::InProcessShell& s, const std::string& id) {
  auto j = json_parse(s.eval("return document.querySelector('[data-asset=\"" + id + "\"]')?.dataset.assetState ?? ''"));
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

}  // namespace

TEST_F(FirstRun, PagesThatNeedAModelSaySoAndGetItFromTheLoopbackCatalog) {
  test::InProcessShell& s = *this->s;
  test::RangeServer hub;
  hub.add_file("/chat.gguf", kChatBytes);
  hub.add_file("/search.gguf", kSearchBytes);
  loopback_catalog().serve(kChatAssetId, hub.url("/chat.gguf"), test::sha256_hex(kChatBytes), kChatBytes.size());
  loopback_catalog().serve(kEmbedAssetId, hub.url("/search.gguf"), test::sha256_hex(kSearchBytes), kSearchBytes.size());
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }  // no model server is ever started on these bytes
  } remove{models()};

  // Each page says what is missing in words and offers the download; none names a file or a command.
  for (const auto& [view, model] : {std::pair{"assistant", kChatAssetId}, {"redact", kChatAssetId}, {"files", kEmbedAssetId}}) {
    go(view);
    ASSERT_TRUE(s.wait_for(std::string("document.querySelector('[data-model-needed=\"") + model + "\"] [data-act=\"get-model\"]')"))
        << view << ": " << test::page_text(s);
    const std::string text = test::page_text(s);
    EXPECT_NE(text.find("not on this computer yet"), std::string::npos) << view << ": " << text;
    EXPECT_EQ(text.find(".gguf"), std::string::npos) << view << ": " << text;
    EXPECT_EQ(text.find("local-model:"), std::string::npos) << view << ": " << text;
  }
  // Redact offers no button that would take nothing out.
  go("redact");
  s.set("textarea", "Call Mei Ling on +65 9123 4567");
  EXPECT_EQ(s.eval("return document.querySelector('.panel .btn.primary').disabled"), "true");
  s.screenshot("first-run-redact-no-model.png");

  // The button on the page fetches the model; the notice goes once it is on disk.
  s.click("[data-model-needed] [data-act=\"get-model\"]");
  ASSERT_TRUE(s.wait_for("!document.querySelector('[data-model-needed]')", std::chrono::seconds(60))) << test::page_text(s);
  EXPECT_EQ(test::read_file_bytes(models() / kDefaultChatModelFile), kChatBytes);
  EXPECT_EQ(s.eval("return document.querySelector('.panel .btn.primary').disabled"), "false");
  go("files");
  s.click("[data-model-needed=\"nomic-embed\"] [data-act=\"get-model\"]");
  ASSERT_TRUE(s.wait_for("!document.querySelector('[data-model-needed]')", std::chrono::seconds(60))) << test::page_text(s);
  EXPECT_EQ(test::read_file_bytes(models() / kEmbedModelFile), kSearchBytes);
  // Both files count as installed now (the test bytes are no real model, so the
  // health check of the chat model may call it damaged: that is its own notice).
  auto present = s.call("check_required_assets", Json::object());
  ASSERT_EQ(present["ok"], true) << json_dump(present);
  for (const auto& r : present["value"]) EXPECT_EQ(r["present"], true) << json_dump(r);
}

TEST_F(FirstRun, AFailedDownloadKeepsItsFailureAndRetryAndStopThenResumeGoesOn) {
  test::InProcessShell& s = *this->s;
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{models()};
  // No network: the chat model's address answers nothing.
  loopback_catalog().serve(kChatAssetId, test::unreachable_url("chat.gguf"), test::sha256_hex(kChatBytes), kChatBytes.size());

  go("settings");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-act=\"download\"]') && !document.querySelector('[data-act=\"download\"]').disabled"));
  s.click("[data-act=\"download\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-download-failure]')", std::chrono::seconds(60)));
  const auto failure_shown = [&] {
    const std::string text = test::page_text(s);
    EXPECT_NE(text.find("No internet connection: the download can resume later."), std::string::npos) << text;
    // Said once, and the core's own words only behind Details.
    EXPECT_EQ(text.find("No internet connection"), text.rfind("No internet connection")) << text;
    EXPECT_EQ(text.find("request failed"), std::string::npos) << text;
    EXPECT_EQ(state_of(s, kChatAssetId), "failed");
    EXPECT_EQ(s.eval("return !!document.querySelector('[data-download-failure] [data-act=\"retry\"]')"), "true");
  };
  failure_shown();
  s.eval("document.querySelector('[data-download-failure]').scrollIntoView(); return true");
  s.screenshot("first-run-download-offline.png");
  // Another page and back: the failure and Retry are still there.
  go("today");
  go("settings");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-download-failure]')"));
  failure_shown();

  // Reports names it in words.
  go("reports");
  ASSERT_TRUE(s.wait_for("document.body.innerText.includes('No internet connection: the download can resume later.')"))
      << test::page_text(s);
  const std::string reports = test::page_text(s);
  EXPECT_NE(reports.find("Model files"), std::string::npos) << reports;
  EXPECT_EQ(reports.find("request failed"), std::string::npos) << reports;

  // Online again, but slow: Retry starts it, Stop halts it with part of the file fetched.
  test::RangeServer hub;
  hub.add_file("/chat.gguf", kChatBytes);
  hub.add_file("/search.gguf", kSearchBytes);
  hub.script("/chat.gguf", {{.piece = 4096, .piece_pause_ms = 40}});
  loopback_catalog().serve(kChatAssetId, hub.url("/chat.gguf"), test::sha256_hex(kChatBytes), kChatBytes.size());
  loopback_catalog().serve(kEmbedAssetId, hub.url("/search.gguf"), test::sha256_hex(kSearchBytes), kSearchBytes.size());
  go("settings");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-download-failure] [data-act=\"retry\"]')"));
  s.click("[data-download-failure] [data-act=\"retry\"]");
  ASSERT_TRUE(s.wait_for("Number(document.querySelector('[data-asset-bar=\"gemma-4-e2b\"]')?.getAttribute('aria-valuenow')) > 0",
                         std::chrono::seconds(60)));
  s.click(".stop-btn");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-download-failure]')?.innerText.includes('halted by Stop')",
                         std::chrono::seconds(60)))
      << test::page_text(s);
  const auto part = std::filesystem::file_size(path_with_suffix(models() / kDefaultChatModelFile, ".part"));
  EXPECT_GT(part, 0u);
  EXPECT_LT(part, kChatBytes.size());

  // Resume: the download goes on by itself from the bytes it had.
  s.click(".stop-btn.resume");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-act=\"download\"]') && !document.querySelector('[data-download-failure]')",
                         std::chrono::seconds(60)))
      << test::page_text(s);
  EXPECT_EQ(test::read_file_bytes(models() / kDefaultChatModelFile), kChatBytes);
  std::vector<std::string> chat_ranges;
  for (const auto& r : hub.requests())
    if (r.path == "/chat.gguf") chat_ranges.push_back(r.range);
  EXPECT_EQ(chat_ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(part) + "-"}));
  EXPECT_EQ(s.eval("return !!document.querySelector('[data-download-failure]')"), "false");
}
