// The start-up apply decided from the files on disk: one fixture per row of
// the decision table and per state an interrupted start leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "restore_fixture.h"
#include "store/restore_candidates.h"

namespace korvane::test {
namespace {

using Kind = RestoreOutcome::Kind;

// Builds data folders by hand, runs the start-up restore on them, and checks the outcome, the
// files left and which store is live. Fixture makes the live store, the staged copy and the
// ticket; start then runs restore_apply_pending followed by restore_finish, which needs the first
// call's outcome. The table covers states that files alone can describe. Separate tests cover the
// outcome's details, locks held by others and the retry count. The state passed from one start to
// the next is what lies on disk, so a test can imitate an interrupted start by arranging files.
constexpr int64_t kArmed = 1700000100000;
constexpr int64_t kSnap = 1700000000000;
const std::string kStagedName = "staged-1700000050000.db";

// Builders for the state of one restore. Call staged_store before ticket unless a hash is passed,
// because ticket hashes the staged file; rows that remove or rename that file do so after the
// ticket is written.
struct Fixture {
  RestoreDir dir;
  fs::path staged() const { return dir.staging() / kStagedName; }
  // The name comes from the ticket's armed time, not from the clock, so a later start looks for
  // the same file: 1700000100000 gives dirurar.pre-restore-1700000100000.db.
  fs::path set_aside() const { return dir.backups() / ("dirurar.pre-restore-" + std::to_string(kArmed) + ".db"); }

