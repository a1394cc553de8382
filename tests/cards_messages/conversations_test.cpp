/*
 * Checks how conversations and their messages are stored, merged, listed, pruned and deleted. Two
 * write paths meet on the same row: a full save and a batch of meta rows, each with its own rule
 * for which stored fields survive, so most merge tests write a base row first and then a
 * conflicting one. Messages need an existing conversation, so tests save that first. Batches are
 * all or nothing, and drafts are treated apart from channel messages in pruning and in the id
 * lists. The last tests cover the JSON records and a store that isn't open.
 */
#include "cards/conversations.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cards_messages/store_fixture.h"

using namespace korvane;
using korvane::test::StoreTest;
using korvane::test::text_of;

namespace {

// Builds a full row with fixed labels and the preview "hi". The fields are filled by position, and
// the last message time comes before the creation time; both are int64_t, so swapping them would
// compile and quietly change the tests.
ConversationRow conv(const std::string& id, int64_t unread, int64_t last, int64_t created,
                     const std::string& status = "open") {
  return ConversationRow{id,     "wa:1", "WhatsApp", "Ana",   "A",          std::string("hi"),
                         unread, status, last,       created, std::nullopt, std::nullopt, std::nullopt};
}

// A meta row with 3 unread messages and creation time 50. Its avatar is the empty string, which
// means "no picture given" and leaves a stored one alone.
ConvMeta meta(const std::string& id, const std::string& preview, int64_t last) {
  return ConvMeta{id, "wa:1", "WhatsApp", "Ana", "A", preview, "", 3, last, 50, std::nullopt};
}

// The time comes before the text here, unlike in the record, so that the text can have a default.
MessageRow msg(const std::string& id, const std::string& conv_id, const std::string& direction, int64_t ts,
               const std::string& text = "text") {
  return MessageRow{id, conv_id, direction, text, std::nullopt, std::nullopt, ts, std::nullopt};
}

// Adds readers to the store fixture. They go through the public list functions, so a test sees
// what a caller would see.
class Conversations : public StoreTest {
 protected:
  // Finds a conversation by id in the full list. When it is missing, the failure is recorded and
  // an empty row returned, so the test goes on and its later comparisons may fail as well.
  ConversationRow one(const std::string& id) {
    auto list = db_list_conversations(db);
    EXPECT_TRUE(list);
    if (list)
      for (const auto& c : *list)
        if (c.id == id) return c;
    ADD_FAILURE() << "no conversation " << id;
    return {};
  }
  std::vector<std::string> message_ids(const std::string& conv_id) {
    auto list = db_list_messages(db, conv_id);
    EXPECT_TRUE(list);
    std::vector<std::string> ids;
    if (list)
      for (const auto& m : *list) ids.push_back(m.id);
    return ids;
  }
  // Sorts the ids because the tests that use it check membership, not order. A failed result is
  // reported and treated as an empty list.
  static std::vector<std::string> sorted(Result<std::vector<std::string>> r) {
    EXPECT_TRUE(r);
    std::vector<std::string> v = r ? *r : std::vector<std::string>{};
    std::sort(v.begin(), v.end());
    return v;
  }
};

// A full save merges with the stored row. The second save offers 2 unread against 5, time 1000
// against 2000 and creation 300 against 100, so a plain overwrite would show in each of these
// fields.
TEST_F(Conversations, SaveKeepsTheLargerCountNewerTimeOlderCreationAndStatus) {
  ASSERT_TRUE(db_save_conversation(db, conv("c1", 5, 2000, 100, "open")));
  ConversationRow again = conv("c1", 2, 1000, 300, "archived");
  // Preview and watcher have no such protection: a null in the new row wipes the stored value.
  again.preview = std::nullopt;
  again.watcher_id = std::nullopt;
  ASSERT_TRUE(db_save_conversation(db, again));
  ConversationRow c = one("c1");
  EXPECT_EQ(c.unread_count, 5);
  EXPECT_EQ(c.last_msg_ms, 2000);
  EXPECT_EQ(c.created_ms, 100);
  EXPECT_EQ(c.status, "open");
  EXPECT_EQ(c.preview, std::nullopt);     // replaced, null included
  EXPECT_EQ(c.watcher_id, std::nullopt);  // replaced, null included
}

// In a full save a null picture means "keep", while an empty string is a value and replaces the
// stored one. The customer link isn't written by this path at all.
TEST_F(Conversations, SaveAvatarAndCustomerLink) {
  ConversationRow c = conv("c1", 0, 1, 1);
  c.avatar_thumb = "data:pic";
  ASSERT_TRUE(db_save_conversation(db, c));
  // Set by direct SQL because a save ignores customer_id; without a stored link the test couldn't
  // show that a save leaves it alone.
  ASSERT_TRUE(db.conn->exec("UPDATE conversations SET customer_id = 'cust-1' WHERE id = 'c1'"));

  c.avatar_thumb = std::nullopt;
  c.customer_id = "cust-2";  // accepted, never written here
  ASSERT_TRUE(db_save_conversation(db, c));
  EXPECT_EQ(one("c1").avatar_thumb, "data:pic");
  EXPECT_EQ(one("c1").customer_id, "cust-1");

  c.avatar_thumb = "";
  ASSERT_TRUE(db_save_conversation(db, c));
  EXPECT_EQ(one("c1").avatar_thumb, "");
}

// A given preview is taken when it is not empty and either the stored one is the empty string or
// the given time is strictly newer. With a stored time of 1000, 1001 replaces and 1000 does not. A
// stored null doesn't count as empty: at time 1000 it stays null.
TEST_F(Conversations, MetaPreviewRule) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // preview before, last_msg_ms 1000
    std::string given;
    int64_t given_last;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"newer non-empty replaces", "old", "new", 1001, "new"},
      {"equal time keeps a non-empty stored preview", "old", "new", 1000, "old"},
      {"older time keeps a non-empty stored preview", "old", "new", 999, "old"},
      {"empty given never replaces", "old", "", 5000, "old"},
      {"non-empty replaces a stored empty preview whatever its time", "", "new", 1, "new"},
      {"stored null is replaced only by a newer row", std::nullopt, "new", 1000, std::nullopt},
      {"stored null replaced by a strictly newer row", std::nullopt, "new", 1001, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the base save would merge with the row of the previous case and keep its newer
    // time, for example 5000 instead of the 1000 the cases rely on.
    ASSERT_TRUE(db.conn->exec("DELETE FROM conversations"));
    ConversationRow base = conv("c1", 0, 1000, 1);
    base.preview = c.stored;
    ASSERT_TRUE(db_save_conversation(db, base));
    ASSERT_TRUE(db_upsert_conversations_meta(db, {meta("c1", c.given, c.given_last)}));
    ConversationRow after = one("c1");
    EXPECT_EQ(after.preview, c.after);
    // The time is taken even when the preview is refused, so the two can come from different rows.
    EXPECT_EQ(after.last_msg_ms, c.given_last);  // replaced, may go back
  }
}

