// The mail commands through the real router (korvane-invoke), with the
// password in the desktop's credential store and the test server's
// certificate handed to the tool as one more trusted root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/json.h"
#include "mail/account.h"
#include "mail_peers.h"
#include "support/invoke.h"

using namespace korvane;
using korvane::test::mail_peers;

namespace {

std::vector<std::string> batch(const test::TempDataHome& home, const std::vector<std::string>& lines) {
  std::string in;
  for (auto& l : lines) in += l + "\n";
  auto r = test::run_process({KORVANE_INVOKE, "--mail-root", mail_peers().cert_file.string(), "--batch"},
                             {"XDG_DATA_HOME=" + home.path().string()}, in);
  auto out = test::lines_of(r.out);
  EXPECT_EQ(out.size(), lines.size()) << r.out << r.err;
  return out;
}

std::string set_credentials(const MailAccount& a, const std::string& password) {
  return "mail_set_credentials " + json_dump(Json{{"account", mail_account_json(a)}, {"password", password}});
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(MailInvoke, ProbeInBothModesAndWrongPassword) {
  const auto& p = mail_peers();
  test::TempDataHome home;
  MailAccount starttls = p.account();
  starttls.imap_security = starttls.smtp_security = "starttls";
  starttls.imap_port = p.imap_starttls;
  starttls.smtp_port = p.smtp_starttls;
  auto out = batch(home, {
                             "mail_probe {}",
                             set_credentials(p.account(), p.password),
                             "mail_probe {}",
                             set_credentials(starttls, p.password),
                             "mail_probe {}",
                             set_credentials(p.account(), "wrong"),
                             "mail_probe {}",
                             "mail_credentials_status {}",
                         });
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], "err mail: not-configured: no mailbox is set up yet. Add your mail account in Settings");
  const std::string ok = R"(ok {"ok":true,"imap_ok":true,"smtp_ok":true,"capabilities":["IMAP4rev1","IDLE",)";
  EXPECT_TRUE(out[2].starts_with(ok)) << out[2];
  EXPECT_TRUE(out[4].starts_with(ok)) << out[4];
  EXPECT_TRUE(out[6].starts_with("err mail-auth: bad-credentials: ")) << out[6];
  EXPECT_NE(out[7].find(R"("has_password":true)"), std::string::npos) << out[7];
  EXPECT_EQ(out[7].find("wrong"), std::string::npos) << out[7];
}

namespace {

// A reply card for `to`, approved, its held row flushed, then mail_send with
// the fresh token; the replies of the last two calls (the send, the log).
// `then` runs right after the credentials are saved.
std::vector<std::string> approved_send(const test::TempDataHome& home, const std::string& to,
                                       const std::string& then = "") {
  const auto& p = mail_peers();
  const std::string subject = "Re: booking", text = "See you at 10.\nKorvane";
  Json hp{{"account", p.user}, {"to", to}, {"subject", subject}, {"text", text}};
  Json card = {{"id", "c-mail"},       {"kind", "reply"},    {"title", "Reply to Carol"}, {"source_kind", "conv"},
               {"source_ref", "email-carol"}, {"status", "pending"}, {"hash", "h-mail"}, {"ts", 7},
               {"payload_json", json_dump(Json{{"handler", "mail-send"}, {"handlerPayload", hp}})}};
  int64_t now = now_ms();
  Json row{{"id", "hold-mail"},  {"label", "Send this email reply"}, {"kind", "mail-send"},
           {"payload_json", json_dump(hp)}, {"created_ms", now}, {"arm_at", now + 60000}, {"flushed_at", nullptr}};
  Json flushed = row;
  flushed["flushed_at"] = now;
  Json send{{"to", to},       {"subject", subject}, {"body", text},       {"inReplyTo", ""}, {"references", ""},
            {"sendId", "hold-mail"}, {"cardId", "c-mail"}, {"token", "$prev"}, {"windowId", 0}};
  std::vector<std::string> lines = {
                             set_credentials(p.account(), p.password),
                             "db_save_card " + json_dump(Json{{"card", card}}),
                             R"(card_approve {"cardId":"c-mail"})",
                             "db_save_pending_send " + json_dump(Json{{"row", row}}),
                             "db_save_pending_send " + json_dump(Json{{"row", flushed}}),
                             R"(act_approve {"cardId":"c-mail","windowId":0,"intent":"send"})",
                             "mail_send " + json_dump(send),
                             "db_list_action_log {}",
                         };
  if (!then.empty()) lines.insert(lines.begin() + 1, then);
  auto out = batch(home, lines);
  if (out.size() != lines.size()) return {};
  return {out[out.size() - 2], out.back()};
}

}  // namespace

