/*
 * Compares the interface files the program holds with the built files on disk, and checks how they
 * are served. One test walks the build folder and matches content, number of files and script
 * digests; another asks for pages and scripts by path; the last follows the document viewer's
 * files back to the package they come from. They share the helpers that read a file and compute
 * its digest, and skip when the interface has not been built.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "app/ui_assets.h"

using namespace korvane;
namespace fs = std::filesystem;

namespace {
fs::path dist() { return fs::path(KORVANE_SOURCE_DIR) / "ui" / "dist"; }
std::string read(const fs::path& p) {
  // Binary mode keeps line endings as they are. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Gives the digest in the form a content security policy lists it, single quotes included.
std::string digest(const std::string& raw) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), d);
  // Base64 of the 32 digest bytes takes 44 characters plus the closing NUL that EVP_EncodeBlock
  // writes; n leaves the NUL out.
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
    // Keys are paths below the build folder with a leading slash, so dist/index.html becomes
    // /index.html.
    std::string key = "/" + fs::relative(e.path(), dist()).generic_string();
    std::string raw = read(e.path());
    auto got = ui_asset_get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, raw) << key;
    if (key.ends_with(".js") || key.ends_with(".mjs")) want_digests.push_back(digest(raw));
    ++files;
  }
  // Each file on disk was found above, so equal counts mean no key is left over from a file that
  // is gone.
  EXPECT_EQ(ui_asset_keys().size(), files);
  auto digests = ui_asset_csp_digests("/index.html");
  // The two lists are gathered in different orders; sorting both compares their contents, repeats
  // included.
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
  // Each script digest must stand in the policy sent along with the page.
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
    // The first script is enough as a sample.
    break;
  }
  // Lookup by key is exact: the fallback to the page belongs to serving alone.
  EXPECT_FALSE(ui_asset_get("/no/such/file.js").has_value());
}

// The document viewer ships whole: its library and worker under hashed names,
// and every character map and standard font of its package under the fixed
// names the viewer asks for at run time.
TEST(UiAssets, HoldTheDocumentViewerItsWorkerCharacterMapsAndStandardFonts) {
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface is not built";
  const fs::path pkg = fs::path(KORVANE_SOURCE_DIR) / "ui" / "node_modules" / "pdfjs-dist";
  ASSERT_TRUE(fs::exists(pkg / "package.json")) << pkg;
  struct Set {
    const char* dir;
    std::vector<std::string> exts;
  };
  const Set sets[] = {{"cmaps", {".bcmap"}}, {"standard_fonts", {".pfb", ".ttf"}}};
  for (const auto& s : sets) {
    size_t shipped = 0;
    for (auto& e : fs::directory_iterator(pkg / s.dir)) {
      const std::string name = e.path().filename().string();
      // Skips files whose ending is not listed for this folder.
      if (std::none_of(s.exts.begin(), s.exts.end(), [&](const std::string& x) { return name.ends_with(x); })) continue;
      auto got = ui_asset_get(std::string("/assets/pdfjs/") + s.dir + "/" + name);
      ASSERT_TRUE(got.has_value()) << s.dir << "/" << name;
      EXPECT_EQ(*got, read(e.path())) << name;
      ++shipped;
    }
    // Guards against a check that passes only because the folder held no matching file.
    EXPECT_GT(shipped, 0u) << s.dir;
    // Nothing else of the package (licences, decoders) rides along.
    for (const auto& k : ui_asset_keys()) {
      const std::string prefix = std::string("/assets/pdfjs/") + s.dir + "/";
      if (!k.starts_with(prefix)) continue;
      EXPECT_TRUE(fs::exists(pkg / s.dir / k.substr(prefix.size()))) << k;
    }
  }

  // A name, a dash, exactly eight hash characters and a lower-case ending, as in
  // /assets/pdf-AbC12_x9.js, directly under /assets/.
  const std::regex hashed(R"(^/assets/[^/]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+$)");
  std::optional<std::string> worker;
  bool library = false;
  bool page_chunk = false;
  for (const auto& k : ui_asset_keys()) {
    // The viewer's maps and fonts keep fixed names, so the hash rule leaves them out.
    if (!k.starts_with("/assets/") || k.starts_with("/assets/pdfjs/")) continue;
    EXPECT_TRUE(std::regex_match(k, hashed)) << k << " carries no content hash";
    if (k.starts_with("/assets/pdf.worker.min-") && k.ends_with(".mjs")) worker = k;
    // The worker cannot pass for the library: its name goes on with a dot after "pdf", not a dash.
    if (k.starts_with("/assets/pdf-") && k.ends_with(".js")) library = true;
    if (k.starts_with("/assets/ComparePage-") && k.ends_with(".js")) page_chunk = true;
  }
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(*ui_asset_get(*worker), read(pkg / "build" / "pdf.worker.min.mjs"));
  auto digests = ui_asset_csp_digests("/index.html");
  // The worker's digest must be listed too, computed from the package's own copy.
  EXPECT_NE(std::find(digests.begin(), digests.end(), digest(read(pkg / "build" / "pdf.worker.min.mjs"))), digests.end());
  EXPECT_TRUE(library);
  EXPECT_TRUE(page_chunk);
  // Served as a script the page may start as a worker; the policy needs no widening for it.
  auto served = ui_asset_serve(*worker);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->mime, "text/javascript");
  const std::string csp = ui_page_csp("/index.html");
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Without a worker-src directive, browsers fall back to child-src and then script-src to decide
  // on a worker, so script-src 'self' covers one served from the page's own origin.
  EXPECT_EQ(csp.find("worker-src"), std::string::npos);
}
