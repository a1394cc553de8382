// The mail send against the real peers: the gate in order, delivery, the
// filed copy, the audit row, and the server's refusal.
#include <gtest/gtest.h>

#include "cards/action_canon.h"
#include "kernel/helpers.h"
#include "mail/imap_client.h"
#include "mail/mail_error.h"
#include "mail/message_parse.h"
#include "mail/send.h"
#include "mail_peers.h"
#include "mail_store.h"
#include "store/settings.h"

#include <fstream>
#include <iterator>

using namespace korvane;
using korvane::test::mail_peers;
using korvane::test::text_of;

namespace {

// Drives mail_send from approval to outcome against the mail peers and reads the result back in
// three places: the answer, the peers' mailboxes and the action_log table. armed() stores a
// held-send row and mints a token for one message; send() then presents both to the gate. A test
// picks its outcome by changing the account, the arguments, the row or the kill switch between
// those two steps. This class does not reset the peers' mailboxes, so tests compare delivered and
// filed counts with those taken before the send.
class MailSendTest : public korvane::test::MailStoreTest {
 protected:
  // The base runs first because set_account writes through the inherited db and secrets. The token
  // store gets the same clock that armed() uses for its row times.
  void SetUp() override {
    MailStoreTest::SetUp();
    tokens.clock = [] { return now_unix_ms(); };
    set_account(mail_peers().account());
  }
  // The peers' account with another outgoing server port.
  void use_smtp_port(uint16_t port) {
    MailAccount a = mail_peers().account();
    a.smtp_port = port;
    set_account(a);
  }
  // ASSERT_TRUE returns from this helper only. When a test body calls it and the save fails, the
  // failure is recorded but the test runs on with whatever account was stored before.
  void set_account(const MailAccount& a) { ASSERT_TRUE(mail_set_credentials(db, secrets.store(), a, mail_peers().password)); }

  // An approved send: a held-send row and a token for exactly this message.
  MailSendArgs armed(const std::string& to, const std::string& subject, const std::string& body,
                     const std::string& id = "hold-1", const std::string& kind = "mail-send") {
    // The payload holds the same account, recipient, subject and text that go into the canon
    // below. The gate compares row and message, so a field changed in one place only ends in a
    // mismatch refusal.
    Json payload{{"account", mail_peers().user}, {"to", to}, {"subject", subject}, {"text", body}};
    int64_t now = now_unix_ms();
    // Both times lie in the past, 20 s and 1 s before now, so the hold has already elapsed and a
    // send may follow at once.
    PendingSendRow row{id, "Send this email reply", kind, json_dump(payload), now - 20000, now - 1000, std::nullopt};
    // EXPECT rather than ASSERT, here and for the token: the ASSERT macros need a function that
    // returns void. After a failed mint the arguments carry an empty token.
    EXPECT_TRUE(db_save_pending_send(db, row, now - 20000));
    // The token is bound to this lane and to the canon of these four values. Editing the
    // recipient, subject or body of the returned arguments therefore leaves a token for another
    // message.
    auto canon = mail_send_canon(mail_peers().user, to, subject, body);
    auto token = action_token_mint(tokens, 0, "card-1", kLaneMailSend, *canon, "conv:c1");
    EXPECT_TRUE(token);
    return MailSendArgs{to, subject, body, "", "", id, "card-1", token.value_or(""), 0};
  }
  Result<MailSendResult> send(const MailSendArgs& a) {
    return mail_send(ks, db, tokens, secrets.store(), mail_peers().net(), a);
  }
  int64_t rows() { return count("SELECT COUNT(*) FROM action_log"); }

  // GoogleTest builds a new fixture object for each test, so a pause set in one test does not
  // reach the next.
  KillSwitchState ks;
  // Tokens are looked up in its map to see whether a send spent them; hold its mu while reading
  // the map.
  ActionTokenStore tokens;
};

}  // namespace