TEST(MailInvoke, HeldSendApprovedThroughTheQueueIsDeliveredFiledAndAudited) {
  const auto& p = mail_peers();
  test::TempDataHome home;
  size_t delivered = p.delivered().size();
  size_t filed = p.stored(".Sent").size();
  auto out = approved_send(home, "carol@example.test");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"(ok {"sent":true,"verified":true,"detail":"sent: the mail server accepted the message and a copy was filed in Sent"})");
  EXPECT_NE(out[1].find(R"x("watcher_id":"conv:email-carol","classification":"act_sent_mail-send","action_text":"mail submitted (22 chars, verified)")x"),
            std::string::npos)
      << out[1];
  ASSERT_EQ(p.delivered().size(), delivered + 1);
  ASSERT_EQ(p.stored(".Sent").size(), filed + 1);
}

TEST(MailInvoke, RecipientRefusedByTheServerSendsNothingAndWritesNoRow) {
  const auto& p = mail_peers();
  test::TempDataHome home;
  size_t delivered = p.delivered().size();
  size_t filed = p.stored(".Sent").size();
  auto out = approved_send(home, "nobody@example.test");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"(ok {"sent":false,"verified":false,"detail":"not sent: the mail server refused the message"})");
  EXPECT_EQ(out[1].find("act_sent"), std::string::npos) << out[1];
  EXPECT_EQ(p.delivered().size(), delivered);
  EXPECT_EQ(p.stored(".Sent").size(), filed);
}

namespace {

std::string account_row(const MailAccount& a) {
  return "db_set_setting " + json_dump(Json{{"key", kMailAccountSetting}, {"valueJson", json_dump(mail_account_json(a))}});
}

std::string servers_of(const MailAccount& a) {
  return "127.0.0.1:" + std::to_string(a.imap_port) + " and 127.0.0.1:" + std::to_string(a.smtp_port);
}

}  // namespace

