// The credential store against the real Secret Service of the test session
// (gnome-keyring on a private D-Bus), and what happens when there is none or
// it does not answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/secret_store.h"
#include "support/invoke.h"

using namespace korvane;

namespace {

// Accounts unique to this process, so reruns and parallel tests never meet.
std::string account(const std::string& name) { return "test:" + std::to_string(getpid()) + ":" + name; }

// Only the presence of the variable counts, not its value.
bool in_test_session() { return std::getenv("KORVANE_TEST_ENV") != nullptr; }

// There are two layers to unwrap: the outer result tells failure from an answer, the inner
// optional tells a stored secret from none. The brackets make leading and trailing blanks visible
// in a comparison.
std::string show(const KeychainGet& r) {
  if (!r) return "error " + r.error();
  return *r ? "found [" + **r + "]" : "absent";
}
std::string show(const KeychainStatus& r) { return r ? "ok" : "error " + r.error(); }

}  // namespace

TEST(Keychain, RoundTripsInTheRealKeyring) {
  if (!in_test_session()) GTEST_SKIP() << "needs scripts/test-env.sh (a D-Bus session with gnome-keyring)";
  const std::string a = account("roundtrip");
  struct Step {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  // The steps share one account and build on each other, so their order matters: each get reads
  // what the set or delete before it left. The lambdas do nothing until the loop below runs them.
  const Step steps[] = {
      {"never set reads absent", [&] { return show(keychain_get(a)); }, "absent"},
      {"set", [&] { return show(keychain_set(a, "first")); }, "ok"},
      {"get", [&] { return show(keychain_get(a)); }, "found [first]"},
      {"set replaces", [&] { return show(keychain_set(a, "second")); }, "ok"},
      {"get the second", [&] { return show(keychain_get(a)); }, "found [second]"},
      {"blanks kept", [&] { return show(keychain_set(a, "  sk-1 \t")); }, "ok"},
      {"get with blanks", [&] { return show(keychain_get(a)); }, "found [  sk-1 \t]"},
      {"delete", [&] { return show(keychain_delete(a)); }, "ok"},
      {"absent after delete", [&] { return show(keychain_get(a)); }, "absent"},
      {"delete again", [&] { return show(keychain_delete(a)); }, "ok"},
      {"delete never set", [&] { return show(keychain_delete(account("never"))); }, "ok"},
  };
  // A failed step does not stop the loop, so the delete step still runs and removes the entry from
  // the keyring.
  for (const auto& s : steps) EXPECT_EQ(s.run(), s.want) << s.name;
}

TEST(Keychain, AccountsAreSeparate) {
  if (!in_test_session()) GTEST_SKIP() << "needs scripts/test-env.sh";
  // The calls switch between the free functions and os_secret_store(), so both must reach the same
  // entries. Deleting one account must leave the other as it was.
  const std::string a = account("cloud:openai"), b = account("mail:shop");
  ASSERT_TRUE(keychain_set(a, "key-a"));
  ASSERT_TRUE(keychain_set(b, "pw-b"));
  EXPECT_EQ(show(keychain_get(a)), "found [key-a]");
  EXPECT_EQ(show(os_secret_store().get(b)), "found [pw-b]");
  ASSERT_TRUE(os_secret_store().del(a));
  EXPECT_EQ(show(keychain_get(a)), "absent");
  EXPECT_EQ(show(keychain_get(b)), "found [pw-b]");
  // The first account is already deleted above, so this leaves neither entry in the keyring.
  ASSERT_TRUE(keychain_delete(b));
}

// Runs in a child process (started by the tests below) with the environment
// they choose; prints one line per operation.
TEST(KeychainChild, Operations) {
  const char* mode = std::getenv("KORVANE_KEYCHAIN_CHILD");
  if (!mode) GTEST_SKIP() << "started only as a child of the tests below";
  // Holds for the child process only. SilentBusEndsInTheTimeOut expects this number in the error
  // text, so change both together.
  keychain_set_timeout_for_tests(std::chrono::milliseconds(1000));
  // The first word of each line is what run_child() picks the line out by.
  std::printf("get %s\n", show(keychain_get("test:child")).c_str());
  std::printf("set %s\n", show(keychain_set("test:child", "secret")).c_str());
  std::printf("delete %s\n", show(keychain_delete("test:child")).c_str());
  std::fflush(stdout);
}

namespace {

// The file list is taken before the child's home is removed, so the paths in it no longer exist
// when a test reads them.
struct ChildRun {
  std::vector<std::string> lines;
  std::vector<std::filesystem::path> files_in_home;
};

ChildRun run_child(const std::string& bus_address) {
  // mkdtemp replaces the XXXXXX in the string itself, so tmpl holds the real path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-kc-XXXXXX").string();
  EXPECT_TRUE(mkdtemp(tmpl.data()));
  std::filesystem::path home = tmpl;
  // The child is this same test program, started again with a filter that selects only the
  // operations test.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // HOME and both XDG folders point into the new directory, so a secret written to a file under
  // any of them would show up in the list.
  auto r = korvane::test::run_process(
      {self, "--gtest_filter=KeychainChild.Operations"},
      {"KORVANE_KEYCHAIN_CHILD=1", "DBUS_SESSION_BUS_ADDRESS=" + bus_address, "HOME=" + home.string(),
       "XDG_DATA_HOME=" + (home / "share").string(), "XDG_CONFIG_HOME=" + (home / "config").string()});
  ChildRun out;
  std::istringstream in(r.out);
  // The child's standard output also carries googletest's own progress lines, which are dropped
  // here.
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("get ") || l.starts_with("set ") || l.starts_with("delete ")) out.lines.push_back(l);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) out.files_in_home.push_back(e.path());
  std::filesystem::remove_all(home);
  return out;
}

}  // namespace

TEST(Keychain, NoSecretServiceFailsWithoutAFileFallback) {
  auto run = run_child("unix:path=/nonexistent/korvane-no-bus");
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_TRUE(run.lines[0].starts_with("get error keychain open: ")) << run.lines[0];
  EXPECT_TRUE(run.lines[1].starts_with("set error keychain open: ")) << run.lines[1];
  EXPECT_TRUE(run.lines[2].starts_with("delete error keychain open: ")) << run.lines[2];
  // Nothing was written anywhere in place of the credential store.
  EXPECT_TRUE(run.files_in_home.empty()) << run.files_in_home.front();
}

TEST(Keychain, SilentBusEndsInTheTimeOut) {
  // A socket that takes connections and never speaks: every call waits on
  // it, and the deadline must end the wait.
  std::string dir = (std::filesystem::temp_directory_path() / "korvane-kc-bus-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(dir.data()));
  const std::string path = dir + "/bus";
  // Nothing ever calls accept. The kernel completes connections into the listen queue by itself,
  // so the client connects and then waits for an answer that does not come.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  // The socket has to stay open until the child has ended. Closed sooner, it would make the
  // connection fail at once, and the deadline would not be tested.
  auto run = run_child("unix:path=" + path);
  close(fd);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run.lines.size(), 3u);
  const std::string late = "keychain open: the Secret Service did not answer within 1000 ms";
  EXPECT_EQ(run.lines[0], "get error " + late);
  EXPECT_EQ(run.lines[1], "set error " + late);
  EXPECT_EQ(run.lines[2], "delete error " + late);
}
