/*
 * Checks, normalises and stores the single mail account. The record is kept as JSON in a database
 * setting and its password in the credential store, where a second entry ties the password to the
 * host and port pairs it was entered for. mail_validate_account runs before saving and again after
 * loading, so a row changed in between meets the same rules. A mail operation loads the account
 * first and then passes it to mail_load_password, which hands the password over only when the tied
 * servers match. Saving writes the credentials before the row, and clearing removes the password
 * before the row.
 */
#include "mail/account.h"

#include "kernel/record_reader.h"
#include "mail/mail_error.h"
#include "platform/open_path.h"
#include "store/secret_binding.h"
#include "store/settings.h"

namespace korvane {

namespace {

constexpr const char* kNothingStored = ". Nothing was stored";

AppError refused(std::string_view m) { return mail_error(MailClass::Refused, m); }

// Zero passes here because it fits the type; mail_validate_account refuses it later with its own
// message. 65535 is accepted and 65536 is not.
bool port_fits(uint32_t p, const char* field, std::string& err) {
  if (p <= 65535) return true;
  err = "invalid value: integer `" + std::to_string(p) + "`, expected u16 for field `" + field +
        "` of struct MailAccount";
  return false;
}

// Trims and lower-cases the host in place before testing it, so the stored form does not depend on
// how it was typed. A port in the field fails on its colon: "imap.example.org:993" is refused,
// while a dotted IPv4 address passes.
Status check_host(std::string& host, std::string_view label) {
  host = mail_trim_lower(host);
  bool ok = !host.empty() && host.size() <= 253;
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) ok = false;
  }
  if (!ok) return fail(refused("the " + std::string(label) + " server name is not a plain host name" + kNothingStored));
  return {};
}

// Folds the three spellings of direct TLS into one, so " SSL " is stored as "tls" and later code
// has only "tls" and "starttls" to tell apart. Everything else, an empty field included, is
// refused.
Status check_security(std::string& sec, std::string_view label) {
  sec = mail_trim_lower(sec);
  if (sec == "implicit" || sec == "tls" || sec == "ssl") {
    sec = "tls";
    return {};
  }
  if (sec == "starttls") return {};
  return fail(refused("the " + std::string(label) +
                      " connection must be TLS or STARTTLS. This appliance will not send your password over a plain "
                      "connection; nothing was stored"));
}

MailAccountStatus empty_status(std::string detail) {
  MailAccountStatus s;
  s.detail = std::move(detail);
  return s;
}

}  // namespace

bool read_record(const Json& v, MailAccount& out, std::string& err) {
  RecordStyle style = kNamedRefusals;
  // Has to match the number of reads below, since the array form takes its values in that order.
  style.positional = 9;
  RecordReader r(v, "struct MailAccount", err, style);
  r.text("address", out.address)
      .text("username", out.username)
      .text("imap_host", out.imap_host)
      .u32("imap_port", out.imap_port)
      .text("imap_security", out.imap_security)
      .text("smtp_host", out.smtp_host)
      .u32("smtp_port", out.smtp_port)
      .text("smtp_security", out.smtp_security)
      .text("sent_mailbox", out.sent_mailbox);
  if (!r.ok()) return false;
  // The reader takes a 32-bit number, so 70000 gets this far and is turned away here. The first
  // bad port stops the chain, which leaves err naming that one.
  return port_fits(out.imap_port, "imap_port", err) && port_fits(out.smtp_port, "smtp_port", err);
}

// This is also the stored form, so the names must stay the ones read_record asks for: a renamed or
// dropped member would make saved accounts unreadable.
Json mail_account_json(const MailAccount& a) {
  return Json{{"address", a.address},         {"username", a.username},   {"imap_host", a.imap_host},
              {"imap_port", a.imap_port},     {"imap_security", a.imap_security},
              {"smtp_host", a.smtp_host},     {"smtp_port", a.smtp_port}, {"smtp_security", a.smtp_security},
              {"sent_mailbox", a.sent_mailbox}};
}

