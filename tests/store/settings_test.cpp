// The settings table: round trips, the cloud-key masking on read and the
// refusal on write, and the closed store.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/subsystem_commands.h"
#include "kernel/command.h"
#include "store/settings.h"
#include "store_fixture.h"

using namespace korvane;

namespace {
// Checks the settings table twice over: by direct calls on an open store, and through the command
// table as the interface does. db_get_setting is the read that masks cloud keys and
// db_read_setting returns the stored text, so several tests read a row both ways. The fixture
// takes its store, mutex and SQL helpers from OpenStore, giving each test its own temporary
// database, and adds a raw write that gets past the cloud-key refusal. The closed-store test uses
// a bare DbState instead.
class Settings : public korvane::test::OpenStore {
 protected:
  // Writes below db_set_setting, which refuses cloud_key_ names, so a test can plant a row that
  // the normal write turns away. It takes state.mu itself; call it without holding that lock.
  void put_raw(const std::string& key, const std::string& value) {
    std::lock_guard lk(state.mu);
    ASSERT_TRUE(setting_write_locked(*state.conn, key, value, 1));
  }
};
}  // namespace

TEST_F(Settings, RoundTrips) {
  // An absent key is a successful read holding nullopt, not an error.
  EXPECT_EQ(db_get_setting(state, "absent").value(), std::nullopt);
  ASSERT_TRUE(db_set_setting(state, "theme", "\"dark\""));
  EXPECT_EQ(db_get_setting(state, "theme").value(), "\"dark\"");

  // A second write replaces the row, value and time.
  exec("UPDATE settings SET updated_at_ms = 1 WHERE key = 'theme'");
  ASSERT_TRUE(db_set_setting(state, "theme", "\"light\""));
  EXPECT_EQ(db_read_setting(state, "theme").value(), "\"light\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), 1);
  // The time was set back to 1 before the second write, so a greater value proves that write
  // stamped it, even if both writes fell in the same millisecond.
  EXPECT_GT(count("SELECT updated_at_ms FROM settings WHERE key = 'theme'"), 1);

  // Values are stored as given, JSON or not.
  ASSERT_TRUE(db_set_setting(state, "raw", "{not json"));
  EXPECT_EQ(db_get_setting(state, "raw").value(), "{not json");

  ASSERT_TRUE(db_delete_setting(state, "theme"));
  EXPECT_EQ(db_get_setting(state, "theme").value(), std::nullopt);
  // Deleting a key that has no row still succeeds, so callers need not look first.
  EXPECT_TRUE(db_delete_setting(state, "never-there"));
}

TEST_F(Settings, CloudKeyRowsAreMaskedOnRead) {
  struct Case {
    const char* name;
    const char* key;
    // Raw text of the row, JSON quotes included; nullopt means no row is planted.
    std::optional<std::string> stored;
    std::optional<std::string> want;
  };
  // Only a value that parses as one blank JSON string reads as absent. In "blanks only" the string
  // decodes to a space, a tab and U+3000, so the read gives nullopt. 42, sk-raw and the pair of
  // empty strings are not a single JSON string, so they are masked rather than shown or dropped.
  const Case cases[] = {
      {"a key", "cloud_key_openai", "\"sk-123\"", "masked:cloud-key-present"},
      {"blanks only", "cloud_key_openai", " \"  \\t\\u3000 \" ", std::nullopt},
      {"empty string", "cloud_key_custom", "\"\"", std::nullopt},
      {"not a string", "cloud_key_openai", "42", "masked:cloud-key-present"},
      {"not JSON", "cloud_key_openai", "sk-raw", "masked:cloud-key-present"},
      {"two values", "cloud_key_openai", "\"\" \"\"", "masked:cloud-key-present"},
      {"no row", "cloud_key_anthropic", std::nullopt, std::nullopt},
      {"no underscore after cloud_key", "cloud_keyx", "\"sk-1\"", "\"sk-1\""},
      {"case matters", "Cloud_key_openai", "\"sk-1\"", "\"sk-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys repeat between cases, so the table is emptied first; otherwise an earlier row could
    // answer for a later case.
    exec("DELETE FROM settings");
    if (c.stored) put_raw(c.key, *c.stored);
    EXPECT_EQ(db_get_setting(state, c.key).value(), c.want);
    // The internal read never masks.
    EXPECT_EQ(db_read_setting(state, c.key).value(), c.stored);
  }
}

TEST_F(Settings, CloudKeyWritesRefusedDeletesAllowed) {
  auto r = db_set_setting(state, "cloud_key_custom", "\"k\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()),
            "db: settings write refused for cloud_key_custom. Cloud keys live in the OS keychain (cloud_save_key), "
            "never the settings table");
  // The refusal must leave no row behind, not merely report an error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
  put_raw("cloud_key_custom", "\"k\"");
  // Deletes are not refused, so a key row already in the table can still be cleared.
  EXPECT_TRUE(db_delete_setting(state, "cloud_key_custom"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
}

TEST(SettingsClosed, EveryOperationRefused) {
  // Never passed to db_init_at, so it has no open connection.
  DbState closed;
  EXPECT_EQ(app_error_text(db_get_setting(closed, "a").error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_set_setting(closed, "a", "1").error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_delete_setting(closed, "a").error()), "db: db not initialized");
  // The cloud-key refusal comes first, store or no store.
  EXPECT_TRUE(app_error_text(db_set_setting(closed, "cloud_key_openai", "\"k\"").error())
                  .starts_with("db: settings write refused for cloud_key_openai."));
}

// As the interface calls them, through the command table: a key names a row
// and a value holds a setting, and each has a limit that fits it. A refusal
// says which argument and by how much, and writes nothing.
TEST_F(Settings, CommandsRefuseKeysAndValuesBeyondWhatTheyAreFor) {
  AppStates states;
  // The fixture owns state, so the shared_ptr gets a deleter that does nothing; a normal one would
  // free a member of the test object.
  states.manage(std::shared_ptr<DbState>(&state, [](DbState*) {}), "state");
  std::map<std::string, CommandEntry> table;
  for (auto& e : store_commands()) table.emplace(e.name, e);
  for (auto& e : store_services_commands()) table.emplace(e.name, e);
  const std::string id_max(kIdentifierMaxBytes, 'k');
  const std::string value_max(kSettingValueMaxBytes, 'v');
  // The 8192 is written out, so a change to kIdentifierMaxBytes needs this text changed too. One
  // byte over gives "a text of 8193 bytes".
  const std::string too_long_id = "a text of " + std::to_string(kIdentifierMaxBytes + 1) +
                                  " bytes is longer than an identifier may be (at most 8192 bytes)";
  struct Case {
    const char* name;
    const char* command;
    Json args;
    std::string refusal;  // empty: taken
  };
  // Cases share one store and run in order, and the rows of accepted ones stay for the checks
  // after the loop. The last case sends a payload of 4 * 8192 = 32768 bytes, which passes because
  // the identifier limit applies to the record's key and not to its payload.
  const Case cases[] = {
      {"a key at the limit", "db_set_setting", Json{{"key", id_max}, {"valueJson", "1"}}, ""},
      {"a key one byte over", "db_set_setting", Json{{"key", id_max + "k"}, {"valueJson", "1"}},
       "invalid args `key` for command `db_set_setting`: " + too_long_id},
      {"a 10 MB key", "db_set_setting", Json{{"key", std::string(10'000'000, 'k')}, {"valueJson", "1"}},
       "a text of 10000000 bytes is longer than an identifier may be"},
      {"a value at the limit", "db_set_setting", Json{{"key", "big"}, {"valueJson", value_max}}, ""},
      {"a value one byte over", "db_set_setting", Json{{"key", "bigger"}, {"valueJson", value_max + "v"}},
       "invalid args `valueJson` for command `db_set_setting`: a text of 16777217 bytes is longer than a setting "
       "value may be (at most 16777216 bytes)"},
      {"a long key read", "db_get_setting", Json{{"key", id_max + "k"}}, too_long_id},
      {"a long key deleted", "db_delete_setting", Json{{"key", id_max + "k"}}, too_long_id},
      {"a record's key", "db_save_job",
       Json{{"row", Json{{"key", id_max + "k"}, {"kind", "k"}, {"payload_json", "{}"}, {"created_ms", 1}}}},
       too_long_id},
      {"a record's large payload is no identifier", "db_save_job",
       Json{{"row", Json{{"key", "j"}, {"kind", "k"}, {"payload_json", std::string(kIdentifierMaxBytes * 4, 'p')},
                         {"created_ms", 1}}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each case because accepted cases add rows; a refused command must leave
    // this sum as it was.
    const int64_t rows = count("SELECT COUNT(*) FROM settings") + count("SELECT COUNT(*) FROM jobs");
    Reply r = table.at(c.command).run(c.args, CallContext{c.command, &states, nullptr});
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok) << r.text();
      continue;
    }
    ASSERT_FALSE(r.ok);
    // A substring match, since some cases give only part of the message, such as the 10 MB key
    // without its limit.
    EXPECT_NE(r.text().find(c.refusal), std::string::npos) << r.text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings") + count("SELECT COUNT(*) FROM jobs"), rows);
  }
  // Values at the limit must be stored whole, not cut: the longest key still finds its row and the
  // big value keeps its full length.
  EXPECT_EQ(db_read_setting(state, id_max).value(), "1");
  EXPECT_EQ(db_read_setting(state, "big").value()->size(), kSettingValueMaxBytes);
}