  // The label is kept inside the store, so store_label can tell which one ended up at the live
  // path after the moves.
  void live_store(const std::string& label = "old") { make_store(dir.live(), label); }
  void staged_store() { make_store(staged(), "restored"); }
  // With no hash given, the ticket matches the staged copy as it is now. Passing another hash
  // makes the copy count as altered without touching its bytes.
  void ticket(const std::string& phase, std::string sha = {}) {
    if (sha.empty()) sha = digest(staged());
    RestoreTicket t{kStagedName, sha, 1, kSnap, "app", kArmed, phase};
    ASSERT_TRUE(restore_ticket_write(dir.pending(), t));
    ASSERT_TRUE(restore_ticket_write(dir.staging() / kStagedTicketName, t));
  }
};

// Real file operations, but with no sleeping and a clock fixed at 42, so retries cost no time and
// names built from the clock are known, such as dirurar.db-wal.orphan-42.
RestoreFileOps quick_ops() {
  RestoreFileOps ops = restore_os_file_ops();
  ops.sleep_ms = [](int) {};
  ops.now_ms = [] { return int64_t{42}; };
  return ops;
}

// The apply and the clean-up the store open does after recording.
RestoreOutcome start(Fixture& f) {
  auto ops = quick_ops();
  RestoreOutcome o = restore_apply_pending(f.dir.paths(), ops);
  restore_finish(f.dir.paths(), o, ops);
  return o;
}

// One state on disk and what a start must make of it. The setup runs on a fresh Fixture.
struct Row {
  const char* name;
  std::function<void(Fixture&)> setup;
  Kind kind;
  // Looked for in error->message when kind is Failed and in reason otherwise; left empty for the
  // other kinds, the reason is not checked.
  std::string reason_or_error;  // substring of the reason, or of the error text
  std::string live_label;       // "" = no live store afterwards
  std::set<std::string> files;  // every file under data afterwards
};

const std::string kPend = "restore-pending.json";
// Relative to the data folder, with kArmed spelled out; it must change together with kArmed and
// set_aside().
const std::string kSA = "backups/dirurar.pre-restore-1700000100000.db";

TEST(RestoreApplyTable, EachRowAndPartialState) {
  const std::vector<Row> rows = {
      {"nothing pending: a staged copy that was never confirmed goes",
       [](Fixture& f) {
         // A ticket in the staging folder alone does not arm a restore; the pending ticket does,
         // and without it the staging folder is cleared.
         f.live_store();
         f.staged_store();
         write_text(f.dir.staging() / kStagedTicketName, "{}");
       },
       Kind::NothingPending, "", "old", {"dirurar.db"}},
      {"armed, staged copy intact, live store: completed",
       [](Fixture& f) {
         f.live_store();
         f.staged_store();
         f.ticket("armed");
       },
       Kind::Completed, "", "restored", {"dirurar.db", kSA}},
      {"phase staged counts as armed",
       [](Fixture& f) {
         f.live_store();
         f.staged_store();
         f.ticket("staged");
       },
       Kind::Completed, "", "restored", {"dirurar.db", kSA}},
      {"phase missing from the ticket counts as armed",
       [](Fixture& f) {
         f.live_store();
         f.staged_store();
         // Written by hand because ticket() puts in a phase. The armed time must stay, since the
         // set-aside file is named after it.
         write_text(f.dir.pending(), "{\"staged_file\":\"" + kStagedName + "\",\"sha256\":\"" + digest(f.staged()) +
                                         "\",\"armed_ms\":" + std::to_string(kArmed) + "}");
       },
       Kind::Completed, "", "restored", {"dirurar.db", kSA}},
      {"armed with no live store at all: completed, nothing set aside",
       [](Fixture& f) {
         // With no old store to move, nothing appears under backups.
         f.staged_store();
         f.ticket("armed");
       },
       Kind::Completed, "", "restored", {"dirurar.db"}},
      {"armed, staged copy altered, live store: refused, copy moved aside",
       [](Fixture& f) {
         f.live_store();
         f.staged_store();
         f.ticket("armed", std::string(64, '0'));
         fs::remove(f.dir.staging() / kStagedTicketName);
       },
       Kind::Refused, "did not arrive whole", "old", {"dirurar.db", "restore-staging/" + kStagedName + ".refused"}},
      {"armed, staged copy gone, live store: refused",
       [](Fixture& f) {
         f.live_store();
         f.staged_store();
         f.ticket("armed");
         // Removed only now, because ticket() had to hash it first.
         fs::remove(f.staged());
         fs::remove(f.dir.staging() / kStagedTicketName);
       },
       Kind::Refused, "the backup that was waiting is gone", "old", {"dirurar.db"}},
      {"promoted, staged copy moved in: completed after restart",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("promoted");
         make_store(f.set_aside(), "old");
         // Leaves the disk as it is when a start stops between the move-in and the clean-up. The
         // copy is already live, so the next start has only to finish, and the kind is
         // CompletedAfterRestart.
         fs::rename(f.staged(), f.dir.live());
       },
       Kind::CompletedAfterRestart, "", "restored", {"dirurar.db", kSA}},
      {"promoted before the rename: the move-in finishes",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("promoted");
         // Same phase as the row above, but the copy is still in staging. This start does the move
         // itself, so the kind is plain Completed.
         make_store(f.set_aside(), "old");
       },
       Kind::Completed, "", "restored", {"dirurar.db", kSA}},
      {"armed, set aside but phase not rewritten: promote continues",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("armed");
         // The phase still says armed although the old store has been moved; the files show how
         // far the earlier start got, and the set-aside copy is kept as it is.
         make_store(f.set_aside(), "old");
       },
       Kind::Completed, "", "restored", {"dirurar.db", kSA}},
      {"set-aside half done: the store file moved, its -wal still live",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("armed");
         make_store(f.set_aside(), "old");
         // The old store's -wal must follow it to backups. Left at the live path, it would sit
         // beside the restored store under the name SQLite uses for that store's own log.
         write_text(f.dir.data() / "dirurar.db-wal", "old wal bytes");
       },
       Kind::Completed, "", "restored", {"dirurar.db", kSA, kSA + "-wal"}},
      {"armed, no live store, staged copy gone, set-aside there: rolled back",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("armed");
         make_store(f.set_aside(), "old");
         // With the staged copy gone and no live store, the set-aside store is the one left to
         // start from, so it moves back and backups ends up empty.
         fs::remove(f.staged());
       },
       Kind::RolledBack, "did not arrive whole", "old", {"dirurar.db"}},
      {"armed, no live store, nothing to put back: stuck, no mention of staged",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("armed");
         // Neither store can be found, so the start fails and leaves both tickets in place instead
         // of going on without a store.
         fs::remove(f.staged());
       },
       Kind::Failed, "Korvane stopped part-way", "", {kPend, "restore-staging/staged.json"}},
      {"rollback with the store back: rolled back, staging goes",
       [](Fixture& f) {
         f.live_store();
         f.staged_store();
         // The staged copy is whole and matches its hash, yet it is not promoted: once the phase
         // is rollback and a live store is present, the old store stays.
         f.ticket("rollback");
       },
       Kind::RolledBack, "did not arrive whole", "old", {"dirurar.db"}},
      {"rollback, no live store, set-aside there: put back",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("rollback", std::string(64, '0'));
         make_store(f.set_aside(), "old");
       },
       Kind::RolledBack, "did not arrive whole", "old", {"dirurar.db"}},
      {"rollback half done: the set-aside -wal already back, the file not yet",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("rollback", std::string(64, '0'));
         fs::rename(f.staged(), f.staged().string() + ".refused");
         make_store(f.set_aside(), "old");
         // The set-aside store has no -wal of its own here, so the one already at the live path is
         // taken as moved back and stays beside the store.
         write_text(f.dir.data() / "dirurar.db-wal", "wal moved back");
       },
       Kind::RolledBack, "did not arrive whole", "old", {"dirurar.db", "dirurar.db-wal"}},
      {"rollback, no live store, no set-aside, staged intact: promote",
       [](Fixture& f) {
         f.staged_store();
         // Nothing is left to roll back to, so an intact staged copy is promoted after all rather
         // than leaving no store.
         f.ticket("rollback");
       },
       Kind::Completed, "", "restored", {"dirurar.db"}},
      {"rollback with nothing anywhere: stuck, naming the staged copy",
       [](Fixture& f) {
         f.staged_store();
         // The hash does not match and there is no other store, so the copy is not promoted; it
         // stays under its own name for the error message to point to.
         f.ticket("rollback", std::string(64, '0'));
       },
       Kind::Failed, "under a name that starts with \"staged\"", "",
       {kPend, "restore-staging/staged.json", "restore-staging/" + kStagedName}},
      {"unreadable ticket with a live store: refused, ticket kept aside",
       [](Fixture& f) {
         f.live_store();
         // JSON cut off part-way. The ticket is renamed with .refused, so it is kept but no longer
         // pending.
         write_text(f.dir.pending(), "{\"staged_file\":");
       },
       Kind::Refused, "could not be read", "old", {"dirurar.db", kPend + ".refused"}},
      {"unreadable ticket, no live store: the newest set-aside comes back",
       [](Fixture& f) {
         make_store(f.dir.backups() / "dirurar.pre-restore-5.db", "five");
         make_store(f.dir.backups() / "dirurar.pre-restore-9.db", "nine");
         // A ticket with the same key twice counts as unreadable. With no ticket to name a file,
         // the highest number in the set-aside names wins, 9 over 5, and the other copy stays in
         // backups.
         write_text(f.dir.pending(), "{\"sha256\":\"a\",\"sha256\":\"b\"}");
       },
       Kind::PutBackOlder, "could not be read", "nine",
       {"dirurar.db", "backups/dirurar.pre-restore-5.db", kPend + ".refused"}},
      {"unreadable ticket, no live store, no set-aside: stuck",
       [](Fixture& f) { write_text(f.dir.pending(), "not json"); },
       Kind::Failed, "Korvane stopped part-way", "", {kPend}},
      {"a live -wal without its store is kept as an orphan when the copy has its own",
       [](Fixture& f) {
         f.staged_store();
         f.ticket("rollback", std::string(64, '0'));
         make_store(f.set_aside(), "old");
         // The set-aside store has its own -wal, even if empty, so that one returns with it. The
         // stray live one is renamed with the clock's 42 instead of being overwritten.
         write_text(f.set_aside().string() + "-wal", "");
         write_text(f.dir.data() / "dirurar.db-wal", "stray");
       },
       Kind::RolledBack, "did not arrive whole", "old", {"dirurar.db", "dirurar.db-wal", "dirurar.db-wal.orphan-42"}},
      {"the set-aside name is already taken: stop, move nothing",
       [](Fixture& f) {
         f.live_store();
         f.staged_store();
         f.ticket("armed");
         // The live store still has to be set aside, but a file already has the name it would get.
         // All five files must stay where they were.
         make_store(f.set_aside(), "earlier");
       },
       Kind::Failed, "is already there, so nothing was written over it", "old",
       {"dirurar.db", kSA, kPend, "restore-staging/staged.json", "restore-staging/" + kStagedName}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.setup(f);
    RestoreOutcome o = start(f);
    // Compared as ints so that a failure prints readable numbers for the enum.
    EXPECT_EQ(static_cast<int>(o.kind), static_cast<int>(row.kind));
    if (o.kind == Kind::Failed) {
      // Stops the test before the lines below dereference an empty error.
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->kind, ErrorKind::Restore);
      EXPECT_NE(o.error->message.find(row.reason_or_error), std::string::npos) << o.error->message;
    } else if (!row.reason_or_error.empty()) {
      EXPECT_NE(o.reason.find(row.reason_or_error), std::string::npos) << o.reason;
    }
    EXPECT_EQ(census(f.dir.data()), row.files);  // before a read opens the store
    if (row.live_label.empty()) {
      EXPECT_FALSE(fs::exists(f.dir.live()));
    } else {
      EXPECT_EQ(store_label(f.dir.live()), row.live_label);
    }
  }
}