// Puts the account's fields at the top level beside the flags instead of nesting them.
// MailAccountStatus has no member for the password itself, so it cannot appear in this JSON.
void to_json(Json& j, const MailAccountStatus& s) {
  const MailAccount& a = s.account;
  j = Json{{"configured", s.configured},        {"address", a.address},     {"username", a.username},
           {"imap_host", a.imap_host},          {"imap_port", a.imap_port}, {"imap_security", a.imap_security},
           {"smtp_host", a.smtp_host},          {"smtp_port", a.smtp_port}, {"smtp_security", a.smtp_security},
           {"sent_mailbox", a.sent_mailbox}};
  j["has_password"] = s.has_password;
  j["password_unknown"] = s.password_unknown;
  j["detail"] = s.detail;
}

bool mail_is_plain_address(std::string_view s) {
  if (s.empty() || s.size() > 254 || s.find('@') == std::string_view::npos) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '+' ||
              c == '-' || c == '.' || c == '=' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool mail_is_single_mailbox(std::string_view s) {
  if (!mail_is_plain_address(s) || s.find('%') != std::string_view::npos) return false;
  size_t at = s.find('@');
  // For "@b" the position is 0 and for "a@" nothing follows, so both fail; "a@b@c" fails on the
  // second search.
  return at > 0 && at + 1 < s.size() && s.find('@', at + 1) == std::string_view::npos;
}

Status mail_check_header_value(std::string_view label, std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; read as a plain C string, the set would end
  // before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(refused("send refused: the " + std::string(label) +
                        " carries a line break or a NUL. A header field cannot span lines; nothing was sent"));
  }
  return {};
}

std::string mail_password_account(std::string_view address) { return "mail:" + mail_trim_lower(address); }
std::string mail_servers_account(std::string_view address) { return "mail-site:" + mail_trim_lower(address); }

// Serves both as the value compared and as the words of the mismatch message, for example
// "imap.example.org:993 and smtp.example.org:465". Changing a host or port makes the saved
// password stop fitting, and changing this format would do the same to the passwords already
// stored.
std::string mail_servers_site(const MailAccount& a) {
  return mail_trim_lower(a.imap_host) + ":" + std::to_string(a.imap_port) + " and " + mail_trim_lower(a.smtp_host) +
         ":" + std::to_string(a.smtp_port);
}

namespace {
// Whether the stored password was entered for this account's servers.
bool password_fits(const SecretStore& keys, const MailAccount& a, const std::string& password) {
  // The read takes the password as well as the entry's name, so the caller must have fetched the
  // password first. A missing servers entry counts as not fitting.
  auto site = secret_site_read(keys, mail_servers_account(a.address), password);
  return site && *site == mail_servers_site(a);
}
}  // namespace

// Works on a copy and returns the normalised account; the first broken rule ends it. Running it on
// its own result changes nothing, which lets loading repeat what saving did.
Result<MailAccount> mail_validate_account(const MailAccount& in) {
  MailAccount a = in;
  a.address = mail_trim_lower(a.address);
  if (!mail_is_plain_address(a.address)) {
    return fail(refused(std::string("that does not look like a mailbox address") + kNothingStored));
  }
  if (a.imap_port == 0 || a.smtp_port == 0) return fail(refused(std::string("a port of 0 is not a port") + kNothingStored));
  a.sent_mailbox = mail_trim(a.sent_mailbox);
  // Comes after the trim, so a name made of blanks also becomes "Sent".
  if (a.sent_mailbox.empty()) a.sent_mailbox = "Sent";
  // The length of 5 is needed because the set begins with a NUL; without it the set would be empty
  // and the test would find nothing.
  if (a.sent_mailbox.find_first_of(std::string_view("\0\n\r\"\\", 5)) != std::string::npos) {
    return fail(refused(std::string("that Sent-folder name carries characters an IMAP command cannot quote") +
                        kNothingStored));
  }
  a.username = mail_trim(a.username);
  // Needs the address already normalised, because it is copied just as it stands here.
  if (a.username.empty()) a.username = a.address;
  if (auto s = mail_check_header_value("username", a.username); !s) return fail(s.error());
  if (auto s = check_host(a.imap_host, "incoming mail"); !s) return fail(s.error());
  if (auto s = check_security(a.imap_security, "incoming mail"); !s) return fail(s.error());
  if (auto s = check_host(a.smtp_host, "outgoing mail"); !s) return fail(s.error());
  if (auto s = check_security(a.smtp_security, "outgoing mail"); !s) return fail(s.error());
  return a;
}

