// Sending one approved plain-text message: the fire-time gate (panic stop,
// recipient, header values, account, approval token, held-send row, hold
// window, send policy, password), the SMTP transaction with a test session
// first, the copy filed in Sent, and the action-log row.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "cards/action_token.h"
#include "cards/held_sends.h"
#include "cards/kill_switch.h"
#include "common/json.h"
#include "kernel/app_error.h"
#include "mail/account.h"
#include "mail/transport.h"
#include "store/db_state.h"

namespace korvane {

struct MailSendArgs {
  std::string to, subject, body, in_reply_to, references, send_id, card_id, token;
  uint32_t window_id = 0;
};

struct PreparedMailSend {
  MailAccount account;
  std::string password;
  std::string recipient;
  std::string subject;
  std::string text;  // the body with CR LF pairs made LF
  std::string in_reply_to;
  std::string references;
  std::string watcher_id;
  PendingSendRow row;
};

enum class MailSendOutcome { Filed, NotFiled, Indeterminate, Refused };

struct MailSendResult {
  bool sent = false;
  bool verified = false;
  std::string detail;
};
void to_json(Json& j, const MailSendResult& r);
MailSendResult mail_send_result(MailSendOutcome o);

Status mail_send_payload_check(const std::string& payload_json, const std::string& address,
                               const std::string& recipient, const std::string& subject, const std::string& body);
AppError mail_no_row_refusal();

Result<PreparedMailSend> mail_fire_pending_send(const KillSwitchState& ks, DbState& db, ActionTokenStore& tokens,
                                                const SecretStore& keys, const MailSendArgs& args, int64_t now_ms);
// `before_send` runs between the test session and the transaction (tests use
// it to press the panic stop at that moment).
Result<MailSendOutcome> mail_smtp_send_and_file(const PreparedMailSend& p, const KillSwitchState& ks,
                                                const MailNetOptions& opt,
                                                const std::function<void()>& before_send = {});
Result<MailSendResult> mail_send(const KillSwitchState& ks, DbState& db, ActionTokenStore& tokens,
                                 const SecretStore& keys, const MailNetOptions& opt, const MailSendArgs& args);

}  // namespace korvane