TEST(RestoreApplyTable, CompletedNamesTheSetAsideAndSnapshot) {
  Fixture f;
  f.live_store();
  f.staged_store();
  f.ticket("armed");
  RestoreOutcome o = start(f);
  ASSERT_EQ(o.kind, Kind::Completed);
  EXPECT_EQ(o.snapshot_ms, kSnap);
  // Only the file name is reported, without the backups folder.
  EXPECT_EQ(o.set_aside_file, "dirurar.pre-restore-1700000100000.db");
  EXPECT_EQ(store_label(f.set_aside()), "old");
  // A later start has nothing to do.
  EXPECT_EQ(start(f).kind, Kind::NothingPending);
}

TEST(RestoreApplyTable, PutBackOlderCarriesTheCopysTime) {
  Fixture f;
  make_store(f.dir.backups() / "dirurar.pre-restore-5.db", "five");
  make_store(f.dir.backups() / "dirurar.pre-restore-9.db", "nine");
  // An empty ticket is unreadable too, which leads to the put-back path.
  write_text(f.dir.pending(), "");
  RestoreOutcome o = start(f);
  ASSERT_EQ(o.kind, Kind::PutBackOlder);
  // The 9 is read from the file name of the copy put back; the fixed clock would have given 42.
  EXPECT_EQ(o.set_aside_ms, 9);
}

