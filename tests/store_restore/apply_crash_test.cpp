// Crash safety of the start-up apply: stopped after each mutating file
// operation in turn (injected), and killed for real at each phase; the next
// start always ends with exactly one live store and loses no bytes of either
// the old or the restored store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "restore_fixture.h"
#include "store/action_log.h"
#include "store/store_fixture.h"

namespace korvane::test {
namespace {

using Kind = RestoreOutcome::Kind;

constexpr int64_t kArmed = 1700000100000;
const std::string kStagedName = "staged-1700000050000.db";

struct Scenario {
  const char* name;
  bool rollback;  // the staged copy is damaged after the live store was set aside
  // Stand-in side files beside the old store (only where no store is opened
  // afterwards: SQLite rightly resets a -wal it cannot read).
  bool side_files = true;
};

struct CrashFixture {
  RestoreDir dir;
  std::string old_db, old_wal, old_shm, restored;
  fs::path staged() const { return dir.staging() / kStagedName; }
  fs::path set_aside() const { return dir.backups() / ("dirurar.pre-restore-" + std::to_string(kArmed) + ".db"); }

  explicit CrashFixture(const Scenario& sc) {
    make_store(dir.live(), "old", 3);
    // Side files stand for a store that another run left in WAL mode; their
    // bytes must survive like the store's own.
    if (sc.side_files) {
      write_text(dir.data() / "dirurar.db-wal", "old wal bytes");
      write_text(dir.data() / "dirurar.db-shm", "old shm bytes");
    }
    make_store(staged(), "restored", 7);
    old_db = digest(dir.live());
    old_wal = digest(dir.data() / "dirurar.db-wal");
    old_shm = digest(dir.data() / "dirurar.db-shm");
    restored = digest(staged());
    RestoreTicket t{kStagedName, restored, 1, 1700000000000, "app", kArmed, "armed"};
    EXPECT_TRUE(restore_ticket_write(dir.pending(), t));
    EXPECT_TRUE(restore_ticket_write(dir.staging() / kStagedTicketName, t));
    if (sc.rollback) {
      // Already set aside by an earlier start, and then the staged copy rotted.
      fs::create_directories(dir.backups());
      for (const char* s : {"", "-wal", "-shm"}) {
        if (fs::exists(dir.live().string() + s)) fs::rename(dir.live().string() + s, set_aside().string() + s);
      }
      write_text(staged(), "rotten");
    }
  }

