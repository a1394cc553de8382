// End to end through the command router: snapshot, stage, confirm (which
// restarts the program), and the restored store live in the new process.
#include <gtest/gtest.h>

#include "restore_fixture.h"
#include "support/invoke.h"

namespace korvane::test {
namespace {

// Each batch of commands runs against a temporary data home, and the tests read one "ok" or "err"
// line per command from its output. State passes from batch to batch only through the files in
// that home, which is how a later batch can show what a restore left behind. Restart and
// completion messages are looked for in the error stream instead.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(RestoreEndToEnd, SnapshotStageConfirmRestart) {
  TempDataHome home;
  auto r = invoke_batch(home.path(), {R"(db_set_setting {"key":"label","valueJson":"\"before\""})", "db_backup_now {}"});
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out << r.err;
  ASSERT_TRUE(out[1].starts_with("ok ")) << out[1];
  auto entry = json_parse(out[1].substr(3));
  ASSERT_TRUE(entry);
  // The reported name goes back as the path to stage, pasted in without escaping, so it must hold
  // no quotes or backslashes.
  const std::string file = (*entry)["file"].get<std::string>();

  // Staging and confirming happen in one run (a start clears an unconfirmed
  // staging). The confirm ends that process and starts a new one, which puts
  // the backup in place before its store opens.
  r = invoke_batch(home.path(), {R"(db_set_setting {"key":"label","valueJson":"\"after\""})",
                                 R"(db_stage_restore {"path":")" + file + R"(","source":"app"})",
                                 "db_confirm_restore {}"});
  out = lines_of(r.out);
  // Only two lines are required because the confirm ends the process and may leave no reply of its
  // own.
  ASSERT_GE(out.size(), 2u) << r.out << r.err;
  ASSERT_TRUE(out[1].starts_with("ok {\"staged_file\":")) << out[1];
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[korvane-harness] restarting to put the backup back"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[korvane-harness] restore_completed: restored from your backup made "), std::string::npos)
      << r.err;

  r = invoke_batch(home.path(), {R"(db_get_setting {"key":"label"})", R"(db_get_setting {"key":"backup_last_restore_v1"})",
                                 "db_list_action_log {}", "db_list_set_asides {}"});
  out = lines_of(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out << r.err;
  // "after" was written later than the snapshot, so reading "before" shows the store was really
  // replaced.
  EXPECT_EQ(out[0], R"(ok "\"before\"")");
  // The setting is JSON text inside a JSON string: the first parse gives the text, the second the
  // object.
  auto notice = json_parse(json_parse(out[1].substr(3))->get<std::string>());
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["kind"], "restore_completed");
  EXPECT_EQ((*notice)["seen"], false);
  EXPECT_EQ(count_of(out[2], "\"restore_completed\""), 1u) << out[2];
  // The replaced store is kept as a set-aside.
  EXPECT_NE(out[3].find("dirurar.pre-restore-"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.data_dir() / kPendingTicketName));
  EXPECT_FALSE(fs::exists(home.data_dir() / kRestoreStagingFolderName));

  // The interface marks the notice seen; later starts record nothing again.
  Json seen = *notice;
  seen["seen"] = true;
  // The value must be a string, so the notice is dumped once here and escaped again with the
  // arguments, hence the backslashes in the later check.
  Json args = {{"key", "backup_last_restore_v1"}, {"valueJson", json_dump(seen)}};
  r = invoke_batch(home.path(), {"db_set_setting " + json_dump(args)});
  r = invoke_batch(home.path(), {R"(db_get_setting {"key":"backup_last_restore_v1"})", "db_list_action_log {}"});
  out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find(R"(\"seen\":true)"), std::string::npos) << out[0];
  EXPECT_EQ(count_of(out[1], "\"restore_completed\""), 1u);
}

TEST(RestoreEndToEnd, CancelWithdrawsAndRefusalsCarryTheRestoreKind) {
  TempDataHome home;
  // A failed command does not stop the batch. The refused staging leaves nothing to confirm, yet
  // cancelling with nothing staged still succeeds.
  auto r = invoke_batch(home.path(), {R"(db_stage_restore {"path":"/nowhere/x.db"})", "db_confirm_restore {}",
                                      "db_cancel_staged_restore {}", R"(db_remove_set_aside {"file":"dirurar-1.db"})",
                                      "restore_probe {}"});
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out << r.err;
  EXPECT_EQ(out[0], "err restore: that file isn't there any more. Nothing here was changed (/nowhere/x.db)");
  EXPECT_EQ(out[1], "err restore: there is no backup waiting to be put back. Choose one first");
  EXPECT_EQ(out[2], "ok null");
  EXPECT_EQ(out[3], "err db: that is not a set-aside this app made");
  EXPECT_EQ(out[4], "ok []");
}

}  // namespace
}  // namespace korvane::test
