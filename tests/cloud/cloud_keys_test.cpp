// Key lookup order: the credential store first, then a legacy settings row
// (which only survives when the move at store open could not take it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cloud/cloud_commands.h"
#include "cloud/cloud_keys.h"
#include "cloud/cloud_requests.h"
#include "cloud/provider_stand_in.h"
#include "platform/secret_store.h"
#include "store/db.h"
#include "store/settings.h"

using namespace korvane;

namespace {

struct TempStore {
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-cloud-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    std::filesystem::create_directories(root / "data");
    SecretStore none{[](const std::string&) -> KeychainGet { return std::optional<std::string>{}; },
                     [](const std::string&, const std::string&) -> KeychainStatus { return {}; },
                     [](const std::string&) -> KeychainStatus { return {}; }};
    db_init_at(state, root / "data" / kStoreFileName, none);
  }
  ~TempStore() { std::filesystem::remove_all(root); }
  void legacy_row(const std::string& key, const std::string& value_json) {
    std::lock_guard lk(state.mu);
    ASSERT_TRUE(setting_write_locked(*state.conn, key, value_json, 0));
  }
  std::filesystem::path root;
  DbState state;
};

std::string show(const Result<std::string>& r) { return r ? "key [" + *r + "]" : "error " + app_error_text(r.error()); }

}  // namespace

TEST(CloudKeys, LegacyRowIsReadAsFallbackAndNeverWritten) {
  if (!std::getenv("KORVANE_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env.sh";
  TempStore s;
  ASSERT_TRUE(keychain_delete("cloud:openai"));
  const std::string unreadable =
      "error cloud-model: cloud key row unreadable (not a JSON string). Fail closed; re-enter the key on the settings "
      "surface";
  struct Case {
    const char* name;
    std::optional<std::string> row;
    std::optional<std::string> stored;
    std::string want_key;
    std::string want_has;
  };
  const Case cases[] = {
      {"nothing anywhere", std::nullopt, std::nullopt,
       "error cloud-model: no openai key entered. Enter one on the settings surface (the models-list probe validates "
       "it at zero token cost)",
       "false"},
      {"legacy row trimmed", R"("  sk-legacy \u00a0")", std::nullopt, "key [sk-legacy]", "true"},
      {"blank legacy row", R"("   ")", std::nullopt,
       "error cloud-model: no openai key entered. Enter one on the settings surface (the models-list probe validates "
       "it at zero token cost)",
       "false"},
      {"unreadable legacy row", "42", std::nullopt, unreadable, "true"},
      {"stored key wins over the row", R"("sk-legacy")", " sk-stored ", "key [sk-stored]", "true"},
      {"blank stored key falls back", R"("sk-legacy")", "  ", "key [sk-legacy]", "true"},
  };
  for (const auto& c : cases) {
    if (c.row) s.legacy_row("cloud_key_openai", *c.row);
    else ASSERT_TRUE(db_delete_setting(s.state, "cloud_key_openai"));
    if (c.stored) ASSERT_TRUE(keychain_set("cloud:openai", *c.stored));
    else ASSERT_TRUE(keychain_delete("cloud:openai"));
    EXPECT_EQ(show(cloud_key_read(s.state, CloudProvider::Openai)), c.want_key) << c.name;
    auto has = cloud_has_key(s.state, "openai");
    EXPECT_EQ(has ? (*has ? "true" : "false") : "error", c.want_has) << c.name;
  }
  // Saving moves the key into the credential store and removes the row.
  s.legacy_row("cloud_key_openai", R"("sk-legacy")");
  ASSERT_TRUE(cloud_save_key(s.state, "openai", " sk-new "));
  EXPECT_EQ(*db_read_setting(s.state, "cloud_key_openai"), std::nullopt);
  EXPECT_EQ(show(cloud_key_read(s.state, CloudProvider::Openai)), "key [sk-new]");
  // Deleting removes both.
  s.legacy_row("cloud_key_openai", R"("sk-legacy")");
  ASSERT_TRUE(cloud_delete_key(s.state, "openai"));
  EXPECT_EQ(*db_read_setting(s.state, "cloud_key_openai"), std::nullopt);
  EXPECT_EQ(*keychain_get("cloud:openai"), std::nullopt);
}

TEST(CloudModelsList, PanicDuringAListingStopsBeforeTheNextPage) {
  if (!std::getenv("KORVANE_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env.sh";
  TempStore s;
  korvane::test::ProviderStandIn stand_in("sk-mid");
  ASSERT_TRUE(keychain_set("cloud:anthropic", "sk-mid"));
  cloud_fixed_bases_override_for_tests(stand_in.base(), std::nullopt);
  KillSwitchState ks;
  int seen = 0;
  // The stop arrives while the second page is on its way: that page is still
  // read, the third is never asked for, and nothing gathered is answered.
  stand_in.on_request([&](const korvane::test::StubRequest&) {
    if (++seen == 2) ks.paused = true;
  });
  auto r = cloud_models_list(ks, s.state, "anthropic");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "cloud-model: paused (panic-stop). Cloud egress refused; nothing was sent");
  EXPECT_EQ(stand_in.server().count("/v1/models"), 2u);
  cloud_fixed_bases_override_for_tests(std::nullopt, std::nullopt);
  ASSERT_TRUE(keychain_delete("cloud:anthropic"));
}
