// The panic stop through the real start-up and router: its commands, its
// event, and what a restart restores.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/sqlite.h"
#include "support/invoke.h"

using namespace korvane;
using korvane::test::invoke_batch;
using korvane::test::TempDataHome;

namespace {

// A restart is played by a further invoke_batch call on the same data home, so the answer can rest
// only on what earlier batches left there. The whole output comes back, prefix and newline
// included, which is why callers compare it with text such as "ok true\n".
std::string status_after_restart(const TempDataHome& home) {
  auto r = invoke_batch(home.path(), {"kill_switch_status {}"});
  return r.out;
}

// Plants the stored value by SQL, past the commands, and binds the text as given so that malformed
// values reach the store unchanged; nullopt just removes the row. The settings table must already
// exist, so a batch has to run on this home first. A failed ASSERT leaves only this helper: the
// calling test carries on with the failure recorded.
void write_row(const TempDataHome& home, const std::optional<std::string>& value_json) {
  std::string err;
  auto db = Sqlite::open((home.data_dir() / "dirurar.db").string(), &err);
  ASSERT_TRUE(db) << err;
  ASSERT_TRUE(db->exec("DELETE FROM settings WHERE key = 'kill_switch_paused'"));
  if (value_json) {
    auto st = db->prepare("INSERT INTO settings (key, value_json, updated_at_ms) VALUES ('kill_switch_paused', ?1, 1)");
    ASSERT_TRUE(st);
    st->bind_all(*value_json);
    ASSERT_TRUE(st->run());
  }
}

}  // namespace

