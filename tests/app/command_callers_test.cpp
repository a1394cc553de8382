#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "app/ui_assets.h"

using namespace korvane;

namespace {
// Commands the shipped interface never calls: the core, benchmarks and the
// test tool reach them through their functions or korvane-invoke.
const std::set<std::string> kNoInterfaceCaller = {
    "embedding_status",
    "stop_embedding_server",
    "ram_budget_enforce",
    "pp_ocr_recognize",
};

// Every script the window is served, joined.
std::string interface_scripts() {
  std::string all;
  for (const auto& key : ui_asset_keys()) {
    if (!key.ends_with(".js") && !key.ends_with(".mjs")) continue;
    if (auto got = ui_asset_get(key)) all += *got;
  }
  return all;
}

bool names_quoted(const std::string& text, const std::string& name) {
  for (char q : {'"', '\'', '`'})
    if (text.find(q + name + q) != std::string::npos) return true;
  return false;
}
}  // namespace

// A command that nothing calls is dead weight at best and a lost feature at
// worst: each row of the table is named by the interface, or is one of the
// few it leaves alone on purpose.
TEST(CommandCallers, EveryCommandIsCalledByTheInterfaceOrKnownToBeLeftAlone) {
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface is not built";
  const std::string scripts = interface_scripts();
  ASSERT_FALSE(scripts.empty());
  std::set<std::string> registered;
  std::vector<std::string> uncalled, called_after_all;
  for (const auto& row : all_commands()) {
    registered.insert(row.name);
    const bool named = names_quoted(scripts, row.name);
    if (kNoInterfaceCaller.contains(row.name)) {
      if (named) called_after_all.push_back(row.name);
    } else if (!named) {
      uncalled.push_back(row.name);
    }
  }
  EXPECT_TRUE(uncalled.empty()) << "no caller in the interface: " << ::testing::PrintToString(uncalled);
  EXPECT_TRUE(called_after_all.empty()) << "now called by the interface: " << ::testing::PrintToString(called_after_all);
  for (const auto& name : kNoInterfaceCaller) EXPECT_TRUE(registered.contains(name)) << name << " is no longer a command";
}
