// The model-file commands through the real router (korvane-invoke), on a
// fresh data root with no model files.
#include <gtest/gtest.h>

#include "common/json.h"
#include "models/catalog.h"
#include "support/invoke.h"

namespace korvane::test {
namespace {

// The commands go in as one batch, and each answers with one line, "ok" and JSON or "err" and a
// text. The output is compared as a whole, so the expected lines must stay in the order of the
// commands.
TEST(ModelFileCommands, RepliesOnAFreshMachine) {
  TempDataHome home;
  auto r = invoke_batch(home.path(), {
                                         "check_required_assets {}",
                                         "cancel_download {}",
                                         "model_file_health {}",
                                         "quarantine_damaged_model {}",
                                         "model_adoption_probe {}",
                                         R"(download_assets {"scope":"Base","onProgress":{"__channel":1}})",
                                         R"(adopt_model {"path":"/nowhere.gguf","assetId":"Gemma-4-e2b","onProgress":{"__channel":2}})",
                                         R"(adopt_model {"path":" /nowhere.gguf ","assetId":"nomic-embed","onProgress":{"__channel":2}})",
                                         R"(cleanup_stale_model {"path":"/etc/../tmp/x.gguf","assetId":"nomic-embed"})",
                                         R"(pick_model_file {"title":"  "})",
                                     });
  // Refused commands do not make the batch fail: the exit code is 0 although half of the replies
  // are errors.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each row also names the file that works, where it is published and where it goes.
  const auto where = [&](size_t i) {
    // The tail of a row is built from the catalog and the temporary home, since the path differs
    // from run to run.
    const auto& row = model_catalog().at(i);
    return R"(,"file":")" + row.file + R"(","url":")" + row.urls.at(0) + R"(","path":")" +
           (home.path() / "Korvane AI" / "models" / row.file).string() + "\"}";
  };
  // Scope and asset id are matched by exact case, hence the errors for "Base" and "Gemma-4-e2b".
  // The first adoption names a missing file as well, but its id is what gets reported. The second
  // has a known id and so gets as far as the file.
  const std::string want =
      R"j(ok [{"id":"gemma-4-e2b","display_name":"Gemma 4 E2B (the local router)","role":"text","base":true,"pack":null,)j"
      R"("present":false,"on_disk_bytes":0,"approx_bytes":3349516256,"part_bytes":0)" + where(0) + ","
      R"j({"id":"nomic-embed","display_name":"Nomic Embed v1.5 (long-term memory)","role":"embedding","base":true,)j"
      R"("pack":null,"present":false,"on_disk_bytes":0,"approx_bytes":84106624,"part_bytes":0)" + where(1) + "]"
      "\n"
      "ok null\n"
      R"(ok {"verdict":"missing","bytes":0,"expected_bytes":3349516256,"is_pinned_name":false,"deaths":0,)"
      R"("memory_stops":0,"reason":""})"
      "\n"
      "err local-model: the model file on this computer is not measurably damaged. Nothing was moved\n"
      "ok []\n"
      "err download: unknown download scope: Base\n"
      "err download: unknown asset id: Gemma-4-e2b\n"
      "err download: that file is not on this computer any more\n"
      "err download: that file is not a leftover copy this app may remove. Nothing was deleted\n"
      // No display in the invoker: the chooser cannot be shown, which reads as no choice.
      "ok null\n";
  EXPECT_EQ(r.out, want);
}

// Free memory, free disk and the verdict depend on the machine, so only the keys and the fixed
// values are compared.
TEST(ModelFileCommands, HardwareFitReply) {
  TempDataHome home;
  auto r = invoke(home.path(), "hardware_fit");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The ordered variant keeps the keys as they were sent. The plain json type sorts them and would
  // hide a changed order.
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "free_ram_mb", "min_ram_mb", "stack_est_mb", "stack_budget_mb",
                                            "free_disk_bytes", "disk_known", "need_bytes"}));
  EXPECT_EQ(j["min_ram_mb"], 4096);
  EXPECT_EQ(j["stack_est_mb"], 3050);
  EXPECT_EQ(j["stack_budget_mb"], 6144);
  // On a fresh home this is both model sizes plus the reserve: 3349516256 + 84106624 + 268435456.
  EXPECT_EQ(j["need_bytes"], 3702058336ull);
  EXPECT_EQ(j["disk_known"], true);
}

}  // namespace
}  // namespace korvane::test