TEST(KillSwitch, PauseAndResumeAreAnnouncedAndSurviveRestart) {
  TempDataHome home;
  auto r = invoke_batch(home.path(), {"kill_switch_status {}", "pause_all {}", "kill_switch_status {}"});
  EXPECT_EQ(r.out, "ok false\nok null\nok true\n");
  EXPECT_NE(r.err.find("[event] kill-switch-changed {\"paused\":true,\"origin\":\"command\"}\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(status_after_restart(home), "ok true\n");

  // This batch starts from the pause stored by the one before, so the resume has something to
  // undo. The first status reply in it comes after the resume, not before.
  r = invoke_batch(home.path(), {"resume_all {}", "kill_switch_status {}"});
  EXPECT_EQ(r.out, "ok null\nok false\n");
  EXPECT_NE(r.err.find("[event] kill-switch-changed {\"paused\":false,\"origin\":\"command\"}\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(status_after_restart(home), "ok false\n");

  // Pausing while paused repeats every step, the event included.
  r = invoke_batch(home.path(), {"pause_all {}", "pause_all {}"});
  // The second search starts one character past the first hit, so it succeeds only if the text
  // occurs twice, once for each pause_all.
  size_t first = r.err.find("\"origin\":\"command\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.err.find("\"origin\":\"command\"", first + 1), std::string::npos) << r.err;
}

TEST(KillSwitch, OnlyTheExactStoredTrueRestoresPaused) {
  struct Case {
    const char* name;
    std::optional<std::string> value_json;
    const char* want;
  };
  // The stored text has to match exactly. The last case separates that from parsing: " true" is
  // valid JSON for true, yet it must not restore the pause.
  const Case cases[] = {
      {"true", "true", "ok true\n"},
      {"false", "false", "ok false\n"},
      {"no row: never paused", std::nullopt, "ok false\n"},
      {"JSON string holding true", "\"true\"", "ok false\n"},
      {"upper case", "TRUE", "ok false\n"},
      {"leading blank", " true", "ok false\n"},
  };
  TempDataHome home;
  ASSERT_EQ(invoke_batch(home.path(), {"kill_switch_status {}"}).out, "ok false\n");  // creates the store
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home. That works because write_row deletes the old row before it
    // inserts, so no case sees the value of the one before.
    write_row(home, c.value_json);
    EXPECT_EQ(status_after_restart(home), c.want);
  }
}

// The commands still change the flag and tell the page, but say loudly that
// a restart would not keep what they did.
TEST(KillSwitch, UnreadableStoreStartsPausedAndCommandsActButSayTheyWereNotSaved) {
  TempDataHome home;
  // A folder where the store file should be: the store cannot open.
  std::filesystem::create_directories(home.data_dir() / "dirurar.db");
  auto r = invoke_batch(home.path(), {"kill_switch_status {}", "resume_all {}", "kill_switch_status {}",
                                      "pause_all {}", "kill_switch_status {}"});
  // The first reply is true because a state that can't be read counts as paused. Each failing
  // command is followed by a status that shows the new value, so "err" here means not saved, not
  // that nothing happened.
  EXPECT_EQ(r.out,
            "ok true\n"
            "err db: the panic stop is off, but it could not be saved, so a restart would bring it back: db not "
            "initialized\n"
            "ok false\n"
            "err db: the panic stop is on, but it could not be saved, so a restart would lift it: db not initialized\n"
            "ok true\n");
  EXPECT_NE(r.err.find("[korvane-harness] panic-stop state unreadable, starting paused: db: db not initialized\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[korvane-harness] panic-stop state not saved (a restart may not restore it): db: db not "
                       "initialized\n"),
            std::string::npos)
      << r.err;
  // The events are expected although both commands replied with an error: the page has to follow
  // the flag in force, not the stored one.
  EXPECT_NE(r.err.find("[event] kill-switch-changed {\"paused\":false,\"origin\":\"command\"}"), std::string::npos);
  EXPECT_NE(r.err.find("[event] kill-switch-changed {\"paused\":true,\"origin\":\"command\"}"), std::string::npos);
}

// A store edited so that the panic stop's row cannot be kept (a crafted
// backup that got in): pausing takes effect at once but fails loudly, since
// a restart would start without it, also when the store says the write
// succeeded and then undoes it.
TEST(KillSwitch, APauseThatCannotBeSavedFailsLoudly) {
  struct Case {
    const char* name;
    const char* sql;
    const char* why;
  };
  // The cases fail at different points. The CHECK makes the insert itself fail, so the reason is
  // SQLite's own message. With the triggers the insert succeeds and the row is then gone or
  // changed, which only reading it back can reveal.
  const Case cases[] = {
      {"a CHECK that refuses the row",
       "DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at_ms "
       "INTEGER NOT NULL, CHECK (key <> 'kill_switch_paused'))",
       "sqlite: CHECK constraint failed: key <> 'kill_switch_paused'"},
      {"a trigger that deletes every save of the row",
       "CREATE TRIGGER drop_stop AFTER INSERT ON settings WHEN NEW.key = 'kill_switch_paused' BEGIN DELETE FROM "
       "settings WHERE key = 'kill_switch_paused'; END",
       "the saved panic-stop row reads back as missing, not \"true\""},
      {"a trigger that turns the row into something else",
       "CREATE TRIGGER soften_stop AFTER INSERT ON settings WHEN NEW.key = 'kill_switch_paused' BEGIN UPDATE "
       "settings SET value_json = 'false' WHERE key = 'kill_switch_paused'; END",
       "the saved panic-stop row reads back as \"false\", not \"true\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own home, because the altered table or trigger stays in the store file
    // and would affect the next case.
    TempDataHome home;
    ASSERT_EQ(invoke_batch(home.path(), {"kill_switch_status {}"}).out, "ok false\n");  // creates the store
    {
      std::string err;
      auto db = Sqlite::open((home.data_dir() / "dirurar.db").string(), &err);
      ASSERT_TRUE(db) << err;
      ASSERT_TRUE(db->exec(c.sql));
    }
    auto r = invoke_batch(home.path(), {"pause_all {}", "kill_switch_status {}"});
    EXPECT_EQ(r.out, std::string("err db: the panic stop is on, but it could not be saved, so a restart would lift "
                                 "it: ") +
                         c.why + "\nok true\n");
    EXPECT_NE(r.err.find("[event] kill-switch-changed {\"paused\":true,\"origin\":\"command\"}"), std::string::npos);
  }
}

// The stored panic stop changes only through pause and resume (which tell the
// page): the page's generic settings write and delete refuse its row.
TEST(KillSwitch, SettingsCommandsCannotChangeThePanicStop) {
  TempDataHome home;
  const std::string refused_write =
      "err db: settings write refused for kill_switch_paused. The panic stop changes only through pause_all and "
      "resume_all\n";
  const std::string refused_delete =
      "err db: settings delete refused for kill_switch_paused. The panic stop changes only through pause_all and "
      "resume_all\n";
  struct Case {
    const char* name;
    const char* line;
    std::string want;
  };
  // Writing "true" is refused even though it equals the value already stored, so the refusal
  // depends on the key and not on the value. The ui_lang case shows that the same command still
  // accepts another key.
  const Case cases[] = {
      {"write false", R"(db_set_setting {"key":"kill_switch_paused","valueJson":"false"})", refused_write},
      {"write true", R"(db_set_setting {"key":"kill_switch_paused","valueJson":"true"})", refused_write},
      {"delete", R"(db_delete_setting {"key":"kill_switch_paused"})", refused_delete},
      {"other rows still written", R"(db_set_setting {"key":"ui_lang","valueJson":"\"th\""})", "ok null\n"},
  };
  for (const auto& c : cases) {
    // Pausing first makes a wrongly accepted "false" or delete visible, in the running state here
    // or in the restored state below. For "write true" both would stay true, so only the reply can
    // expose it.
    auto r = invoke_batch(home.path(), {"pause_all {}", c.line, "kill_switch_status {}"});
    EXPECT_EQ(r.out, "ok null\n" + c.want + "ok true\n") << c.name;
    EXPECT_EQ(status_after_restart(home), "ok true\n") << c.name;
  }
}
