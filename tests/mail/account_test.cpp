/*
 * Checks how a mailbox account is read, normalised, refused, stored, loaded and cleared. The rule
 * tests send a JSON record through read_record and then mail_validate_account, with no storage
 * involved. The store tests share a settings database and a secret store, where the account is a
 * settings row and the password sits in an entry keyed by the lower-case address. A second secret
 * entry ties that password to the servers it was entered for, so saving, loading and status all
 * depend on the row and both entries agreeing. Within a store test the steps build on each other:
 * a later check relies on what an earlier save or clear left behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mail/account.h"
#include "mail_store.h"
#include "store/settings.h"

using namespace korvane;
using korvane::test::MailStoreTest;
using korvane::test::text_of;

namespace {

// A complete record that is acceptable but untidy: outer blanks, mixed case, an empty username and
// a blank Sent folder. Tests starting from it therefore go through normalisation as well. All nine
// members have to be present, since the reader refuses a record that lacks one.
Json good() {
  return Json{{"address", " Alice@Example.TEST "}, {"username", ""},        {"imap_host", " IMAP.example.test "},
              {"imap_port", 993},                  {"imap_security", "SSL"}, {"smtp_host", "127.0.0.1"},
              {"smtp_port", 465},                  {"smtp_security", " STARTTLS "}, {"sent_mailbox", "  "}};
}

// Lays the edit over good(), so a case names just the member it changes. A key that good() lacks
// is added rather than replaced, which is how the extra member case works.
Result<MailAccount> validate(const Json& edit) {
  Json j = good();
  for (auto& [k, v] : edit.items()) j[k] = v;
  MailAccount a;
  std::string err;
  // The "reader: " prefix separates a record that could not be read from one that was read and
  // then refused by the rules. The Refusals table relies on it.
  if (!read_record(j, a, err)) return fail(AppError::of(ErrorKind::Mail, "reader: " + err));
  return mail_validate_account(a);
}

}  // namespace

TEST(MailAccountRules, Normalises) {
  auto a = validate(Json::object());
  ASSERT_TRUE(a) << text_of(a.error());
  EXPECT_EQ(a->address, "alice@example.test");
  // The empty username is filled from the address after normalisation, so it comes out trimmed and
  // in lower case too.
  EXPECT_EQ(a->username, "alice@example.test");
  EXPECT_EQ(a->imap_host, "imap.example.test");
  // SSL is accepted as another word for tls, and the stored form is tls. Blanks around STARTTLS
  // are trimmed before the word is compared.
  EXPECT_EQ(a->imap_security, "tls");
  EXPECT_EQ(a->smtp_security, "starttls");
  EXPECT_EQ(a->sent_mailbox, "Sent");
}

TEST(MailAccountRules, Refusals) {
  const std::string kAddr = "mail: refused: that does not look like a mailbox address. Nothing was stored";
  const std::string kImapSec =
      "mail: refused: the incoming mail connection must be TLS or STARTTLS. This appliance will not send your "
      "password over a plain connection; nothing was stored";
  // The error field selects one of three checks: empty means accepted, the word reader means
  // read_record must fail, and other text must match the refusal exactly. The two port limits fall
  // in different stages: 65536 is stopped by the reader, while 0 passes the reader and is refused
  // by validation.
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
      // Fatal, because the next statement reads the error, which exists only on failure. A case
      // wrongly accepted here ends the whole table, so later cases do not run.
      ASSERT_FALSE(r) << c.name;
      // Only the prefix is compared, which leaves the reader free to word its own message.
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
  // The other eight members are present once and the ports are numbers, so the second address is
  // what the reader objects to. The parse itself must succeed: the duplicate has to survive into
  // the Json value for read_record to see it.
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
  // The NUL case passes its length of 3, since a string built from the bare literal would end at
  // the NUL and become just "a", which holds nothing to refuse.
  for (std::string v : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(mail_check_header_value("subject", v));
  }
  EXPECT_TRUE(mail_check_header_value("subject", ""));
}

TEST_F(MailStoreTest, SetStoresNormalisedRowAndPasswordUnderLowerCaseAddress) {
  MailAccount a;
  std::string err;
  ASSERT_TRUE(read_record(good(), a, err)) << err;
  // A single blank is a valid password and is kept byte for byte. The trimming applied to the
  // account fields must not reach it, and only an empty string counts as no password entered.
  ASSERT_TRUE(mail_set_credentials(db, secrets.store(), a, " "));
  EXPECT_EQ(secrets.entries.at("mail:alice@example.test"), " ");
  auto row = db_read_setting(db, kMailAccountSetting);
  // Two checks in one: the outer value says the read worked, the inner one that a row exists.
  ASSERT_TRUE(row && *row);
  // The whole text is compared, so member order and number format count as well as the values.
  EXPECT_EQ(**row,
            R"({"address":"alice@example.test","username":"alice@example.test","imap_host":"imap.example.test",)"
            R"("imap_port":993,"imap_security":"tls","smtp_host":"127.0.0.1","smtp_port":465,)"
            R"("smtp_security":"starttls","sent_mailbox":"Sent"})");
  auto st = mail_credentials_status(db, secrets.store());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->configured && st->has_password && !st->password_unknown);
  Json j = *st;
  // The fixed count fails as soon as the status gains or loses a member, and the lookup after it
  // makes sure none is called password.
  EXPECT_EQ(j.size(), 13u);
  EXPECT_EQ(j.find("password"), j.end());

  // With the store failing, a save must be refused and the status must report the password as
  // unknown rather than absent. The account row is still there, so configured stays true.
  secrets.broken = true;
  auto refused = mail_set_credentials(db, secrets.store(), a, "other");
  ASSERT_FALSE(refused);
  EXPECT_NE(text_of(refused.error()).find("was NOT stored"), std::string::npos);
  st = mail_credentials_status(db, secrets.store());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->configured && !st->has_password && st->password_unknown);
  secrets.broken = false;
  // The refused save of another password left the earlier one untouched.
  EXPECT_EQ(secrets.entries.at("mail:alice@example.test"), " ");

  ASSERT_TRUE(mail_clear_credentials(db, secrets.store()));
  // Being empty means the entry holding the servers is gone as well as the password.
  EXPECT_TRUE(secrets.entries.empty());
  auto cleared = mail_credentials_status(db, secrets.store());
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->configured);
  EXPECT_EQ(cleared->detail, "no mailbox is set up yet");
  // Clearing when nothing is stored succeeds, so callers need not check first.
  EXPECT_TRUE(mail_clear_credentials(db, secrets.store()));
}

TEST_F(MailStoreTest, EmptyPasswordKeepsTheSavedOneOnlyForTheSameAddressAndServers) {
  // Editing the Sent folder or the sign-in name must not demand the password
  // again; a new address, one with nothing saved, or other servers need it.
  MailAccount a;
  std::string err;
  ASSERT_TRUE(read_record(good(), a, err)) << err;
  const std::string no_password =
      "mail: refused: no password entered. Nothing was stored (clearing rides mail_clear_credentials)";
  const std::string other_servers =
      "mail: refused: the saved password was not entered for these mail servers. Enter the password again; nothing "
      "was stored";
  auto first = mail_set_credentials(db, secrets.store(), a, "");
  ASSERT_FALSE(first);
  EXPECT_EQ(text_of(first.error()), no_password);
  EXPECT_FALSE(db_read_setting(db, kMailAccountSetting).value_or(std::nullopt));

  ASSERT_TRUE(mail_set_credentials(db, secrets.store(), a, "pw1"));
  a.sent_mailbox = "Sent Items";
  a.username = "alice";
  // The address and both servers are the same as in the first save, so the empty password stands
  // for keep pw1 while the changed fields are written.
  ASSERT_TRUE(mail_set_credentials(db, secrets.store(), a, ""));
  EXPECT_EQ(secrets.entries.at("mail:alice@example.test"), "pw1");
  auto row = db_read_setting(db, kMailAccountSetting);
  ASSERT_TRUE(row && *row);
  EXPECT_NE((*row)->find("\"sent_mailbox\":\"Sent Items\""), std::string::npos) << **row;

  // Each edit alters one host or one port, which shows that any one of the four is enough to
  // require the password again. Moving the incoming port from 993 to 10993 on the same host is
  // already another server.
  struct Case {
    const char* name;
    void (*edit)(MailAccount&);
  } servers[] = {
      {"incoming host", [](MailAccount& m) { m.imap_host = "imap.elsewhere.test"; }},
      {"incoming port", [](MailAccount& m) { m.imap_port = 10993; }},
      {"outgoing host", [](MailAccount& m) { m.smtp_host = "127.0.0.2"; }},
      {"outgoing port", [](MailAccount& m) { m.smtp_port = 587; }},
  };
  for (const auto& c : servers) {
    // A fresh copy per case keeps the edits from adding up.
    MailAccount moved = a;
    c.edit(moved);
    auto r = mail_set_credentials(db, secrets.store(), moved, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), other_servers) << c.name;
    // Compared with the row read before the loop, so a refusal that had already written part of
    // the new account would show here.
    EXPECT_EQ(db_read_setting(db, kMailAccountSetting).value_or(std::nullopt), *row) << c.name << ": nothing stored";
  }

  MailAccount moved = a;
  // The servers stay the same and only the address changes. Passwords are kept per address and
  // this one has none, so the answer is that no password was entered, not that the servers differ.
  moved.address = "bob@example.test";
  moved.username = "";
  auto other = mail_set_credentials(db, secrets.store(), moved, "");
  ASSERT_FALSE(other);
  EXPECT_EQ(text_of(other.error()), no_password);

  // With the password typed again, the new servers are its servers.
  moved = a;
  moved.imap_port = 10993;
  ASSERT_TRUE(mail_set_credentials(db, secrets.store(), moved, "pw1"));
  EXPECT_TRUE(mail_load_password(secrets.store(), moved));

  secrets.broken = true;  // unknown whether one is saved: nothing is stored
  // The account in hand still names port 993 while the last save was for 10993. With the store
  // failing that difference cannot be established, so the expected refusal is the one for a
  // missing password.
  auto unknown = mail_set_credentials(db, secrets.store(), a, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(text_of(unknown.error()), no_password);
}

// The password goes only to the servers it was entered for. A row that names
// others (edited, or brought back by a restore), a password saved before its
// servers were kept with it, or a record left from another password: refused
// before any connection, and the status asks for the password again.
TEST_F(MailStoreTest, ThePasswordIsLoadedOnlyForTheServersItWasEnteredFor) {
  MailAccount a;
  std::string err;
  ASSERT_TRUE(read_record(good(), a, err)) << err;
  ASSERT_TRUE(mail_set_credentials(db, secrets.store(), a, "pw1"));
  // Read back from the row, so the cases start from normalised values, and the host names in the
  // expected messages are the lower-case ones.
  auto saved = mail_load_account(db);
  ASSERT_TRUE(saved);
  const std::string entered = "imap.example.test:993 and 127.0.0.1:465";
  EXPECT_EQ(secrets.entries.count("mail-site:alice@example.test"), 1u);
  const std::string record = secrets.entries.at("mail-site:alice@example.test");
  EXPECT_EQ(record.find("pw1"), std::string::npos) << "the record names the password by digest only";

  // Shared by three cases: no server record, a record made for a different password, and a record
  // that does not parse. None of them proves where the password belongs, so all are refused alike.
  const std::string unbound =
      "mail: not-configured: the mailbox password was saved without the servers it belongs to, so it is not sent "
      "anywhere. Nothing was sent; enter the password again in Settings";
  struct Case {
    const char* name;
    // A std::function rather than a plain function pointer, because some cases capture the fixture
    // to alter its secret entries.
    std::function<void(MailAccount&)> change;
    std::string want;  // empty: the password
  } cases[] = {
      {"the servers it was entered for", [](MailAccount&) {}, ""},
      {"another incoming server", [](MailAccount& m) { m.imap_host = "imap.elsewhere.test"; },
       "mail: not-configured: the mailbox password was entered for " + entered +
           ", not for imap.elsewhere.test:993 and 127.0.0.1:465. Nothing was sent; enter the password again in Settings"},
      {"another outgoing port", [](MailAccount& m) { m.smtp_port = 2525; },
       "mail: not-configured: the mailbox password was entered for " + entered +
           ", not for imap.example.test:993 and 127.0.0.1:2525. Nothing was sent; enter the password again in Settings"},
      {"saved before its servers were kept", [this](MailAccount&) { secrets.entries.erase("mail-site:alice@example.test"); },
       unbound},
      {"a record left from another password", [this](MailAccount&) { secrets.entries["mail:alice@example.test"] = "pw2"; },
       unbound},
      {"an unreadable record", [this](MailAccount&) { secrets.entries["mail-site:alice@example.test"] = "{x"; }, unbound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entries are put back before each change. Without this, the erased record of the fourth
    // case would still be missing in the fifth, which would then be refused for that reason and
    // not for its replaced password.
    secrets.entries["mail:alice@example.test"] = "pw1";
    secrets.entries["mail-site:alice@example.test"] = record;
    MailAccount now = *saved;
    c.change(now);
    // Written straight to the settings, past mail_set_credentials, which would refuse the change
    // or tie the password to the new servers. The status reads this row while the load is given
    // the account directly, so both must name the same servers.
    ASSERT_TRUE(db_set_setting(db, kMailAccountSetting, json_dump(mail_account_json(now))));
    auto pw = mail_load_password(secrets.store(), now);
    auto st = mail_credentials_status(db, secrets.store());
    ASSERT_TRUE(st);
    if (c.want.empty()) {
      ASSERT_TRUE(pw) << text_of(pw.error());
      EXPECT_EQ(*pw, "pw1");
      EXPECT_TRUE(st->has_password);
    } else {
      ASSERT_FALSE(pw);
      EXPECT_EQ(text_of(pw.error()), c.want);
      // The store could be read here, so the mismatch is a known fact and password_unknown stays
      // false, unlike with a failing store.
      EXPECT_TRUE(st->configured && !st->has_password && !st->password_unknown);
      EXPECT_EQ(st->detail, "a password is saved, but not for these mail servers. Enter the password again");
    }
  }

  // Cleared, neither the password nor its servers stay behind.
  ASSERT_TRUE(mail_clear_credentials(db, secrets.store()));
  // The last case left an unreadable server record behind, so this also shows that clearing does
  // not need to parse it.
  EXPECT_TRUE(secrets.entries.empty());
}

TEST_F(MailStoreTest, LoadersOnMissingBrokenAndHandWrittenRows) {
  auto none = mail_load_account(db);
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()), "mail: not-configured: no mailbox is set up yet. Add your mail account in Settings");
  // Valid JSON of the wrong shape: it parses, but an array is not an account record.
  ASSERT_TRUE(db_set_setting(db, kMailAccountSetting, "[1,2]"));
  auto unreadable = mail_load_account(db);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(text_of(unreadable.error()),
            "mail: not-configured: the stored mail account could not be read. Re-enter it in Settings");
  ASSERT_TRUE(mail_clear_credentials(db, secrets.store()));  // an unreadable row is deleted, no credential touched
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mail_account_v1'"), 0);
  Json port0 = good();
  port0["imap_port"] = 0;
  // Stored without validation, as a hand-edited row would be. The load gives the same refusal as
  // validation does, so a stored row is held to the same rules as a new one.
  ASSERT_TRUE(db_set_setting(db, kMailAccountSetting, json_dump(port0)));
  auto zero = mail_load_account(db);
  ASSERT_FALSE(zero);
  EXPECT_EQ(text_of(zero.error()), "mail: refused: a port of 0 is not a port. Nothing was stored");

  MailAccount a;
  std::string err;
  ASSERT_TRUE(read_record(good(), a, err)) << err;
  auto nopw = mail_load_password(secrets.store(), a);
  ASSERT_FALSE(nopw);
  EXPECT_TRUE(text_of(nopw.error()).starts_with("mail: not-configured: no mailbox password is stored."));
}

TEST(MailAccountRules, ProviderHelpTableIsExact) {
  EXPECT_TRUE(mail_provider_help_page("gmail"));
  // Provider names are matched with their case: gmail is listed, Gmail is not.
  EXPECT_FALSE(mail_provider_help_page("Gmail"));
  auto r = mail_open_provider_help("Gmail");
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "mail: refused: there is no app-password page for that provider. Follow the steps on screen instead");
}
