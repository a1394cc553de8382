#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/ui_assets.h"

using namespace korvane;
namespace fs = std::filesystem;

namespace {
fs::path dist() { return fs::path(KORVANE_SOURCE_DIR) / "ui" / "dist"; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string digest(const std::string& raw) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), d);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}
}  // namespace

TEST(UiAssets, EveryBuiltFileRoundTripsByteForByte) {
  if (!fs::exists(dist() / "index.html")) GTEST_SKIP() << "the interface is not built";
  size_t files = 0;
  std::vector<std::string> want_digests;
  for (auto& e : fs::recursive_directory_iterator(dist())) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), dist()).generic_string();
    std::string raw = read(e.path());
    auto got = ui_asset_get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, raw) << key;
    if (key.ends_with(".js") || key.ends_with(".mjs")) want_digests.push_back(digest(raw));
    ++files;
  }
  EXPECT_EQ(ui_asset_keys().size(), files);
  auto digests = ui_asset_csp_digests("/index.html");
  std::sort(want_digests.begin(), want_digests.end());
  std::sort(digests.begin(), digests.end());
  EXPECT_EQ(digests, want_digests);
}

TEST(UiAssets, ServingFallsBackToThePage) {
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface is not built";
  struct Row {
    const char* path;
    const char* key;
  };
  const Row rows[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/approvals", "/index.html"},          // a deep link names no file
      {"/settings/backups/", "/index.html"},  // trailing slash dropped
  };
  for (const auto& r : rows) {
    auto a = ui_asset_serve(r.path);
    ASSERT_TRUE(a.has_value()) << r.path;
    EXPECT_EQ(a->key, r.key) << r.path;
  }
  auto page = ui_asset_serve("/");
  ASSERT_TRUE(page->csp.has_value());
  EXPECT_NE(page->csp->find("script-src 'self'"), std::string::npos);
  EXPECT_NE(page->csp->find("frame-ancestors 'none'"), std::string::npos);
  for (const auto& d : ui_asset_csp_digests("/index.html")) EXPECT_NE(page->csp->find(d), std::string::npos);
  EXPECT_EQ(page->mime, "text/html");
  // A script is served as itself, with no page policy.
  for (const auto& k : ui_asset_keys()) {
    if (!k.ends_with(".js")) continue;
    auto js = ui_asset_serve(k);
    ASSERT_TRUE(js.has_value());
    EXPECT_EQ(js->key, k);
    EXPECT_FALSE(js->csp.has_value());
    EXPECT_EQ(js->mime, "text/javascript");
    break;
  }
  EXPECT_FALSE(ui_asset_get("/no/such/file.js").has_value());
}
