#include <gtest/gtest.h>

#include "mail/account.h"
#include "mail_store.h"
#include "store/settings.h"

using namespace korvane;
using korvane::test::MailStoreTest;
using korvane::test::text_of;

namespace {

Json good() {
  return Json{{"address", " Alice@Example.TEST "}, {"username", ""},        {"imap_host", " IMAP.example.test "},
              {"imap_port", 993},                  {"imap_security", "SSL"}, {"smtp_host", "127.0.0.1"},
              {"smtp_port", 465},                  {"smtp_security", " STARTTLS "}, {"sent_mailbox", "  "}};
}

Result<MailAccount> validate(const Json& edit) {
  Json j = good();
  for (auto& [k, v] : edit.items()) j[k] = v;
  MailAccount a;
  std::string err;
  if (!read_record(j, a, err)) return fail(AppError::of(ErrorKind::Mail, "reader: " + err));
  return mail_validate_account(a);
}

}  // namespace

TEST(MailAccountRules, Normalises) {
  auto a = validate(Json::object());
  ASSERT_TRUE(a) << text_of(a.error());
  EXPECT_EQ(a->address, "alice@example.test");
  EXPECT_EQ(a->username, "alice@example.test");
  EXPECT_EQ(a->imap_host, "imap.example.test");
  EXPECT_EQ(a->imap_security, "tls");
  EXPECT_EQ(a->smtp_security, "starttls");
  EXPECT_EQ(a->sent_mailbox, "Sent");
}

TEST(MailAccountRules, Refusals) {
  const std::string kAddr = "mail: refused: that does not look like a mailbox address. Nothing was stored";
  const std::string kImapSec =
      "mail: refused: the incoming mail connection must be TLS or STARTTLS. This appliance will not send your "
      "password over a plain connection; nothing was stored";
  struct Case {
    const char* name;
    Json edit;
    std::string error;  // empty: accepted
  } cases[] = {
      {"no at sign", {{"address", "alice.example.test"}}, kAddr},
      {"inner blank", {{"address", "al ice@example.test"}}, kAddr},
      {"comma", {{"address", "a,b@example.test"}}, kAddr},
      {"non-ASCII", {{"address", "al\xc3\xa9@example.test"}}, kAddr},
      {"255 bytes", {{"address", std::string(243, 'a') + "@example.test"}}, kAddr},
      {"254 bytes", {{"address", std::string(241, 'a') + "@example.test"}}, ""},
      {"port 0", {{"imap_port", 0}}, "mail: refused: a port of 0 is not a port. Nothing was stored"},
      {"sent with quote", {{"sent_mailbox", "Se\"nt"}},
       "mail: refused: that Sent-folder name carries characters an IMAP command cannot quote. Nothing was stored"},
      {"sent with inner blank", {{"sent_mailbox", "Sent Items"}}, ""},
      {"username with line feed", {{"username", "al\nice"}},
       "mail: refused: send refused: the username carries a line break or a NUL. A header field cannot span lines; "
       "nothing was sent"},
      {"host underscore", {{"imap_host", "imap_x.test"}},
       "mail: refused: the incoming mail server name is not a plain host name. Nothing was stored"},
      {"host 253 bytes", {{"smtp_host", std::string(253, 'a')}}, ""},
      {"host 254 bytes", {{"smtp_host", std::string(254, 'a')}},
       "mail: refused: the outgoing mail server name is not a plain host name. Nothing was stored"},
      {"plain security", {{"imap_security", "plain"}}, kImapSec},
      {"empty security", {{"imap_security", ""}}, kImapSec},
      {"Implicit", {{"imap_security", "Implicit"}}, ""},
      {"port 65536", {{"smtp_port", 65536}}, "reader"},
      {"port as string", {{"smtp_port", "465"}}, "reader"},
      {"port with fraction", {{"smtp_port", 465.0}}, "reader"},
      {"extra member", {{"display", "Alice"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate(c.edit);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : text_of(r.error()));
    } else if (c.error == "reader") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(text_of(r.error()).starts_with("mail: reader: ")) << c.name << ": " << text_of(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(text_of(r.error()), c.error) << c.name;
    }
  }
}

TEST(MailAccountRules, MissingAndRepeatedMembersAreRefused) {
  MailAccount a;
  std::string err;
  Json missing = good();
  missing.erase("sent_mailbox");
  EXPECT_FALSE(read_record(missing, a, err));
  auto repeated = json_parse(R"({"address":"a@b.c","address":"d@e.f","username":"","imap_host":"h","imap_port":1,)"
                             R"("imap_security":"tls","smtp_host":"h","smtp_port":1,"smtp_security":"tls","sent_mailbox":""})");
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(read_record(*repeated, a, err));
  EXPECT_NE(err.find("address"), std::string::npos) << err;
}

TEST(MailAccountRules, PlainAddressAndHeaderValue) {
  EXPECT_TRUE(mail_is_plain_address("a+b=c%d_e-f.g@h"));
  EXPECT_FALSE(mail_is_plain_address("<a@b>"));
  EXPECT_FALSE(mail_is_plain_address(""));
  for (std::string v : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(mail_check_header_value("subject", v));
  }
  EXPECT_TRUE(mail_check_header_value("subject", ""));
}

TEST_F(MailStoreTest, SetStoresNormalisedRowAndPasswordUnderLowerCaseAddress) {
  MailAccount a;
  std::string err;
  ASSERT_TRUE(read_record(good(), a, err)) << err;
  ASSERT_TRUE(mail_set_credentials(db, secrets.store(), a, " "));
  EXPECT_EQ(secrets.entries.at("mail:alice@example.test"), " ");
  auto row = db_read_setting(db, kMailAccountSetting);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row,
            R"({"address":"alice@example.test","username":"alice@example.test","imap_host":"imap.example.test",)"
            R"("imap_port":993,"imap_security":"tls","smtp_host":"127.0.0.1","smtp_port":465,)"
            R"("smtp_security":"starttls","sent_mailbox":"Sent"})");
  auto st = mail_credentials_status(db, secrets.store());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->configured && st->has_password && !st->password_unknown);
  Json j = *st;
  EXPECT_EQ(j.size(), 13u);
  EXPECT_EQ(j.find("password"), j.end());

  secrets.broken = true;
  auto refused = mail_set_credentials(db, secrets.store(), a, "other");
  ASSERT_FALSE(refused);
  EXPECT_NE(text_of(refused.error()).find("was NOT stored"), std::string::npos);
  st = mail_credentials_status(db, secrets.store());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->configured && !st->has_password && st->password_unknown);
  secrets.broken = false;
  EXPECT_EQ(secrets.entries.at("mail:alice@example.test"), " ");

  ASSERT_TRUE(mail_clear_credentials(db, secrets.store()));
  EXPECT_TRUE(secrets.entries.empty());
  auto cleared = mail_credentials_status(db, secrets.store());
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->configured);
  EXPECT_EQ(cleared->detail, "no mailbox is set up yet");
  EXPECT_TRUE(mail_clear_credentials(db, secrets.store()));
}