// Another process still has the store: the apply waits its 40 attempts
// (39 pauses, on an injected clock) and then moves nothing.
TEST(RestoreApplyTable, StoreStillOpenElsewhereWaitsThenFails) {
  Fixture f;
  f.live_store();
  f.staged_store();
  f.ticket("armed");
  int holder = ::open((f.dir.data() / kStoreLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  // A shared lock is enough to stop the apply, which therefore needs the lock to itself. flock
  // locks belong to the open file description, so this one conflicts with another open of the file
  // even within the same process.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  auto ops = quick_ops();
  int pauses = 0;
  // Replaces the empty sleep of quick_ops to check the length of each pause as well as their
  // number.
  ops.sleep_ms = [&](int ms) {
    EXPECT_EQ(ms, kMoveRetryMs);
    ++pauses;
  };
  RestoreOutcome o = restore_apply_pending(f.dir.paths(), ops);
  ASSERT_EQ(o.kind, Kind::Failed);
  // No pause follows the last attempt: 40 attempts make 39 pauses.
  EXPECT_EQ(pauses, kMoveAttempts - 1);
  EXPECT_TRUE(o.error->message.starts_with("your data file is still open on this computer"));
  EXPECT_EQ(store_label(f.dir.live()), "old");
  // The ticket must survive this failure, or the next start would have nothing to resume.
  EXPECT_TRUE(fs::exists(f.dir.pending()));
  // Once the other process lets go, the next start completes.
  ::close(holder);
  EXPECT_EQ(start(f).kind, Kind::Completed);
  EXPECT_EQ(store_label(f.dir.live()), "restored");
}

// Another program (a database browser, a sync tool) that holds the store
// through SQLite knows nothing of our lock file; its SQLite locks are waited
// for all the same, or its later writes would land in the set-aside copy.
class SqliteHolder {
 public:
  // Runs the statements in a separate Python process and returns once they have taken effect. It
  // has to be another process, because SQLite's file locks on Unix belong to the process and would
  // not conflict with this one.
  SqliteHolder(const fs::path& db, const std::string& statements) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    // isolation_level=None stops Python from opening transactions of its own, so BEGIN runs just
    // as given. Statements are split at every semicolon, so none may contain one. The last line
    // blocks until stdin closes, keeping the connection and its locks alive until then.
    std::string script = "import sys, sqlite3\n"
                         "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                         "for s in sys.argv[2].split(';'):\n"
                         "    con.execute(s).fetchall()\n"
                         "print('ready', flush=True)\n"
                         "sys.stdin.read()\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Only the parent may hold the writing end, or stdin never ends.
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), db.c_str(), statements.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char buf[6] = {};
    // If Python cannot be started, the child exits, the read meets the end of the pipe and ready_
    // stays false.
    ready_ = ::read(out[0], buf, 5) == 5 && std::string(buf) == "ready";
    // Kept open until release: the holder may write the line's end after we
    // read "ready", and a closed pipe would end it (and its lock) early.
    stdout_ = out[0];
  }
  bool ready() const { return ready_; }
  // Closing stdin first is what ends the script; waiting before that would hang. Once waitpid
  // returns the process is gone and so are its locks. Each handle is reset to -1, so the
  // destructor may call this again after a test has.
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }
  ~SqliteHolder() { release(); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool ready_ = false;
};

