// The outgoing side over libetpan's SMTP client: a session that has greeted,
// said EHLO, secured itself (TLS from the first byte, or a required
// STARTTLS) and signed in; NOOP, QUIT, and one message transaction whose
// outcome tells a refused message from a broken connection.
#pragma once
#include <memory>
#include <string>

#include "kernel/app_error.h"
#include "mail/account.h"
#include "mail/transport.h"

struct mailsmtp;

namespace korvane {

// The prepared client: where and how to connect and sign in.
struct SmtpTransport {
  std::string host;
  uint16_t port = 0;
  bool starttls = false;
  std::string username;
  std::string password;
  MailNetOptions net;
};

Result<SmtpTransport> mail_smtp_transport(const MailAccount& a, const std::string& password, const MailNetOptions& net);

class SmtpSession {
 public:
  SmtpSession(std::unique_ptr<MailTransport> t, mailsmtp* s) : t_(std::move(t)), smtp_(s) {}
  ~SmtpSession();
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;
  mailsmtp* smtp() { return smtp_; }
  MailTransport& transport() { return *t_; }
  AppError failure(int code) const;

 private:
  std::unique_ptr<MailTransport> t_;
  mailsmtp* smtp_;
};

Result<std::unique_ptr<SmtpSession>> smtp_open(const SmtpTransport& tr);
// True when NOOP was answered positively.
bool smtp_noop(SmtpSession& s);
Status smtp_quit(SmtpSession& s);

// Dropped: the connection failed before any of the message was handed over,
// so nothing left. Broken: it failed while or after the message was sent.
enum class SmtpOutcome { Accepted, Refused, Dropped, Broken };
SmtpOutcome smtp_transmit(SmtpSession& s, const std::string& from, const std::string& to, const std::string& message);

}  // namespace korvane