// Unlike a full save, a meta row overwrites the unread count and the message time even with
// smaller values: 9 becomes 0 and 1000 becomes 900. Status stays as stored.
TEST_F(Conversations, MetaReplacesCountKeepsStatusCreationAndPicture) {
  ConversationRow base = conv("c1", 9, 1000, 10, "archived");
  base.avatar_thumb = "data:pic";
  ASSERT_TRUE(db_save_conversation(db, base));
  ConvMeta m = meta("c1", "", 900);
  m.unread_count = 0;
  // Older than the stored 10 and still not taken; a meta row sets the creation time when it
  // creates the row, not later.
  m.created_ms = 5;
  m.contact_label = "Ana B.";
  ASSERT_TRUE(db_upsert_conversations_meta(db, {m}));
  ConversationRow c = one("c1");
  EXPECT_EQ(c.unread_count, 0);
  EXPECT_EQ(c.last_msg_ms, 900);
  EXPECT_EQ(c.created_ms, 10);
  EXPECT_EQ(c.status, "archived");
  EXPECT_EQ(c.avatar_thumb, "data:pic");  // empty avatar keeps the picture
  EXPECT_EQ(c.contact_label, "Ana B.");
  m.avatar = "data:new";
  ASSERT_TRUE(db_upsert_conversations_meta(db, {m}));
  EXPECT_EQ(one("c1").avatar_thumb, "data:new");
}

