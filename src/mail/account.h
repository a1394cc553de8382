// The one mailbox account: its record in the setting "mail_account_v1", the
// rules that validate and normalise it, its password in the credential store,
// and the loaders every network mail operation calls first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "kernel/app_error.h"
#include "platform/secret_store.h"
#include "store/db_state.h"

namespace korvane {

inline constexpr const char* kMailAccountSetting = "mail_account_v1";

struct MailAccount {
  std::string address;
  std::string username;
  std::string imap_host;
  uint32_t imap_port = 0;  // 0 to 65535
  std::string imap_security;
  std::string smtp_host;
  uint32_t smtp_port = 0;
  std::string smtp_security;
  std::string sent_mailbox;
};

// All nine members required, repeats refused, extra members ignored; also an
// array of the nine values in field order.
bool read_record(const Json& v, MailAccount& out, std::string& err);
// Compact, members in field order.
Json mail_account_json(const MailAccount& a);

struct MailAccountStatus {
  bool configured = false;
  MailAccount account;
  bool has_password = false;
  bool password_unknown = false;
  std::string detail;
};
void to_json(Json& j, const MailAccountStatus& s);

// 1 to 254 bytes, at least one "@", only ASCII letters, digits and % + - . = @ _.
bool mail_is_plain_address(std::string_view s);
// A plain address naming one mailbox: exactly one "@" with text on both sides and
// no "%". Several "@" or a "%" route the mail on through the host after the last "@".
bool mail_is_single_mailbox(std::string_view s);
// Refuses a header value holding CR, LF or NUL (class refused).
Status mail_check_header_value(std::string_view label, std::string_view value);
// The credential-store account name of a mailbox address.
std::string mail_password_account(std::string_view address);
// The account beside it that names the servers the password was entered for.
std::string mail_servers_account(std::string_view address);
// The servers a password goes to: both host:port pairs of the account.
std::string mail_servers_site(const MailAccount& a);

Result<MailAccount> mail_validate_account(const MailAccount& a);
Result<MailAccount> mail_load_account(DbState& db);
// The password of the account, only when it was entered for the account's
// servers: a row naming other servers (edited, or brought back by a restore)
// is refused with nothing sent.
Result<std::string> mail_load_password(const SecretStore& keys, const MailAccount& account);

// The four settings-page commands; the store and credential store are passed in.
Status mail_set_credentials(DbState& db, const SecretStore& keys, const MailAccount& account,
                            const std::string& password);
Status mail_clear_credentials(DbState& db, const SecretStore& keys);
Result<MailAccountStatus> mail_credentials_status(DbState& db, const SecretStore& keys);
// The provider's app-password page address, or nothing for an unknown provider.
std::optional<std::string> mail_provider_help_page(std::string_view provider);
Status mail_open_provider_help(const std::string& provider);

}  // namespace korvane