namespace {
// The stored record as read, without validation; nothing when it does not read.
std::optional<MailAccount> parse_stored(const std::string& text) {
  // Bad JSON and a bad record give the same empty result, and the reader's own message is dropped;
  // callers word the problem themselves or, when clearing, go on without it.
  auto j = json_parse(text);
  if (!j) return std::nullopt;
  MailAccount a;
  std::string err;
  if (!read_record(*j, a, err)) return std::nullopt;
  return a;
}
}  // namespace

Result<MailAccount> mail_load_account(DbState& db) {
  // There are two layers to unwrap: the outer result fails when the database cannot be read, and
  // the inner value is empty when there is no such row.
  auto row = db_read_setting(db, kMailAccountSetting);
  if (!row) return fail(row.error());
  if (!*row) {
    return fail(mail_error(MailClass::NotConfigured, "no mailbox is set up yet. Add your mail account in Settings"));
  }
  auto a = parse_stored(**row);
  if (!a) {
    return fail(
        mail_error(MailClass::NotConfigured, "the stored mail account could not be read. Re-enter it in Settings"));
  }
  return mail_validate_account(*a);
}

Result<std::string> mail_load_password(const SecretStore& keys, const MailAccount& account) {
  // An outer failure means the credential store did not answer, an empty inner value that it holds
  // no password. They stay apart because only the second is cured by entering one.
  auto got = keys.get(mail_password_account(account.address));
  if (!got) {
    return fail(mail_error(MailClass::NotConfigured,
                           "the mailbox password could not be read from the OS credential store. Mail is unavailable "
                           "until it answers"));
  }
  if (!*got || (*got)->empty()) {
    return fail(mail_error(MailClass::NotConfigured,
                           "no mailbox password is stored. Enter it in Settings (it is kept in this computer's own "
                           "credential store, so it never rides a backup)"));
  }
  const std::string& password = **got;
  auto site = secret_site_read(keys, mail_servers_account(account.address), password);
  // With no servers entry there is nothing to compare the account with, so the password is
  // withheld rather than assumed to fit.
  if (!site) {
    return fail(mail_error(MailClass::NotConfigured,
                           "the mailbox password was saved without the servers it belongs to, so it is not sent "
                           "anywhere. Nothing was sent; enter the password again in Settings"));
  }
  if (*site != mail_servers_site(account)) {
    return fail(mail_error(MailClass::NotConfigured, "the mailbox password was entered for " + *site + ", not for " +
                                                         mail_servers_site(account) +
                                                         ". Nothing was sent; enter the password again in Settings"));
  }
  return password;
}

// The row is written only once the credentials are in place, so a refusal by the credential store
// leaves the old row as it was. An empty password means keep the saved one, not remove it.
Status mail_set_credentials(DbState& db, const SecretStore& keys, const MailAccount& account,
                            const std::string& password) {
  auto a = mail_validate_account(account);
  if (!a) return fail(a.error());
  if (password.empty()) {
    // Editing the other details keeps the password already stored for this
    // address; only an address without one needs it entered, and servers
    // other than the ones it was entered for need it entered again.
    auto kept = keys.get(mail_password_account(a->address));
    if (!kept || !*kept || (*kept)->empty()) {
      return fail(refused("no password entered. Nothing was stored (clearing rides mail_clear_credentials)"));
    }
    // If the password was saved for imap.a.example and the host is then edited to imap.b.example
    // with the password left blank, the save ends here.
    if (!password_fits(keys, *a, **kept)) {
      return fail(refused(
          "the saved password was not entered for these mail servers. Enter the password again; nothing was stored"));
    }
  } else {
    if (!keys.set(mail_password_account(a->address), password)) {
      return fail(refused(
          "the mailbox password was NOT stored. The OS credential store refused; whatever was stored before still "
          "stands"));
    }
    if (!secret_site_write(keys, mail_servers_account(a->address), password, mail_servers_site(*a))) {
      return fail(refused(
          "the mailbox password was stored, but the OS credential store refused to keep the servers it belongs to, "
          "so it will not be sent anywhere. Save it again"));
    }
  }
  return db_set_setting(db, kMailAccountSetting, json_dump(mail_account_json(*a)));
}

