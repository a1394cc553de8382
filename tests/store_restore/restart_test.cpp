// The hand-over between the process that confirms a restore and the copy
// it starts: the copy waits for the old process, and the store lock tells
// whether another process still has the store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "restore_fixture.h"

namespace korvane::test {
namespace {

TEST(RestoreRestart, TheNewCopyWaitsForTheOldProcessThenForgetsIt) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(gate[1]);
    char b;
    (void)!::read(gate[0], &b, 1);  // ends when the test lets it
    ::_exit(0);
  }
  ::close(gate[0]);
  ::setenv(kRestartFromPidEnv, std::to_string(pid).c_str(), 1);
  ::close(gate[1]);  // the old process ends now; it stays unreaped while we wait
  restart_wait_for_previous(60000);
  EXPECT_EQ(::getenv(kRestartFromPidEnv), nullptr);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), pid) << "the wait returned before the old process ended";

  // Nothing to wait for in a normal start, or for a value that is no pid.
  restart_wait_for_previous(60000);
  ::setenv(kRestartFromPidEnv, "12abc", 1);
  restart_wait_for_previous(60000);
  EXPECT_EQ(::getenv(kRestartFromPidEnv), nullptr);
}

TEST(RestoreRestart, OnlyAnotherProcesssHoldCountsAsInUse) {
  RestoreDir d;
  EXPECT_FALSE(store_lock_in_use(d.data()));
  int other = ::open((d.data() / kStoreLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  EXPECT_TRUE(store_lock_in_use(d.data()));
  ::close(other);
  EXPECT_FALSE(store_lock_in_use(d.data()));
  store_lock_hold(d.data());  // this process's own hold, as the store open takes it
  EXPECT_FALSE(store_lock_in_use(d.data()));
}

}  // namespace
}  // namespace korvane::test