TEST_F(MailSendTest, ApprovedSendIsDeliveredFiledWithSameBytesAndAudited) {
  const auto& p = mail_peers();
  size_t delivered = p.delivered().size();
  size_t filed = p.stored(".Sent").size();
  // The body brings a line with a leading dot, which SMTP must escape in transit, and non-ASCII
  // text. The literal is split before its last "e" because a hex escape takes in every hex digit
  // that follows, and "e" is one.
  auto r = send(armed("bob@example.test", "R\xc3\xa9: your booking", "Line one\r\n.dot line\r\nGr\xc3\xbc\xc3\x9f" "e"));
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_TRUE(r->sent && r->verified);
  EXPECT_EQ(r->detail, "sent: the mail server accepted the message and a copy was filed in Sent");
  auto out = p.delivered();
  ASSERT_EQ(out.size(), delivered + 1);
  const std::string& msg = out.back();
  std::string lower = msg;
  // Header names are case-insensitive, so the Message-ID search runs on a lowered copy. The cast
  // matters for bytes above 127: std::tolower is undefined for negative values.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find("\r\nmessage-id: <"), std::string::npos) << msg;
  for (const char* h : { "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "Date: ",
                        "To: bob@example.test"}) {
    EXPECT_NE(msg.find(h), std::string::npos) << h << "\n" << msg;
  }
  // The text arrives as UTF-8, whatever character set could also hold it.
  auto parsed = mail_parse_message(1, false, 0, msg);
  EXPECT_EQ(parsed.body, "Line one\n.dot line\nGr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(parsed.meta.subject, "R\xc3\xa9: your booking");
  auto sent = p.stored(".Sent");
  ASSERT_EQ(sent.size(), filed + 1);
  // The same bytes that went out (the maildir keeps lines ended by LF).
  bool same = false;
  // Every filed message is compared, so the check does not depend on the order in which stored()
  // lists the folder.
  for (auto& s : sent) same = same || s.bytes == mail_crlf_to_lf(msg);
  EXPECT_TRUE(same) << msg << "\n----filed----\n" << sent.back().bytes;
  EXPECT_EQ(rows(), 1);
  auto st = db.conn->prepare("SELECT watcher_id, classification, action_text, card_id FROM action_log");
  ASSERT_TRUE(st);
  auto row = st->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->opt_text(0).value_or(""), "conv:c1");
  EXPECT_EQ(st->opt_text(1).value_or(""), "act_sent_mail-send");
  // The count is of characters with each line end as one: 8 + 1 + 9 + 1 + 5 = 24. Counting UTF-8
  // bytes, or CR and LF apart, would give more.
  EXPECT_EQ(st->opt_text(2).value_or(""), "mail submitted (24 chars, verified)");
  EXPECT_EQ(st->opt_text(3).value_or(""), "card-1");
}

TEST_F(MailSendTest, RecipientSeesExactlyTheApprovedSubjectAndTheThread) {
  // The approved subject's literal text looks like an encoded word carrying
  // a line break and a Bcc header; the body has a lone CR.
  const auto& p = mail_peers();
  size_t filed = p.stored(".Sent").size();
  // The string holds no real CR or LF, so the gate's line-break check lets it pass. The danger
  // lies in decoding: sent as it stands, a reader would turn =0D=0A into a line break. It must
  // arrive encoded once more, so that one decoding gives back this literal text.
  const std::string subject = "=?utf-8?Q?Hi=0D=0ABcc:_boss@company.test?=";
  auto args = armed("bob@example.test", subject, "one\rtwo\r\nthree");
  // The thread fields are not among the arguments of mail_send_canon, so they can be set after
  // arming and the token still matches. The blanks around the id must be gone on arrival.
  args.in_reply_to = " <m2@example.test> ";
  args.references = "<m1@example.test> <m2@example.test>";
  auto r = send(args);
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_TRUE(r->sent && r->verified) << r->detail;
  const std::string msg = p.delivered().back();
  // The 2 added keeps the CRLF that ends the last header line. Searching for "Bcc:" after a line
  // feed finds a header of that name but not the same letters inside the subject.
  std::string head = msg.substr(0, msg.find("\r\n\r\n") + 2);
  EXPECT_EQ(head.find("\nBcc:"), std::string::npos) << head;
  auto meta = mail_header_meta(1, false, 0, msg);
  EXPECT_EQ(meta.subject, subject) << head;
  EXPECT_EQ(meta.in_reply_to, "<m2@example.test>") << head;
  // The replied-to id already ends the References list, and it is expected there once, not
  // appended a second time.
  EXPECT_EQ(meta.references, (std::vector<std::string>{"<m1@example.test>", "<m2@example.test>"})) << head;
  // The lone CR counts as a line break like CRLF, so "one" and "two" land on separate lines.
  // Unlike the accented body in the test above, this one parses with a final line feed.
  EXPECT_EQ(mail_parse_message(1, false, 0, msg).body, "one\ntwo\nthree\n");
  // What was filed is byte for byte what was sent (the maildir ends lines with LF).
  auto sent = p.stored(".Sent");
  ASSERT_EQ(sent.size(), filed + 1);
  bool same = false;
  for (auto& st : sent) same = same || st.bytes == mail_crlf_to_lf(msg);
  EXPECT_TRUE(same) << msg;
}