// The row names the address the password is filed under, so it must go last: once it is deleted,
// nothing leads back to the password. When the password cannot be removed the row stays, and a
// second try finds it again.
Status mail_clear_credentials(DbState& db, const SecretStore& keys) {
  auto row = db_read_setting(db, kMailAccountSetting);
  if (!row) return fail(row.error());
  if (*row) {
    // The record is used unvalidated, so an account that no longer passes the rules can still be
    // cleared.
    if (auto a = parse_stored(**row)) {
      if (!keys.del(mail_password_account(a->address))) {
        return fail(refused(
            "the mailbox password could not be removed from the OS credential store. It is still stored; clear "
            "again"));
      }
      // Only tidying: a servers record without its password vouches for nothing.
      (void)keys.del(mail_servers_account(a->address));
    }
  }
  return db_delete_setting(db, kMailAccountSetting);
}

// Only a failed database read is an error here. A missing, unreadable or invalid account comes
// back as an ordinary status with configured false and a reason in detail.
Result<MailAccountStatus> mail_credentials_status(DbState& db, const SecretStore& keys) {
  auto row = db_read_setting(db, kMailAccountSetting);
  if (!row) return fail(row.error());
  if (!*row) return empty_status("no mailbox is set up yet");
  auto stored = parse_stored(**row);
  if (!stored) return empty_status("the stored mail account could not be read. Re-enter it");
  auto a = mail_validate_account(*stored);
  if (!a) return empty_status("the stored mail account is not usable. Re-enter it");
  MailAccountStatus s;
  s.configured = true;
  s.account = *a;
  auto got = keys.get(mail_password_account(a->address));
  if (!got) {
    s.password_unknown = true;
    s.detail = "the OS credential store did not answer, so whether a password is saved is unknown";
  } else if (*got && !(*got)->empty() && !password_fits(keys, *a, **got)) {
    // has_password stays false because mail_load_password would refuse this password. This case
    // has to come before the next one, whose condition it also meets.
    s.detail = "a password is saved, but not for these mail servers. Enter the password again";
  } else if (*got && !(*got)->empty()) {
    s.has_password = true;
    s.detail =
        "your mailbox is set up; the password is kept in this computer's own credential store, so it never rides a backup";
  } else {
    s.detail = "the mailbox details are saved, but no password is stored yet";
  }
  return s;
}

// Names are matched exactly and in lower case, so "Gmail" yields nothing.
std::optional<std::string> mail_provider_help_page(std::string_view provider) {
  if (provider == "gmail") return "https://myaccount.google.com/apppasswords";
  if (provider == "yahoo") return "https://login.yahoo.com/account/security/app-passwords";
  if (provider == "zoho") return "https://accounts.zoho.com/home#security";
  if (provider == "icloud") return "https://appleid.apple.com/account/manage";
  return std::nullopt;
}

// The caller's text only picks one of the fixed addresses above; it is not itself handed to
// open_path.
Status mail_open_provider_help(const std::string& provider) {
  auto page = mail_provider_help_page(provider);
  if (!page) {
    return fail(refused("there is no app-password page for that provider. Follow the steps on screen instead"));
  }
  if (!open_path(*page)) {
    return fail(refused("that page could not be opened here. Open your browser and type the address shown on screen"));
  }
  return {};
}

}  // namespace korvane