// The mailbox password goes only to the servers it was entered for. A row
// that names other servers, edited through the settings command or brought
// back by a restore, gets "enter the password again" from every mail command
// and the other servers (IMAP and SMTP servers on loopback that take note of
// every connection) see nothing; typed again for them, it does reach them.
TEST(MailInvoke, ThePasswordGoesOnlyToTheServersItWasEnteredFor) {
  const auto& p = mail_peers();
  MailAccount other = p.account();
  other.imap_port = p.imap_record;
  other.smtp_port = p.smtp_record;
  const std::string again = "err mail: not-configured: the mailbox password was entered for " + servers_of(p.account()) +
                            ", not for " + servers_of(other) + ". Nothing was sent; enter the password again in Settings";
  const size_t imap_seen = p.recorded("imap").size(), smtp_seen = p.recorded("smtp").size();
  const size_t delivered = p.delivered().size();

  // ---- Through the commands the interface calls.
  {
    test::TempDataHome home;
    auto out = batch(home, {
                               set_credentials(p.account(), p.password),
                               "mail_probe {}",
                               account_row(other),
                               "mail_probe {}",
                               "mail_list {}",
                               R"(mail_read {"address":"bob@example.test"})",
                               "mail_credentials_status {}",
                               set_credentials(other, ""),
                           });
    ASSERT_EQ(out.size(), 8u);
    EXPECT_TRUE(out[1].starts_with(R"(ok {"ok":true,)")) << out[1];
    EXPECT_EQ(out[3], again);
    EXPECT_EQ(out[4], again);
    EXPECT_EQ(out[5], again);
    EXPECT_NE(out[6].find(R"("has_password":false,"password_unknown":false,"detail":"a password is saved, but not for these mail servers. Enter the password again")"),
              std::string::npos)
        << out[6];
    EXPECT_EQ(out[7],
              "err mail: refused: the saved password was not entered for these mail servers. Enter the password again; "
              "nothing was stored");
    test::TempDataHome sending;
    auto sent = approved_send(sending, "carol@example.test", account_row(other));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], again);
    EXPECT_EQ(p.recorded("imap").size(), imap_seen) << "the other incoming server was reached";
    EXPECT_EQ(p.recorded("smtp").size(), smtp_seen) << "the other outgoing server was reached";
    EXPECT_EQ(p.delivered().size(), delivered);
  }

  // ---- After a restore of a backup made while the row named the other servers.
  {
    test::TempDataHome home;
    auto out = batch(home, {account_row(other), "db_backup_now {}"});
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out[1].starts_with("ok ")) << out[1];
    const std::string file = (*json_parse(out[1].substr(3)))["file"].get<std::string>();
    // The password is entered for the real servers, then the backup is put back (a restart).
    std::string in = set_credentials(p.account(), p.password) + "\nmail_probe {}\n" +
                     "db_stage_restore " +
                     json_dump(Json{{"path", file}, {"source", "app"}}) + "\ndb_confirm_restore {}\n";
    auto r = test::run_process({KORVANE_INVOKE, "--mail-root", p.cert_file.string(), "--batch"},
                               {"XDG_DATA_HOME=" + home.path().string()}, in);
    auto staged = test::lines_of(r.out);
    ASSERT_GE(staged.size(), 3u) << r.out << r.err;
    EXPECT_TRUE(staged[1].starts_with(R"(ok {"ok":true,)")) << staged[1];
    ASSERT_NE(r.err.find("[korvane-harness] restore_completed"), std::string::npos) << r.err;
    out = batch(home, {"mail_credentials_status {}", "mail_probe {}", "mail_list {}"});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NE(out[0].find(R"("imap_port":)" + std::to_string(p.imap_record)), std::string::npos) << "the backup's row is back: " << out[0];
    EXPECT_NE(out[0].find(R"("has_password":false)"), std::string::npos) << out[0];
    EXPECT_EQ(out[1], again);
    EXPECT_EQ(out[2], again);
    EXPECT_EQ(p.recorded("imap").size(), imap_seen) << "the other incoming server was reached";
    EXPECT_EQ(p.recorded("smtp").size(), smtp_seen) << "the other outgoing server was reached";
  }

  // ---- Typed again for the other servers, it goes there: they would have seen a sign-in.
  {
    test::TempDataHome home;
    auto out = batch(home, {set_credentials(other, p.password), "mail_probe {}"});
    ASSERT_EQ(out.size(), 2u);
    auto seen = p.recorded("imap");
    EXPECT_NE(std::find(seen.begin() + static_cast<long>(imap_seen), seen.end(), "LOGIN"), seen.end()) << out[1];
  }
}

// Plain ASCII under a character set nobody knows reads as the ASCII it is, in
// the first read of a fresh process too: GLib reports the first converter it
// cannot open as failing, not as unsupported, and only the later ones right.
TEST(MailInvoke, AsciiUnderAnUnknownCharsetReadsInAFreshProcess) {
  const auto& p = mail_peers();
  p.seed("1700000700.a", "From: Una <una@example.test>\r\nTo: " + p.user +
                             "\r\nSubject: unknown-charset\r\nDate: Thu, 17 Dec 2026 09:00:00 +0000\r\n"
                             "Message-ID: <unknown-charset@example.test>\r\n"
                             "Content-Type: text/plain; charset=x-unknown-9\r\n\r\nplain words\r\n");
  test::TempDataHome home;
  auto out = batch(home, {set_credentials(p.account(), p.password),
                          R"(mail_read {"address":"una@example.test","sinceDays":365})"});
  ASSERT_EQ(out.size(), 2u);
  auto j = json_parse(out[1].substr(out[1].find(' ') + 1));
  ASSERT_TRUE(j && j->is_array() && j->size() == 1) << out[1];
  EXPECT_EQ((*j)[0]["body_kind"], "text") << out[1];
  EXPECT_EQ((*j)[0]["body"], "plain words\n") << out[1];
}
