// The browser download for machines without the system browser, against a
// loopback server serving a fabricated archive: nothing is unpacked unless
// the archive is the pinned build, and unsafe entries are skipped.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "support/range_server.h"
#include "webchat/browser_install.h"

namespace korvane {
namespace {
namespace fs = std::filesystem;

// SHA-256 sets n to 32, which gives 64 lower-case digits; the zero padding matters, since byte
// 0x0a has to become "0a" and not "a".
std::string sha256_hex(const std::string& d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

// A zip archive in memory: (name, content, unix mode) per entry.
std::string make_zip(const std::vector<std::tuple<std::string, std::string, unsigned>>& entries) {
  std::string path = (fs::temp_directory_path() / "korvane-cft-XXXXXX").string();
  int fd = mkstemp(path.data());
  close(fd);
  int err = 0;
  // mkstemp has already created the file to reserve its name, so the archive is opened with
  // truncation over that empty file.
  zip_t* z = zip_open(path.c_str(), ZIP_TRUNCATE, &err);
  std::vector<std::string> keep;
  // libzip is given pointers into these strings and reads them only in zip_close. Without the
  // reserve, a growing vector would move short strings, whose bytes lie inside the string object,
  // and leave earlier pointers dangling.
  keep.reserve(entries.size());
  for (const auto& [name, body, mode] : entries) {
    keep.push_back(body);
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // The Unix mode sits in the upper 16 bits of the external attributes. Its file type bits go
    // along, which is how an entry with mode 0120777 becomes a symbolic link.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  zip_close(z);
  std::ifstream f(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(path);
  return out;
}

// Each test gets a fresh temporary root. The browser folder is one level below it and is not
// created here, so an entry that climbs out of the browser folder still lands where the test can
// look and TearDown can delete.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "korvane-browser-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(t.data()));
    root = t;
    dir = root / "browser";
    cfg.download_host = "http://127.0.0.1:" + std::to_string(server.port());
  }
  void TearDown() override { fs::remove_all(root); }
  const std::string path = std::string("/chrome-for-testing-public/") + kBrowserBuildVersion +
                           "/linux64/chrome-linux64.zip";
  test::RangeServer server;
  fs::path root, dir;
  WebLaunchConfig cfg;
};

// Leaves cfg.pinned_sha256 as constructed. The empty request list shows that the refusal comes
// before any download is tried.
TEST_F(Install, NoPinnedBuildNamesThePackage) {
  auto r = web_install_browser(dir, cfg, "chromium");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Install Debian's chromium package (apt install chromium)"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

// One archive mixes two good files with three paths that leave the target folder and one symbolic
// link. The install has to succeed as a whole, with the bad entries left out rather than failing
// it.
TEST_F(Install, PinnedArchiveUnpacksSafely) {
  std::string zip = make_zip({{"chrome-linux64/chrome", "#!/bin/sh\n", 0100755},
                              {"../escape.txt", "x", 0100644},
                              {"/abs.txt", "x", 0100644},
                              {"chrome-linux64/sub/../../../up.txt", "x", 0100644},
                              {"chrome-linux64/link", "/etc/passwd", 0120777},
                              {"chrome-linux64/data.txt", "ok", 0100644}});
  server.add_file(path, zip);
  // Taken from the very bytes being served, so the digest check passes and the entries themselves
  // are put to the test.
  cfg.pinned_sha256 = sha256_hex(zip);
  // Plays an earlier run that stopped halfway: its leftover file must not turn up in the finished
  // folder.
  fs::create_directories(dir / "cft.extracting");
  std::ofstream(dir / "cft.extracting" / "stale") << "left from a crash";
  auto r = web_install_browser(dir, cfg, "chromium");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, dir / "cft" / "chrome-linux64" / "chrome");
  EXPECT_TRUE(fs::status(*r).permissions() != fs::perms::none &&
              (fs::status(*r).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(fs::exists(dir / "cft" / "chrome-linux64" / "data.txt"));
  EXPECT_FALSE(fs::exists(dir / "cft" / "stale"));
  EXPECT_FALSE(fs::exists(root / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  // In chrome-linux64/sub/../../../up.txt the first two steps up only return to the unpacking
  // folder; the third leaves it, which from a folder directly under dir ends at dir/up.txt.
  EXPECT_FALSE(fs::exists(dir / "up.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  // exists() follows links and would miss a dangling one, while is_symlink() looks at the entry
  // itself. Together they rule out both a link and a plain file in its place.
  EXPECT_FALSE(fs::is_symlink(dir / "cft" / "chrome-linux64" / "link"));
  EXPECT_FALSE(fs::exists(dir / "cft" / "chrome-linux64" / "link"));
  // Installed once: a second call downloads nothing.
  size_t before = server.requests().size();
  ASSERT_TRUE(web_install_browser(dir, cfg, "chromium"));
  // Compared with the count taken before, since the first install may have needed more than one
  // request.
  EXPECT_EQ(server.requests().size(), before);
}

// The cases share one folder and run in order, so each must leave no cft folder behind, or the
// next could find an installed browser. The second and third pin the digest of their own bad bytes
// to get past the digest check and fail at a later step.
TEST_F(Install, Refusals) {
  std::string good = make_zip({{"chrome-linux64/chrome", "x", 0100755}});
  std::string no_exe = make_zip({{"other/file", "x", 0100644}});
  struct Case {
    const char* name;
    std::string body;
    std::string pin;
    int status;
    const char* text;
  } cases[] = {
      {"digest differs", good, std::string(64, '0'), 0, "does not match the pinned digest"},
      {"not a zip", "not a zip", sha256_hex("not a zip"), 0, "CfT zip open: "},
      {"no executable inside", no_exe, sha256_hex(no_exe), 0, "CfT extract finished but chrome missing"},
      {"server error", good, sha256_hex(good), 404, "CfT download returned 404"},
  };
  for (const auto& c : cases) {
    server.add_file(path, c.body);
    // Zero means the file is served as added. Only the last case scripts an answer, so no scripted
    // status can reach the cases before it.
    if (c.status) server.script(path, {{.status = c.status}});
    cfg.pinned_sha256 = c.pin;
    auto r = web_install_browser(dir, cfg, "chromium");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_FALSE(fs::exists(dir / "cft")) << c.name;
  }
}

}  // namespace
}  // namespace korvane
