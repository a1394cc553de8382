// Other processes on the same store (a second korvane-invoke, a database
// browser, a restarted copy): writes wait for them for the busy time-out
// instead of failing at once, and stores opened at the same moment all open.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "records/customers.h"
#include "store/db.h"
#include "store/sqlite.h"
#include "store/store_fixture.h"
#include "support/invoke.h"

using namespace korvane;
using korvane::test::invoke_batch;
using korvane::test::TempDataHome;

// Processes each with their own connection, writing as fast as they can:
// every transaction that reads first and then writes (a customer upsert)
// must wait for the others, never fail with "database is locked".
TEST(SecondWriter, ProcessesWritingFlatOutAllWaitForEachOther) {
  test::TempDataDir dir;
  {
    DbState s;
    test::FakeSecrets secrets;
    db_init_at(s, dir.store_path(), secrets.table());
    ASSERT_TRUE(db_health(s).ready);
  }
  constexpr int kProcesses = 3, kEach = 1500;
  std::vector<pid_t> children;
  for (int who = 0; who < kProcesses; ++who) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DbState s;
      test::FakeSecrets secrets;
      db_init_at(s, dir.store_path(), secrets.table());
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(who) + "-" + std::to_string(i);
        auto r = db_upsert_customer(s, id, "n", "handle", "@" + id, std::nullopt, "test");
        if (!r && failed++ == 0) std::fprintf(stderr, "process %d: %s\n", who, r.error().message.c_str());
      }
      _exit(failed > 100 ? 100 : failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "writes failed without waiting";
  }
  std::string err;
  auto db = Sqlite::open(dir.store_path().string(), &err, /*read_only=*/true);
  ASSERT_TRUE(db) << err;
  EXPECT_EQ(db->query_i64("SELECT count(*) FROM customers").value().value_or(-1), kProcesses * kEach);
}

// A fresh data folder opened by several processes at once: each runs (or
// finds done) the schema steps, none fails to open.
TEST(SecondWriter, ProcessesOpeningAFreshStoreTogetherAllOpen) {
  TempDataHome home;
  std::vector<std::future<test::InvokeResult>> opens;
  for (int i = 0; i < 8; ++i) {
    opens.push_back(std::async(std::launch::async, [&] { return invoke_batch(home.path(), {"db_health {}"}); }));
  }
  for (auto& f : opens) {
    auto r = f.get();
    EXPECT_EQ(r.out, "ok {\"ready\":true,\"error\":null}\n") << r.err;
  }
  std::string err;
  auto db = Sqlite::open((home.data_dir() / "dirurar.db").string(), &err, /*read_only=*/true);
  ASSERT_TRUE(db) << err;
  EXPECT_EQ(db->query_i64("PRAGMA user_version").value().value_or(0), 26);
}