TEST_F(MailSendTest, ServerRefusalSendsNothingAndWritesNoRow) {
  const auto& p = mail_peers();
  size_t delivered = p.delivered().size();
  size_t filed = p.stored(".Sent").size();
  auto r = send(armed("nobody@example.test", "hi", "text"));
  // A refusal by the server is an answer with sent false, not an error; errors stand for the
  // gate's refusals and for a connection lost before the message.
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_FALSE(r->sent);
  EXPECT_EQ(r->detail, "not sent: the mail server refused the message");
  EXPECT_EQ(p.delivered().size(), delivered);
  EXPECT_EQ(p.stored(".Sent").size(), filed);
  EXPECT_EQ(rows(), 0);
}

// A copy in Sent would say the message went: a transfer that broke off
// files none, and the answer says what to check instead.
TEST_F(MailSendTest, DropAfterDataIsIndeterminateAndFilesNoCopy) {
  const auto& p = mail_peers();
  use_smtp_port(p.smtp_drop_after_data);
  size_t filed = p.stored(".Sent").size();
  auto r = send(armed("bob@example.test", "drop", "text"));
  ASSERT_TRUE(r) << text_of(r.error());
  // Whether the message arrived is unknown, so the answer is sent but not verified. An error here
  // would look like the early drop in the next test, where nothing went out.
  EXPECT_TRUE(r->sent);
  EXPECT_FALSE(r->verified);
  EXPECT_EQ(p.stored(".Sent").size(), filed);
  // No copy was filed, so pointing the user to the Sent folder would suggest that the message had
  // not gone.
  EXPECT_EQ(r->detail.find("check your Sent"), std::string::npos) << r->detail;
  EXPECT_NE(r->detail.find("ask the recipient"), std::string::npos) << r->detail;
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE classification = 'act_sent_partial_mail-send' AND "
                  "action_text = 'mail submitted (4 chars, partial verify: indeterminate)'"),
            1);
}

