// Mail: rows of the command table.
#include "kernel/command.h"
#include "kernel/helpers.h"
#include "mail/account.h"
#include "mail/listing.h"
#include "mail/mail_error.h"
#include "mail/probe.h"
#include "mail/send.h"
#include "store/db_state.h"

namespace korvane {

// Builds the rows, each tying a command name to a handler and to the sources of its parameters.
// The trailing State, Arg and Opt items stand in the order of the handler's parameters, so adding
// one means changing both places. Commands that talk to a mail server are async, which keeps a
// slow server from holding up the serial lane.
std::vector<CommandEntry> mail_commands() {
  using Text = std::string;
  State<DbState> db{"dbs"};
  State<MailNetOptions> net{"MailNetOptions"};
  return {
      sync_cmd(
          "mail_set_credentials",
          [](DbState& d, const MailAccount& a, const Text& pw) {
            return mail_set_credentials(d, os_secret_store(), a, pw);
          },
          db, Arg<MailAccount>{"account"}, Arg<Text>{"password"}),
      sync_cmd(
          "mail_clear_credentials", [](DbState& d) { return mail_clear_credentials(d, os_secret_store()); }, db),
      sync_cmd(
          "mail_credentials_status", [](DbState& d) { return mail_credentials_status(d, os_secret_store()); }, db),
      sync_cmd("mail_open_provider_help", mail_open_provider_help, Arg<Text>{"provider"}),
      async_cmd(
          "mail_probe",
          [](DbState& d, MailNetOptions& o) -> Result<MailProbeResult> {
            // The account has to be loaded first: its address selects the password, and its
            // servers decide whether that password may be used. Either failure ends the command
            // before a connection is tried.
            auto a = mail_load_account(d);
            if (!a) return fail(a.error());
            auto pw = mail_load_password(os_secret_store(), *a);
            if (!pw) return fail(pw.error());
            return mail_probe_blocking(*a, *pw, o);
          },
          db, net),
      async_cmd(
          "mail_list",
          [](DbState& d, MailNetOptions& o, std::optional<uint32_t> since, std::optional<uint32_t> limit,
             std::optional<uint32_t> before_uid) -> Result<std::vector<MailMeta>> {
            auto a = mail_load_account(d);
            if (!a) return fail(a.error());
            auto pw = mail_load_password(os_secret_store(), *a);
            if (!pw) return fail(pw.error());
            // An absent sinceDays or limit is left to the two helpers to settle. A missing
            // beforeUid becomes 0, the value imap_uid_search takes as no upper bound.
            return mail_imap_list(*a, *pw, mail_since_days(since), mail_list_limit(limit), o, now_unix_ms(),
                                  before_uid.value_or(0));
          },
          db, net, Opt<uint32_t>{"sinceDays"}, Opt<uint32_t>{"limit"}, Opt<uint32_t>{"beforeUid"}),
      async_cmd(
          "mail_read",
          [](DbState& d, MailNetOptions& o, const Text& address, std::optional<uint32_t> since,
             std::optional<uint32_t> limit) -> Result<std::vector<MailMessage>> {
            auto a = mail_load_account(d);
            if (!a) return fail(a.error());
            auto pw = mail_load_password(os_secret_store(), *a);
            if (!pw) return fail(pw.error());
            // The address is normalised the same way as the stored account's. The limit goes
            // through mail_read_limit, not the listing's helper, so the two commands can be
            // bounded separately.
            return mail_imap_read(*a, *pw, mail_trim_lower(address), mail_since_days(since), mail_read_limit(limit),
                                  o, now_unix_ms());
          },
          db, net, Arg<Text>{"address"}, Opt<uint32_t>{"sinceDays"}, Opt<uint32_t>{"limit"}),
      async_cmd(
          "mail_send",
          [](KillSwitchState& ks, DbState& d, ActionTokenStore& tokens, MailNetOptions& o, Text to, Text subject,
             Text body, Text in_reply_to, Text references, Text send_id, Text card_id, Text token,
             uint32_t window_id) {
            // The fields are filled by position and eight of them are strings, so a swapped pair
            // would still compile. Keep this order equal to that of MailSendArgs.
            MailSendArgs args{std::move(to),      std::move(subject), std::move(body),
                              std::move(in_reply_to), std::move(references), std::move(send_id),
                              std::move(card_id), std::move(token), window_id};
            // The account is not loaded here as in the rows above; mail_send receives the database
            // and the credential store instead. body and references are declared Long, 16 MiB
            // instead of 16 KiB, while sendId and cardId get the 8 KiB identifier limit through
            // their names.
            return mail_send(ks, d, tokens, os_secret_store(), o, args);
          },
          State<KillSwitchState>{"ks"}, db, State<ActionTokenStore>{"tokens"}, net, Arg<Text>{"to"},
          Arg<Text>{"subject"}, Arg<Text>{"body", TextKind::Long}, Arg<Text>{"inReplyTo"}, Arg<Text>{"references", TextKind::Long},
          Arg<Text>{"sendId"}, Arg<Text>{"cardId"}, Arg<Text>{"token"}, Arg<uint32_t>{"windowId"}),
  };
}

}  // namespace korvane