// For a new row the empty strings part ways: an empty preview is stored as an empty string, an
// empty avatar as null.
TEST_F(Conversations, MetaCreatesOpenRowsWithoutPicture) {
  ASSERT_TRUE(db_upsert_conversations_meta(db, {meta("c1", "", 10), meta("c2", "hey", 20)}));
  ConversationRow c = one("c1");
  EXPECT_EQ(c.status, "open");
  EXPECT_EQ(c.avatar_thumb, std::nullopt);
  EXPECT_EQ(c.preview, "");
  EXPECT_EQ(c.customer_id, std::nullopt);
  EXPECT_EQ(one("c2").preview, "hey");
  // An empty batch is a success and changes nothing.
  EXPECT_TRUE(db_upsert_conversations_meta(db, {}));
  auto list = db_list_conversations(db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "c2");  // newest message first
}

// A web chat's conversation is the chat the app vouches for: once a row holds
// a chat id, only a meta row of that chat writes it, whatever the chat is
// called; a row without one is taken by the first chat that names it.
TEST_F(Conversations, MetaRowTiedToAChatIsWrittenOnlyByThatChat) {
  // The preview is left empty so that the preview rule plays no part; label, time and chat id are
  // what vary.
  auto tied = [](const char* id, std::optional<std::string> chat, const char* label, int64_t last) {
    ConvMeta m = meta(id, "", last);
    m.contact_label = label;
    m.chat_id = std::move(chat);
    return m;
  };
  ASSERT_TRUE(db_upsert_conversations_meta(db, {tied("ann", "111@c.us", "Ann", 10), tied("old", std::nullopt, "Bo", 10)}));
  struct Case {
    const char* name;
    ConvMeta row;
    const char* want_label;
    std::optional<std::string> want_chat;
  };
  // The cases run in order on the same two rows without a reset. The second and third expect the
  // label written by the first, and the last expects the chat id taken in the fourth.
  const Case cases[] = {
      {"the same chat renamed writes its row", tied("ann", "111@c.us", "Ann Lee", 20), "Ann Lee", "111@c.us"},
      {"another chat mapping to the row leaves it alone", tied("ann", "999@c.us", "Ann", 30), "Ann Lee", "111@c.us"},
      {"a chat without an id leaves it alone", tied("ann", std::nullopt, "Ann", 30), "Ann Lee", "111@c.us"},
      {"a row without a chat id takes the first that names it", tied("old", "222@c.us", "Bob", 20), "Bob", "222@c.us"},
      {"and keeps it", tied("old", "333@c.us", "Mallory", 30), "Bob", "222@c.us"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row left alone because of its chat id is not an error, so the call succeeds either way and
    // the read below has to tell the difference.
    ASSERT_TRUE(db_upsert_conversations_meta(db, {c.row}));
    ConversationRow got = one(c.row.id);
    EXPECT_EQ(got.contact_label, c.want_label);
    EXPECT_EQ(got.chat_id, c.want_chat);
  }
  // The refused rows carried time 30. The stored 20 shows that they were skipped whole, not just
  // in their label.
  EXPECT_EQ(one("ann").last_msg_ms, 20);
}

// The failing row comes last, after an update of c1 and an insert of c2, so both kinds of earlier
// work have to be undone.
TEST_F(Conversations, MetaBatchFailingLateRollsBackWhole) {
  ASSERT_TRUE(db_upsert_conversations_meta(db, {meta("c1", "before", 10)}));
  // A row the engine refuses, after one that would have changed c1.
  ASSERT_TRUE(
      db.conn->exec("CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON conversations WHEN NEW.id = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // With time 20 against 10 the text "after" would have replaced "before", so the old preview
  // below proves a rollback and not the preview rule.
  auto r = db_upsert_conversations_meta(db, {meta("c1", "after", 20), meta("c2", "x", 1), meta("boom", "", 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "db: sqlite: refused");
  EXPECT_EQ(one("c1").preview, "before");
  EXPECT_EQ(one("c1").last_msg_ms, 10);
  // One row left means that the insert of c2 was undone too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(Conversations, MessageBatchNamingAnUnknownConversationRollsBackWhole) {
  ASSERT_TRUE(db_save_conversation(db, conv("c1", 0, 1, 1)));
  // m1 and m2 are valid and come first; the count of 0 below shows they went with m3.
  auto r = db_save_messages(db, {msg("m1", "c1", "in", 1), msg("m2", "c1", "out", 2), msg("m3", "nope", "in", 3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Db);
  EXPECT_EQ(text_of(r.error()), "db: sqlite: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  // The connection is left without an open transaction.
  ASSERT_TRUE(db_save_messages(db, {msg("m1", "c1", "in", 1)}));
  EXPECT_EQ(message_ids("c1"), std::vector<std::string>{"m1"});
}

// Messages follow no merge rule: saving an id again replaces the row, and fields missing from the
// new one, such as picture and sender label, become null.
TEST_F(Conversations, MessageResaveReplacesTheWholeRow) {
  ASSERT_TRUE(db_save_conversation(db, conv("c1", 0, 1, 1)));
  ASSERT_TRUE(db_save_conversation(db, conv("c2", 0, 1, 1)));
  MessageRow m = msg("m1", "c1", "in", 1);
  m.media_thumb = "data:pic";
  m.sender_label = "Ana";
  ASSERT_TRUE(db_save_messages(db, {m}));
  // Within one list the later message of an id wins; it may move conversation.
  ASSERT_TRUE(db_save_messages(db, {msg("m1", "c1", "in", 1, "first"), msg("m1", "c2", "out", 2, "second")}));
  auto list = db_list_messages(db, "c2");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].text, "second");
  EXPECT_EQ((*list)[0].media_thumb, std::nullopt);
  EXPECT_EQ((*list)[0].sender_label, std::nullopt);
  EXPECT_TRUE(message_ids("c1").empty());
  // An unknown conversation gives an empty list, not an error.
  EXPECT_TRUE(message_ids("unknown").empty());
}

// Saved in the order 30, 20, 10, so neither insertion order nor its reverse by chance of id gives
// the result; drafts are sorted by time among the rest.
TEST_F(Conversations, MessagesListOldestFirst) {
  ASSERT_TRUE(db_save_conversation(db, conv("c1", 0, 1, 1)));
  ASSERT_TRUE(db_save_messages(
      db, {msg("late", "c1", "in", 30), msg("draft", "c1", "draft", 20), msg("early", "c1", "out", 10)}));
  EXPECT_EQ(message_ids("c1"), (std::vector<std::string>{"early", "draft", "late"}));
}

// The number to keep counts channel messages alone. Keeping 2 of m1 to m5 leaves m4 and m5, with
// times 40 and 50, and the draft stays without using up a place. Keeping 0 clears the channel
// messages, and a negative number removes nothing.
TEST_F(Conversations, PruneNeverRemovesDrafts) {
  struct Case {
    int64_t keep;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {2, {"d", "m4", "m5"}},
      {0, {"d"}},
      {-1, {"d", "m1", "m2", "m3", "m4", "m5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    // Clears what the previous case left; in the first round there is no c1 yet, which the delete
    // accepts.
    ASSERT_TRUE(db_delete_conversation(db, "c1"));
    ASSERT_TRUE(db_save_conversation(db, conv("c1", 0, 1, 1)));
    ASSERT_TRUE(db_save_conversation(db, conv("c2", 0, 1, 1)));
    std::vector<MessageRow> ms;
    for (int i = 1; i <= 5; ++i) ms.push_back(msg("m" + std::to_string(i), "c1", i % 2 ? "in" : "out", i * 10));
    // With time 1 it would be the first to go if drafts were pruned by age like the others.
    ms.push_back(msg("d", "c1", "draft", 1));  // the oldest of all
    ms.push_back(msg("other", "c2", "in", 1));
    ASSERT_TRUE(db_save_messages(db, ms));
    ASSERT_TRUE(db_prune_conversation(db, "c1", c.keep));
    std::vector<std::string> left = message_ids("c1");
    // By time the draft would come first anyway; sorting by id keeps the comparison independent of
    // the list order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(message_ids("c2"), std::vector<std::string>{"other"});  // other conversations untouched
  }
}

// The direction is compared with its case, so "Draft" is no draft: it is pruned as the older of
// two messages in c1, and in c2 it is enough to make the conversation count as populated.
TEST_F(Conversations, CapitalDraftIsAChannelMessage) {
  ASSERT_TRUE(db_save_conversation(db, conv("c1", 0, 1, 1)));
  ASSERT_TRUE(db_save_messages(db, {msg("m1", "c1", "Draft", 1), msg("m2", "c1", "in", 2)}));
  ASSERT_TRUE(db_prune_conversation(db, "c1", 1));
  EXPECT_EQ(message_ids("c1"), std::vector<std::string>{"m2"});
  ASSERT_TRUE(db_save_conversation(db, conv("c2", 0, 1, 1)));
  ASSERT_TRUE(db_save_messages(db, {msg("m3", "c2", "Draft", 1)}));
  EXPECT_EQ(sorted(db_list_populated_conversation_ids(db)), (std::vector<std::string>{"c1", "c2"}));
}

// Populated means at least one message that isn't a draft; drafted means a draft whose text isn't
// empty once blanks are ignored. A conversation such as "channel" can be in both lists.
TEST_F(Conversations, PopulatedAndDraftedLists) {
  for (const char* id : {"only-draft", "spaces", "tab", "channel"})
    ASSERT_TRUE(db_save_conversation(db, conv(id, 0, 1, 1)));
  ASSERT_TRUE(db_save_messages(db, {
                                       msg("d1", "only-draft", "draft", 1, "Reply soon"),
                                       msg("d2", "spaces", "draft", 1, "   "),
                                       msg("d3", "tab", "draft", 1, "\t"),
                                       msg("m1", "channel", "in", 1),
                                       msg("m2", "channel", "out", 2),
                                       msg("d4", "channel", "draft", 3, "\n"),
                                   }));
  EXPECT_EQ(sorted(db_list_populated_conversation_ids(db)), std::vector<std::string>{"channel"});
  // "spaces" is missing, but "tab" and "channel" are there: a tab or line break counts as text
  // here, though stamping a draft origin treats both as white space.
  EXPECT_EQ(sorted(db_list_drafted_conversation_ids(db)), (std::vector<std::string>{"channel", "only-draft", "tab"}));
  // A draft saved again with empty text stops counting.
  ASSERT_TRUE(db_save_messages(db, {msg("d1", "only-draft", "draft", 1, "")}));
  EXPECT_EQ(sorted(db_list_drafted_conversation_ids(db)), (std::vector<std::string>{"channel", "tab"}));
}

// The draft goes along with the channel message, which pruning would have spared. Messages of c2
// stay, and deleting an unknown id succeeds without touching anything.
TEST_F(Conversations, DeleteRemovesMessagesAndRow) {
  ASSERT_TRUE(db_save_conversation(db, conv("c1", 0, 1, 1)));
  ASSERT_TRUE(db_save_conversation(db, conv("c2", 0, 1, 1)));
  ASSERT_TRUE(db_save_messages(db, {msg("m1", "c1", "in", 1), msg("d", "c1", "draft", 2), msg("m2", "c2", "in", 1)}));
  ASSERT_TRUE(db_delete_conversation(db, "c1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  ASSERT_TRUE(db_delete_conversation(db, "unknown"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
}

// Covers the records at the JSON border: which fields may be missing, what the refusal texts say,
// and the exact form written out.
TEST(ConversationRecords, ReadRules) {
  std::string err;
  ConvMeta m;
  ASSERT_TRUE(read_record(Json::parse(R"({"id":"c","watcher_id":"w","source_label":"s","contact_label":"n",
      "avatar_text":"A","unread_count":0,"last_msg_ms":1,"created_ms":1})"),
                          m, err))
      << err;
  // Preview and avatar may be left out of a meta row and then read as empty strings, the values
  // that the upsert takes as "nothing given".
  EXPECT_EQ(m.preview, "");
  EXPECT_EQ(m.avatar, "");

  struct Bad {
    const char* name;
    const char* json;
    const char* err;
  };
  // The first two objects lack later fields as well, yet the error names watcher_id: reading stops
  // at the first faulty field in record order. 1e2 is refused although it equals 100, because a
  // number written with an exponent counts as floating point.
  const Bad bad[] = {
      {"meta watcher_id null", R"({"id":"c","watcher_id":null})", "invalid type: null, expected a string"},
      {"meta watcher_id missing", R"({"id":"c","source_label":"s"})", "missing field `watcher_id`"},
      {"meta count with exponent",
       R"({"id":"c","watcher_id":"w","source_label":"s","contact_label":"n","avatar_text":"A","unread_count":1e2})",
       "invalid type: floating point `100.0`, expected i64"},
      {"meta not an object", "[1]", "invalid type: sequence, expected struct ConvMeta"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(read_record(Json::parse(b.json), m, err));
    EXPECT_EQ(err, b.err);
  }

  MessageRow msg_row;
  // The largest int64_t value is accepted, and an optional field may be null, like media_thumb, or
  // absent, like sender_label.
  ASSERT_TRUE(read_record(Json::parse(R"({"id":"m","conversation_id":"c","direction":"in","text":"",
      "ts":9223372036854775807,"media_thumb":null})"),
                          msg_row, err))
      << err;
  // One above that limit has to be refused, not wrapped round to a negative time.
  EXPECT_FALSE(read_record(Json::parse(R"({"id":"m","conversation_id":"c","direction":"in","text":"",
      "ts":9223372036854775808})"),
                           msg_row, err));

  Json j = ConversationRow{"c", std::nullopt, "s", "n", std::nullopt, std::nullopt,
                           0,   "open",       1,   2,   std::nullopt, std::nullopt, std::nullopt};
  // Compares the exact text, so key order matters, and empty optional fields must be written as
  // null instead of being left out.
  EXPECT_EQ(
      json_dump(j),
      R"({"id":"c","watcher_id":null,"source_label":"s","contact_label":"n","avatar_text":null,"preview":null,)"
      R"("unread_count":0,"status":"open","last_msg_ms":1,"created_ms":2,"avatar_thumb":null,"customer_id":null,)"
      R"("chat_id":null})");
}

TEST(ConversationsClosedStore, FailsNotInitialized) {
  // Has no connection. Both batch calls below pass empty lists and must still fail, so the check
  // for an open store can't be skipped when there is nothing to write.
  DbState closed;
  EXPECT_EQ(text_of(db_list_conversations(closed).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_save_messages(closed, {}).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_upsert_conversations_meta(closed, {}).error()), "db: db not initialized");
}

}  // namespace