TEST_F(MailSendTest, DropBeforeTheMessageIsAnErrorWithNothingFiledOrLogged) {
  const auto& p = mail_peers();
  use_smtp_port(p.smtp_drop_at_mail);
  size_t filed = p.stored(".Sent").size();
  auto r = send(armed("bob@example.test", "dropped early", "text"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::MailUnreachable) << text_of(r.error());
  EXPECT_EQ(p.stored(".Sent").size(), filed);
  EXPECT_EQ(rows(), 0);
}

TEST_F(MailSendTest, MissingSentFolderIsSentButNotVerified) {
  const auto& p = mail_peers();
  MailAccount a = p.account();
  a.sent_mailbox = "Nowhere";
  set_account(a);
  auto r = send(armed("bob@example.test", "nofile", "text"));
  ASSERT_TRUE(r) << text_of(r.error());
  // Delivery and filing are judged apart: a missing folder costs the verification, yet the message
  // still counts as sent and is logged as a partial verify.
  EXPECT_TRUE(r->sent);
  EXPECT_FALSE(r->verified);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE action_text LIKE '%partial verify: no filed copy)'"), 1);
}

TEST_F(MailSendTest, NonAsciiSentFolderIsAddressedInModifiedUtf7) {
  const auto& p = mail_peers();
  MailAccount a = p.account();
  a.sent_mailbox = "Envoy\xc3\xa9s";
  set_account(a);
  // The peer's folder carries the encoded name after its leading dot. The accented letter is
  // U+00E9; its 16 bits, padded to 18, split into 0, 14 and 36, which are A, O and k in base64.
  size_t filed = p.stored(".Envoy&AOk-s").size();
  auto r = send(armed("bob@example.test", "utf7", "text"));
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_TRUE(r->verified);
  EXPECT_EQ(p.stored(".Envoy&AOk-s").size(), filed + 1);
  // A literal ampersand becomes "&-", since "&" opens an encoded run. The euro sign U+20AC splits
  // into 8, 10 and 48, giving IKw.
  EXPECT_EQ(imap_utf7_encode("A&B \xe2\x82\xac"), "A&-B &IKw-");
}

TEST_F(MailSendTest, GateRefusesInOrderAndSpendsTheTokenFromItsRedeem) {
  const auto& p = mail_peers();
  size_t delivered = p.delivered().size();
  struct Case {
    const char* name;
    std::function<void(MailSendArgs&)> edit;
    std::string error;
    // False for the checks on the kill switch and on the arguments themselves, which come before
    // the redeem. From the token's own text check onwards the token is gone, even though the send
    // is refused.
    bool token_spent;
  } cases[] = {
      {"panic stop", [this](MailSendArgs&) { ks.paused = true; },
       "mail: refused: paused (panic-stop). Send refused; nothing was sent", false},
      {"display-name recipient", [](MailSendArgs& a) { a.to = "Bob <bob@example.test>"; },
       "mail: refused: send refused: the recipient is not a plain mailbox address. Nothing was sent", false},
      {"blank body", [](MailSendArgs& a) { a.body = " \n "; },
       "mail: refused: send refused: empty message (nothing to transmit)", false},
      {"blank send id", [](MailSendArgs& a) { a.send_id = " "; },
       "mail: refused: send refused: no durable pending-send row id. The fuse row is the arming authority", false},
      {"subject with line feed", [](MailSendArgs& a) { a.subject += "\n"; },
       "mail: refused: send refused: the subject carries a line break or a NUL. A header field cannot span lines; "
       "nothing was sent",
       false},
      {"recipient ending in a line feed", [](MailSendArgs& a) { a.to += "\n"; },
       "mail: refused: send refused: the recipient carries a line break or a NUL. A header field cannot span lines; "
       "nothing was sent",
       false},
      {"References with a CR", [](MailSendArgs& a) { a.references = "<a@b>\r"; },
       "mail: refused: send refused: the References list carries a line break or a NUL. A header field cannot span "
       "lines; nothing was sent",
       false},
      {"NUL in the body", [](MailSendArgs& a) { a.body = std::string("a\0b", 3); },
       "mail: refused: send refused: a field carries the reserved separator character; nothing was sent", false},
      {"other text than approved", [](MailSendArgs& a) { a.body = "changed"; },
       "action-token: native-action denied: approval token is bound to a different action (lane/text mismatch)", true},
      {"no held row", [](MailSendArgs& a) { a.send_id = "missing"; },
       "mail: refused: send refused: no durable pending-send row for this fire. The fuse row is the arming authority "
       "(fail closed)",
       true},
      {"policy blocks", [this](MailSendArgs&) { ASSERT_TRUE(db_set_setting(db, "send_policy", R"({"blocklist":["bob"]})")); },
       "mail: refused: send refused: the contact is on the operator's blocklist (live re-read at fire time). Nothing "
       "was sent",
       true},
      {"policy unreadable", [this](MailSendArgs&) { ASSERT_TRUE(db_set_setting(db, "send_policy", "{x")); },
       "mail: refused: send refused: the send-policy settings row is unreadable at fire time. Fail closed; nothing was "
       "sent",
       true},
  };
  for (const auto& c : cases) {
    ks.paused = false;
    // Clears the policy that an earlier case may have stored; left in place, it could refuse the
    // next case for the wrong reason.
    ASSERT_TRUE(db_delete_setting(db, "send_policy"));
    MailSendArgs a = armed("bob@example.test", "gate", "text", std::string("g-") + c.name);
    // The edit comes after arming, so row and token stand for the good message and the edited part
    // alone causes the refusal. The subject with a line feed also differs from the approved text,
    // yet its expected error is the line break, which fixes the order of the two checks.
    c.edit(a);
    std::string token = a.token;
    auto r = send(a);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), c.error) << c.name;
    // The guard ends with this pass of the loop, before the next armed() mints into the same
    // store.
    std::lock_guard lk(tokens.mu);
    EXPECT_EQ(tokens.map.count(token) == 0, c.token_spent) << c.name;
  }
  // A row of the web chat lane cannot arm a mail send; nor can a row for another message.
  MailSendArgs web = armed("bob@example.test", "gate", "text", "web-row", "web-send");
  auto r = send(web);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "mail: refused: send refused: the durable row is not a mail-send lane row. A foreign row cannot arm this "
            "fire");
  MailSendArgs other = armed("bob@example.test", "gate", "text", "other-row");
  // Token and arguments still agree; only the stored payload now describes another message, so the
  // refusal has to come from comparing the row with the action.
  ASSERT_TRUE(db.conn->exec("UPDATE pending_sends SET payload_json = '{\"account\":\"x\"}' WHERE id = 'other-row'"));
  r = send(other);
  ASSERT_FALSE(r);
  EXPECT_NE(text_of(r.error()).find("row/action mismatch"), std::string::npos);
  MailSendArgs early = armed("bob@example.test", "gate", "text", "early-row");
  // Moves the arming time far ahead, so an approved message with a matching row is still held
  // back.
  ASSERT_TRUE(db.conn->exec("UPDATE pending_sends SET arm_at = 9999999999999 WHERE id = 'early-row'"));
  r = send(early);
  ASSERT_FALSE(r);
  EXPECT_TRUE(text_of(r.error()).starts_with(
      "mail: refused: send refused: the hold window has not elapsed and the row is not operator-flushed"));
  EXPECT_EQ(p.delivered().size(), delivered);
  EXPECT_EQ(rows(), 0);
}