TEST(RestoreApplyTable, SqliteLocksOfAnotherProgramAreWaitedFor) {
  struct Case {
    const char* name;
    std::string statements;
  };
  // The SELECT in each case makes the lock real: a plain BEGIN takes none until the first read,
  // and a WAL connection keeps a shared lock on the file once it has used it. BEGIN IMMEDIATE
  // takes the write lock straight away.
  const Case cases[] = {
      {"connected in WAL mode, idle", "PRAGMA journal_mode=WAL;SELECT count(*) FROM settings"},
      {"a read transaction", "BEGIN;SELECT count(*) FROM settings"},
      {"a write transaction", "BEGIN IMMEDIATE;SELECT count(*) FROM settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.live_store();
    f.staged_store();
    f.ticket("armed");
    // Declared after the Fixture and so destroyed before it: the other process ends before the
    // folder is removed, even when an assertion leaves early.
    SqliteHolder holder(f.dir.live(), c.statements);
    ASSERT_TRUE(holder.ready());
    auto ops = quick_ops();
    RestoreOutcome o = restore_apply_pending(f.dir.paths(), ops);
    ASSERT_EQ(o.kind, Kind::Failed);
    EXPECT_TRUE(o.error->message.starts_with("your data file is still open on this computer")) << o.error->message;
    EXPECT_EQ(store_label(f.dir.live()), "old");
    // Needed before the next start, which would otherwise meet the same lock and fail again.
    holder.release();
    EXPECT_EQ(start(f).kind, Kind::Completed);
    EXPECT_EQ(store_label(f.dir.live()), "restored");
  }
}

TEST(RestoreApplyTable, MoveGivesUpAtOnceWhenTheSourceIsGone) {
  RestoreDir d;
  auto ops = quick_ops();
  int pauses = 0;
  ops.sleep_ms = [&](int) { ++pauses; };
  auto r = move_with_retry(d.data() / "missing.db", d.data() / "x.db", ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Korvane could not move ")) << r.error().message;
  // Waiting cannot bring back a missing source, so the first failure is final.
  EXPECT_EQ(pauses, 0);
  // A failure that may pass is retried 40 times.
  ops.rename_noreplace = [](const fs::path&, const fs::path&) { return EBUSY; };
  // Neither file exists here either, yet the move is retried: the error code returned by the
  // rename decides, not a look at the disk.
  r = move_with_retry(d.data() / "a", d.data() / "b", ops);
  ASSERT_FALSE(r);
  // pauses was still 0 after the first half, so the 39 all belong to this call.
  EXPECT_EQ(pauses, kMoveAttempts - 1);
}

}  // namespace
}  // namespace korvane::test