TEST_F(MailStoreTest, EmptyPasswordKeepsTheSavedOneOnlyForTheSameAddress) {
  // Editing the servers or the Sent folder must not demand the password
  // again; a new address, or one with nothing saved, still needs it.
  MailAccount a;
  std::string err;
  ASSERT_TRUE(read_record(good(), a, err)) << err;
  const std::string no_password =
      "mail: refused: no password entered. Nothing was stored (clearing rides mail_clear_credentials)";
  auto first = mail_set_credentials(db, secrets.store(), a, "");
  ASSERT_FALSE(first);
  EXPECT_EQ(text_of(first.error()), no_password);
  EXPECT_FALSE(db_read_setting(db, kMailAccountSetting).value_or(std::nullopt));

  ASSERT_TRUE(mail_set_credentials(db, secrets.store(), a, "pw1"));
  a.imap_port = 10993;
  a.sent_mailbox = "Sent Items";
  ASSERT_TRUE(mail_set_credentials(db, secrets.store(), a, ""));
  EXPECT_EQ(secrets.entries.at("mail:alice@example.test"), "pw1");
  auto row = db_read_setting(db, kMailAccountSetting);
  ASSERT_TRUE(row && *row);
  EXPECT_NE((*row)->find("\"imap_port\":10993"), std::string::npos) << **row;

  MailAccount moved = a;
  moved.address = "bob@example.test";
  moved.username = "";
  auto other = mail_set_credentials(db, secrets.store(), moved, "");
  ASSERT_FALSE(other);
  EXPECT_EQ(text_of(other.error()), no_password);

  secrets.broken = true;  // unknown whether one is saved: nothing is stored
  auto unknown = mail_set_credentials(db, secrets.store(), a, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(text_of(unknown.error()), no_password);
}

TEST_F(MailStoreTest, LoadersOnMissingBrokenAndHandWrittenRows) {
  auto none = mail_load_account(db);
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()), "mail: not-configured: no mailbox is set up yet. Add your mail account in Settings");
  ASSERT_TRUE(db_set_setting(db, kMailAccountSetting, "[1,2]"));
  auto unreadable = mail_load_account(db);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(text_of(unreadable.error()),
            "mail: not-configured: the stored mail account could not be read. Re-enter it in Settings");
  ASSERT_TRUE(mail_clear_credentials(db, secrets.store()));  // an unreadable row is deleted, no credential touched
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mail_account_v1'"), 0);
  Json port0 = good();
  port0["imap_port"] = 0;
  ASSERT_TRUE(db_set_setting(db, kMailAccountSetting, json_dump(port0)));
  auto zero = mail_load_account(db);
  ASSERT_FALSE(zero);
  EXPECT_EQ(text_of(zero.error()), "mail: refused: a port of 0 is not a port. Nothing was stored");

  auto nopw = mail_load_password(secrets.store(), "alice@example.test");
  ASSERT_FALSE(nopw);
  EXPECT_TRUE(text_of(nopw.error()).starts_with("mail: not-configured: no mailbox password is stored."));
  secrets.entries["mail:alice@example.test"] = "pw";
  auto pw = mail_load_password(secrets.store(), " ALICE@example.test ");
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, "pw");
}

TEST(MailAccountRules, ProviderHelpTableIsExact) {
  EXPECT_TRUE(mail_provider_help_page("gmail"));
  EXPECT_FALSE(mail_provider_help_page("Gmail"));
  auto r = mail_open_provider_help("Gmail");
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "mail: refused: there is no app-password page for that provider. Follow the steps on screen instead");
}