// An address that routes the mail on (several "@", or "%" before the "@") is no one mailbox: refused
// before the token is spent, even when approved and armed for exactly that address.
TEST_F(MailSendTest, RoutedRecipientsAreRefusedBeforeSending) {
  const auto& p = mail_peers();
  size_t delivered = p.delivered().size();
  for (const char* to : {"bob@example.test@evil.test", "eve%evil.test@example.test", "@example.test", "bob@"}) {
    MailSendArgs a = armed(to, "routed", "text", std::string("r-") + to);
    auto r = send(a);
    ASSERT_FALSE(r) << to;
    EXPECT_EQ(text_of(r.error()),
              "mail: refused: send refused: the recipient is not a plain mailbox address. Nothing was sent")
        << to;
    std::lock_guard lk(tokens.mu);
    // The token is still in the store: the address check runs before the redeem, so a refused
    // address does not use up the approval.
    EXPECT_EQ(tokens.map.count(a.token), 1u) << to;
  }
  EXPECT_EQ(p.delivered().size(), delivered);
  EXPECT_EQ(rows(), 0);
}

TEST_F(MailSendTest, PanicStopDuringTheTestSessionPreventsTheSend) {
  const auto& p = mail_peers();
  size_t delivered = p.delivered().size();
  // Runs the gate alone, while the kill switch is still off, and yields the prepared send that the
  // next step transmits.
  auto prepared = mail_fire_pending_send(ks, db, tokens, secrets.store(), armed("bob@example.test", "late", "text"),
                                         now_unix_ms());
  ASSERT_TRUE(prepared) << text_of(prepared.error());
  // The callback sets the pause after the gate has passed. The refusal can therefore only come
  // from a second look at the kill switch inside this step, before the message goes out.
  auto r = mail_smtp_send_and_file(*prepared, ks, p.net(), [this] { ks.paused = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "mail: refused: paused (panic-stop). Send refused; nothing was sent");
  EXPECT_EQ(p.delivered().size(), delivered);
}

// What the mail send answers and writes to the action log for each way it
// can end, as the interface's History and cards read them: the interface's
// tests replay these rows around its own executor's rows. The file is kept
// with the interface; a change here fails until it is written again with
// KORVANE_WRITE_FIXTURES=1.
TEST_F(MailSendTest, EveryOutcomeMatchesTheRowsTheInterfaceReads) {
  const auto& p = mail_peers();
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* to;
  } cases[] = {
      {"filed", [] {}, "bob@example.test"},
      {"not-filed", [&] { MailAccount a = p.account(); a.sent_mailbox = "Nowhere"; set_account(a); }, "bob@example.test"},
      {"indeterminate", [&] { use_smtp_port(p.smtp_drop_after_data); }, "bob@example.test"},
      {"refused", [] {}, "nobody@example.test"},
      {"unreachable", [&] { use_smtp_port(p.smtp_drop_at_mail); }, "bob@example.test"},
  };
  Json out = Json::object();
  for (const auto& c : cases) {
    // Undoes the port or folder that the previous case set, since the stored account outlives a
    // pass of the loop.
    set_account(p.account());
    c.setup();
    // Leaves the log to this case alone, so the rows read below belong to its one send. A refused
    // or unreachable send gives an empty list.
    ASSERT_TRUE(db.conn->exec("DELETE FROM action_log"));
    auto r = send(armed(c.to, "Re: Friday", "See you at ten.", std::string("o-") + c.name));
    Json one = Json::object();
    if (r) one["answer"] = Json(*r);
    else one["error"] = text_of(r.error());
    Json rows = Json::array();
    auto st = db.conn->prepare("SELECT watcher_id, classification, action_text, card_id FROM action_log ORDER BY id");
    ASSERT_TRUE(st);
    while (true) {
      auto row = st->step();
      // The outer test catches a failed step and ends the test; the inner value turns false after
      // the last row and ends the loop.
      ASSERT_TRUE(row);
      if (!*row) break;
      rows.push_back(Json{{"watcher_id", st->opt_text(0).value_or("")},
                          {"classification", st->opt_text(1).value_or("")},
                          {"action_text", st->opt_text(2).value_or("")},
                          {"card_id", st->opt_text(3).value_or("")}});
    }
    one["rows"] = rows;
    out[c.name] = one;
  }
  const std::string file = std::string(KORVANE_SOURCE_DIR) + "/ui/src/views/history/fixtures/mail-send-core.json";
  // The comparison is byte for byte, indentation and final line feed included, so nothing that
  // varies from run to run, such as a time or a generated id, may enter the JSON.
  const std::string text = out.dump(1) + "\n";
  // Any value of the variable, even 0, rewrites the file. The temporary stream is closed at the
  // end of this statement, so the read below sees the whole text.
  if (std::getenv("KORVANE_WRITE_FIXTURES")) std::ofstream(file, std::ios::binary) << text;
  std::ifstream in(file, std::ios::binary);
  std::string kept{std::istreambuf_iterator<char>(in), {}};
  // A missing file reads as an empty string and fails here too.
  EXPECT_EQ(kept, text) << "the mail send's rows changed: run with KORVANE_WRITE_FIXTURES=1 and check the interface's tests";
}