  // After a start that only applied (no store opened): every byte of both
  // stores is somewhere, and the live store is one of them, whole.
  void expect_safe(const Scenario& sc) {
    ASSERT_TRUE(fs::exists(dir.live()));
    auto all = digests_under(dir.data());  // before anything opens a store
    const std::string live = digest(dir.live());
    EXPECT_TRUE(all.count(old_db)) << "the old store's bytes are gone";
    if (sc.side_files) {
      EXPECT_TRUE(all.count(old_wal));
      EXPECT_TRUE(all.count(old_shm));
    }
    if (sc.rollback) {
      EXPECT_EQ(live, old_db);
    } else {
      EXPECT_TRUE(all.count(restored)) << "the restored store's bytes are gone";
      EXPECT_TRUE(live == old_db || live == restored);
    }
  }
  // After a full store open (which writes into the live store): the right
  // store is live and the old one is intact beside it.
  void expect_opened(const Scenario& sc) {
    ASSERT_TRUE(fs::exists(dir.live()));
    if (sc.rollback) {
      EXPECT_EQ(store_label(dir.live()), "old");
    } else {
      EXPECT_EQ(store_label(dir.live()), "restored");
      EXPECT_EQ(digest(set_aside()), old_db);
    }
  }
};

struct Crash {};

const Scenario kScenarios[] = {{"promote", false}, {"rollback", true}};

TEST(RestoreApplyCrash, StopAfterEachMutatingStepThenStartClean) {
  for (const auto& sc : kScenarios) {
    for (int stop_after = 1;; ++stop_after) {
      SCOPED_TRACE(std::string(sc.name) + ", stopped after mutating step " + std::to_string(stop_after));
      CrashFixture s(sc);
      RestoreFileOps ops = restore_os_file_ops();
      ops.sleep_ms = [](int) {};
      int done = 0;
      auto count = [&] {
        if (++done == stop_after) throw Crash{};
      };
      auto base = restore_os_file_ops();
      ops.rename_noreplace = [&](const fs::path& a, const fs::path& b) {
        int r = base.rename_noreplace(a, b);
        count();
        return r;
      };
      ops.rename_replace = [&](const fs::path& a, const fs::path& b) {
        int r = base.rename_replace(a, b);
        count();
        return r;
      };
      ops.remove_file = [&](const fs::path& p) {
        base.remove_file(p);
        count();
      };
      ops.remove_tree = [&](const fs::path& p) {
        base.remove_tree(p);
        count();
      };
      ops.write_ticket = [&](const fs::path& p, const RestoreTicket& t) {
        auto r = base.write_ticket(p, t);
        count();
        return r;
      };
      bool crashed = false;
      try {
        auto o = restore_apply_pending(s.dir.paths(), ops);
        restore_finish(s.dir.paths(), o, ops);
      } catch (const Crash&) {
        crashed = true;
      }
      // The clean start that follows.
      RestoreFileOps clean = restore_os_file_ops();
      clean.sleep_ms = [](int) {};
      RestoreOutcome o = restore_apply_pending(s.dir.paths(), clean);
      restore_finish(s.dir.paths(), o, clean);
      EXPECT_NE(o.kind, Kind::Failed) << (o.error ? o.error->message : "");
      s.expect_safe(sc);
      if (crashed && !sc.rollback && o.kind != Kind::NothingPending) {
        EXPECT_TRUE(o.kind == Kind::Completed || o.kind == Kind::CompletedAfterRestart) << static_cast<int>(o.kind);
      }
      if (!crashed) break;  // every step has been stopped after once
      ASSERT_LT(stop_after, 50);
    }
  }
}

// A real kill -9 of a process inside the store open, paused at each phase
// by the test-binary hook, then a fresh open in this process.
TEST(RestoreApplyCrash, KillNineAtEachPhaseThenRestart) {
  struct Case {
    Scenario sc;
    const char* phase;
  };
  const Case cases[] = {
      {{"promote", false, false}, "wait"},     {{"promote", false, false}, "set-aside"},
      {{"promote", false, false}, "promoted"}, {{"promote", false, false}, "move-in"},
      {{"promote", false, false}, "moved-in"}, {{"rollback", true, false}, "rollback"},
      {{"rollback", true, false}, "put-back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sc.name) + " killed at " + c.phase);
    CrashFixture s(c.sc);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const std::string want = c.phase;
      restore_phase_hook_for_tests([&](std::string_view p) {
        if (p != want) return;
        char b = 'x';
        (void)!::write(fds[1], &b, 1);
        for (;;) ::pause();
      });
      DbState st;
      FakeSecrets secrets;
      db_init_at(st, s.dir.live(), secrets.table());
      ::_exit(3);  // the phase was never reached
    }
    ::close(fds[1]);
    char b = 0;
    ASSERT_EQ(::read(fds[0], &b, 1), 1) << "the child never reached the phase";
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    DbState st;
    FakeSecrets secrets;
    db_init_at(st, s.dir.live(), secrets.table());
    ASSERT_TRUE(db_health(st).ready) << db_health(st).error.value_or("");
    s.expect_opened(c.sc);
    EXPECT_FALSE(fs::exists(s.dir.pending()));
    EXPECT_FALSE(fs::exists(s.dir.staging()));
    auto rows = with_db(st, [](Sqlite& db) -> Result<std::string> {
      auto q = db.prepare("SELECT group_concat(classification) FROM action_log WHERE watcher_id = 'system:migration'");
      if (!q) return fail(q.error());
      auto r = q->step();
      if (!r || !*r) return std::string();
      return q->text(0);
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.sc.rollback ? "restore_rolled_back" : "restore_completed");
  }
}

}  // namespace
}  // namespace korvane::test
