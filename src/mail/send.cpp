/*
 * Fires one held mail: a gate checks the request against the pause switch, the approval token, the
 * stored row and the send policy before the network is touched. mail_send runs the whole path:
 * mail_fire_pending_send turns the arguments into a PreparedMailSend or an error,
 * mail_smtp_send_and_file transmits it and files a copy, and the outcome becomes an action-log row
 * and a MailSendResult. A message the server refuses comes back as a plain result, not an error. A
 * failed log write is the one error returned after the message was submitted.
 */
#include "mail/send.h"

#include "cards/action_canon.h"
#include "cards/contact_key.h"
#include "common/utf8.h"
#include "kernel/helpers.h"
#include "mail/imap_client.h"
#include "mail/mail_error.h"
#include "mail/message_build.h"
#include "mail/smtp_client.h"
#include "store/action_log.h"
#include "store/settings.h"

namespace korvane {

namespace {

AppError refused(std::string_view m) { return mail_error(MailClass::Refused, m); }
// Shared by both looks at the switch: at the start of the gate and again just before the real
// transaction.
const char* kPaused = "paused (panic-stop). Send refused; nothing was sent";

}  // namespace

// The JSON library finds this by argument-dependent lookup, so it has to stay in the namespace of
// MailSendResult.
void to_json(Json& j, const MailSendResult& r) {
  j = Json{{"sent", r.sent}, {"verified", r.verified}, {"detail", r.detail}};
}

// `sent` is true for Indeterminate as well, because the message may have left; `verified` is true
// only when the copy was filed. Refused breaks out to the final return, which also covers a value
// outside the enum.
MailSendResult mail_send_result(MailSendOutcome o) {
  switch (o) {
    case MailSendOutcome::Filed:
      return {true, true, "sent: the mail server accepted the message and a copy was filed in Sent"};
    case MailSendOutcome::NotFiled:
      return {true, false, "sent: the mail server accepted the message, but a copy could not be filed in your Sent folder"};
    case MailSendOutcome::Indeterminate:
      return {true, false,
              "the connection failed part-way through sending. The message may or may not have left, and no copy "
              "was filed in your Sent folder; ask the recipient whether it arrived before resending"};
    case MailSendOutcome::Refused: break;
  }
  return {false, false, "not sent: the mail server refused the message"};
}

AppError mail_no_row_refusal() {
  return refused(
      "send refused: no durable pending-send row for this fire. The fuse row is the arming authority (fail closed)");
}

// Ties the stored row to the action being fired. An unreadable payload and a mismatch are refused
// with different texts.
Status mail_send_payload_check(const std::string& payload_json, const std::string& address,
                               const std::string& recipient, const std::string& subject, const std::string& body) {
  auto v = pending_send_unwrap_payload(payload_json);
  if (!v) {
    return fail(refused(
        "send refused: the durable pending-send row's payload is unreadable at fire time. Fail closed; nothing was "
        "sent"));
  }
  // The comparison is exact, byte for byte. A member that is absent or not a string counts as a
  // mismatch: a payload with "to": 5 is refused.
  auto same = [&](const char* member, const std::string& want) {
    auto it = v->find(member);
    return it != v->end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!v->is_object() || !same("account", address) || !same("to", recipient) || !same("subject", subject) ||
      !same("text", body)) {
    return fail(refused(
        "send refused: the durable pending-send row does not describe THIS action (row/action mismatch). A foreign or "
        "stale row cannot arm this fire; nothing was sent"));
  }
  return {};
}

// The checks run in order and the first failure ends the fire. Those that need only the arguments
// come first, then the account, token, row and policy.
Result<PreparedMailSend> mail_fire_pending_send(const KillSwitchState& ks, DbState& db, ActionTokenStore& tokens,
                                                const SecretStore& keys, const MailSendArgs& args, int64_t now_ms) {
  if (kill_switch_is_paused(ks)) return fail(refused(kPaused));
  // This normalised form, not args.to, goes into the canon, the row comparison, the policy check
  // and the envelope, so the row has to hold the recipient in the same form.
  std::string recipient = mail_trim_lower(args.to);
  if (!mail_is_single_mailbox(recipient)) {
    return fail(refused("send refused: the recipient is not a plain mailbox address. Nothing was sent"));
  }
  if (trim_unicode_space(args.body).empty()) return fail(refused("send refused: empty message (nothing to transmit)"));
  if (trim_unicode_space(args.send_id).empty()) {
    return fail(refused("send refused: no durable pending-send row id. The fuse row is the arming authority"));
  }
  for (auto [label, value] : {std::pair<const char*, const std::string*>{"subject", &args.subject},
                              {"recipient", &args.to},
                              {"In-Reply-To reference", &args.in_reply_to},
                              {"References list", &args.references}}) {
    if (auto s = mail_check_header_value(label, *value); !s) return fail(s.error());
  }
  auto account = mail_load_account(db);
  if (!account) return fail(account.error());
  // The canon is rebuilt from the values about to be sent, so the token is redeemed against this
  // sender, recipient, subject and body, not against what the caller says was approved.
  auto canon = mail_send_canon(account->address, recipient, args.subject, args.body);
  if (!canon) return fail(canon.error());
  auto watcher = action_token_redeem(tokens, args.token, args.window_id, args.card_id, kLaneMailSend, *canon);
  if (!watcher) return fail(watcher.error());
  auto row = db_get_pending_send(db, args.send_id);
  if (!row) return fail(row.error());
  // Two layers: the Result reports a database failure, and the value inside it is empty when no
  // row has this id.
  if (!*row) return fail(mail_no_row_refusal());
  if ((*row)->kind != kLaneMailSend) {
    return fail(refused("send refused: the durable row is not a mail-send lane row. A foreign row cannot arm this fire"));
  }
  if (auto s = mail_send_payload_check((*row)->payload_json, account->address, recipient, args.subject, args.body);
      !s) {
    return fail(s.error());
  }
  // With arm_at 10000, a call at 9999 is refused unless flushed_at is set; a call at 10000 passes.
  if (now_ms < (*row)->arm_at && !(*row)->flushed_at) {
    return fail(refused(
        "send refused: the hold window has not elapsed and the row is not operator-flushed. The core enforces the "
        "row's arm-not-before time itself. Nothing was sent"));
  }
  auto policy = db_read_setting(db, "send_policy");
  if (!policy) return fail(policy.error());
  // A value returned here is the reason for refusing; an empty one lets the send go on.
  if (auto r = send_policy_check(*policy, recipient)) return fail(refused(*r));
  // Converted only after the canon and the row comparison, which both use the body as given.
  // Converting sooner would make a row whose text is "a\r\nb" differ from the "a\nb" compared with
  // it.
  std::string text = mail_crlf_to_lf(args.body);
  // Read last, so a send refused by any check above does not load the password.
  auto password = mail_load_password(keys, *account);
  if (!password) return fail(password.error());
  return PreparedMailSend{*account,
                          *password,
                          recipient,
                          args.subject,
                          std::move(text),
                          std::string(trim_unicode_space(args.in_reply_to)),
                          std::string(trim_unicode_space(args.references)),
                          *watcher,
                          **row};
}

Result<MailSendOutcome> mail_smtp_send_and_file(const PreparedMailSend& p, const KillSwitchState& ks,
                                                const MailNetOptions& opt, const std::function<void()>& before_send) {
  if (!mail_parses_as_mailbox(p.account.address)) return fail(refused("your own mail address could not be used as a sender"));
  if (!mail_parses_as_mailbox(p.recipient)) {
    return fail(refused("the recipient address could not be used. Nothing was sent"));
  }
  // Built once: the same bytes go to the server and into the Sent folder.
  auto message = mail_build_message({p.account.address, p.recipient, p.subject, p.text, p.in_reply_to, p.references});
  if (!message) return fail(refused("the message could not be assembled. Nothing was sent"));
  auto tr = mail_smtp_transport(p.account, p.password, opt);
  if (!tr) return fail(tr.error());
  {
    // Proves that connecting, securing and signing in work while a failure can still be reported
    // as nothing sent.
    auto test = smtp_open(*tr);
    if (!test) return fail(test.error());
    smtp_noop(**test);
    if (auto q = smtp_quit(**test); !q) return fail(q.error());
  }
  if (before_send) before_send();
  // The test session takes time on the network, so a pause pressed since the gate is caught here.
  if (kill_switch_is_paused(ks)) return fail(refused(kPaused));
  // A session that cannot be opened, or a connection lost before the message
  // was handed over, sent nothing: that is an error, not a send of unknown fate.
  auto session = smtp_open(*tr);
  if (!session) return fail(session.error());
  SmtpOutcome sent = smtp_transmit(**session, p.account.address, p.recipient, *message);
  if (sent == SmtpOutcome::Dropped) {
    return fail(mail_smtp_error_class((*session)->transport().timed_out() ? SmtpFailure::Timeout : SmtpFailure::Other));
  }
  // The message is already accepted, so a failed QUIT cannot change the outcome and its status is
  // dropped.
  if (sent == SmtpOutcome::Accepted) (void)smtp_quit(**session);
  if (sent == SmtpOutcome::Refused) return MailSendOutcome::Refused;
  // A copy in Sent says the message went: a transfer that broke off may not
  // have delivered it, so only a message the server accepted is filed.
  if (sent == SmtpOutcome::Broken) return MailSendOutcome::Indeterminate;
  // From here a failure to connect or append only lowers the outcome to NotFiled; returning an
  // error would suggest that the message had not left.
  bool filed = false;
  if (auto conn = mail_connect(p.account, p.password, opt)) {
    filed = imap_append(**conn, p.account.sent_mailbox, *message).has_value();
    imap_logout(**conn);
  }
  return filed ? MailSendOutcome::Filed : MailSendOutcome::NotFiled;
}

Result<MailSendResult> mail_send(const KillSwitchState& ks, DbState& db, ActionTokenStore& tokens,
                                 const SecretStore& keys, const MailNetOptions& opt, const MailSendArgs& args) {
  auto prepared = mail_fire_pending_send(ks, db, tokens, keys, args, now_unix_ms());
  if (!prepared) return fail(prepared.error());
  auto outcome = mail_smtp_send_and_file(*prepared, ks, opt);
  if (!outcome) return fail(outcome.error());
  // The server took nothing, so no action-log row is written.
  if (*outcome == MailSendOutcome::Refused) return mail_send_result(*outcome);
  const char* suffix = *outcome == MailSendOutcome::Filed      ? "verified"
                       : *outcome == MailSendOutcome::NotFiled ? "partial verify: no filed copy"
                                                               : "partial verify: indeterminate";
  ActionLogEntry e;
  e.watcher_id = prepared->watcher_id;
  e.classification = std::string(*outcome == MailSendOutcome::Filed ? "act_sent_" : "act_sent_partial_") +
                     std::string(kLaneMailSend);
  // Counts the text after line-end conversion, so a CR LF pair in the body adds one, not two.
  e.action_text = "mail submitted (" + std::to_string(utf16_length(prepared->text)) + " chars, " + suffix + ")";
  e.card_id = args.card_id;
  e.ts = now_unix_ms();
  // The message has already gone when this fails, so a caller must not take this error as leave to
  // send again.
  if (auto s = db_append_action_log(db, e); !s) {
    return fail(refused(
        "the message was submitted but the provenance write FAILED. It left without its audit row; review the ledger "
        "by hand (" +
        app_error_text(s.error()) + ")"));
  }
  return mail_send_result(*outcome);
}

}  // namespace korvane
