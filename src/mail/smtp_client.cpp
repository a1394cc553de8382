/*
 * Drives one SMTP session through libetpan on top of MailTransport, which does the socket and TLS
 * work beneath the library's stream. smtp_open connects, secures and signs in, and hands back a
 * session ready for smtp_noop, smtp_transmit or smtp_quit. Library codes become application errors
 * in SmtpSession::failure, which looks at the transport's time-out state first. smtp_transmit
 * instead sorts failures by whether the message data had begun, since that decides if anything may
 * have left.
 */
#include "mail/smtp_client.h"

#include <libetpan/libetpan.h>

#include "mail/mail_error.h"

namespace korvane {

namespace {
// A cheap shape check before any connection: "mail..example" or a name with a dot at either end is
// refused here, while start_tls applies the stricter character rules.
bool valid_tls_name(const std::string& h) {
  if (mail_host_is_ip(h)) return true;
  return !h.empty() && h.front() != '.' && h.back() != '.' && h.find("..") == std::string::npos;
}
}  // namespace

Result<SmtpTransport> mail_smtp_transport(const MailAccount& a, const std::string& password, const MailNetOptions& net) {
  if (!valid_tls_name(a.smtp_host)) {
    return fail(mail_error(MailClass::Tls, "a secure connection to the outgoing-mail server could not be prepared"));
  }
  return SmtpTransport{a.smtp_host, static_cast<uint16_t>(a.smtp_port), a.smtp_security == "starttls", a.username,
                       password, net};
}

SmtpSession::~SmtpSession() {
  // Freed while t_ still exists: the library's stream reads and writes through the transport, and
  // members are destroyed only after this body.
  if (smtp_) mailsmtp_free(smtp_);
}

AppError SmtpSession::failure(int code) const {
  // A time-out reaches the library as an ordinary stream error, so it has to be recognised before
  // the code is looked at.
  if (t_->timed_out()) return mail_smtp_error_class(SmtpFailure::Timeout);
  if (code == MAILSMTP_ERROR_STREAM || code == MAILSMTP_ERROR_MEMORY || code == MAILSMTP_ERROR_AUTH_NOT_SUPPORTED ||
      !smtp_) {
    return mail_smtp_error_class(SmtpFailure::Other);
  }
  if (code == MAILSMTP_ERROR_SSL) return mail_smtp_error_class(SmtpFailure::Tls);
  // What remains is a negative reply, described by its code and text, such as "550 No such user".
  std::string desc = std::to_string(smtp_->response_code);
  if (smtp_->response) desc += std::string(" ") + smtp_->response;
  return mail_smtp_error_class(SmtpFailure::NegativeReply, desc);
}

Result<std::unique_ptr<SmtpSession>> smtp_open(const SmtpTransport& tr) {
  auto t = MailTransport::connect(tr.host, tr.port, tr.net);
  if (!t) {
    return fail(mail_smtp_error_class(t.error() == ConnectFailure::Timeout ? SmtpFailure::Timeout : SmtpFailure::Other));
  }
  // Moving *t into the session below moves only the pointer; the transport object stays where it
  // is, so this reference remains valid.
  MailTransport& transport = **t;
  auto tls_up = [&]() -> Status {
    if (auto s = transport.start_tls(tr.host, tr.net); !s) {
      if (s.error() == TlsFailure::Untrusted) return fail(mail_untrusted_certificate(transport.certificate_problem()));
      return fail(mail_smtp_error_class(s.error() == TlsFailure::HandshakeTimeout ? SmtpFailure::Timeout
                                                                                  : SmtpFailure::Tls));
    }
    return {};
  };
  // TLS from the first byte has to be up before the library reads the greeting.
  if (!tr.starttls) {
    if (auto s = tls_up(); !s) return fail(s.error());
  }
  mailsmtp* smtp = mailsmtp_new(0, nullptr);
  if (!smtp) return fail(mail_smtp_error_class(SmtpFailure::Other));
  // The session now owns both the transport and the client, so each early return below releases
  // them.
  auto session = std::make_unique<SmtpSession>(std::move(*t), smtp);
  mailstream* stream = transport.new_stream();
  if (!stream) return fail(mail_smtp_error_class(SmtpFailure::Other));
  int r = mailsmtp_connect(smtp, stream);
  if (r != MAILSMTP_NO_ERROR) return fail(session->failure(r));
  if ((r = mailesmtp_ehlo(smtp)) != MAILSMTP_NO_ERROR) return fail(session->failure(r));
  if (tr.starttls) {
    // Required, never opportunistic: no sign-in over a plain connection.
    if (!(smtp->esmtp & MAILSMTP_ESMTP_STARTTLS)) return fail(mail_smtp_error_class(SmtpFailure::Tls));
    if ((r = mailesmtp_starttls(smtp)) != MAILSMTP_NO_ERROR) {
      return fail(r == MAILSMTP_ERROR_STREAM ? session->failure(r) : mail_smtp_error_class(SmtpFailure::Tls));
    }
    if (auto s = tls_up(); !s) return fail(s.error());
    // What the server offered before TLS no longer counts, so EHLO is sent again and the sign-in
    // methods are read from the new answer.
    if ((r = mailesmtp_ehlo(smtp)) != MAILSMTP_NO_ERROR) return fail(session->failure(r));
  }
  // SASL carries the user name and password as UTF-8 in base64.
  const char* mech = (smtp->auth & MAILSMTP_AUTH_PLAIN) ? "PLAIN" : "LOGIN";
  r = mailesmtp_auth_sasl(smtp, mech, tr.host.c_str(), nullptr, nullptr, tr.username.c_str(), tr.username.c_str(),
                          tr.password.c_str(), nullptr);
  if (r != MAILSMTP_NO_ERROR) return fail(session->failure(r));
  return session;
}

// The client reports some negative or missing replies as success; the reply
// code of this one command decides.
bool smtp_noop(SmtpSession& s) {
  // Cleared so that a code left from an earlier command cannot pass for this answer; 250 / 100
  // gives 2 and counts as positive.
  s.smtp()->response_code = 0;
  int r = mailsmtp_noop(s.smtp());
  return r == MAILSMTP_NO_ERROR && s.smtp()->response_code / 100 == 2;
}

// The client's QUIT does not wait for the reply, so a server that drops the
// connection there would pass unseen: QUIT is sent and its reply read here.
Status smtp_quit(SmtpSession& s) {
  MailTransport& t = s.transport();
  static constexpr char kQuit[] = "QUIT\r\n";
  if (!t.write_all(kQuit, sizeof kQuit - 1)) return fail(s.failure(MAILSMTP_ERROR_STREAM));
  std::string reply;
  char c;
  // Reads byte by byte up to the line feed, with a cap on a reply that has none. "221 Bye"
  // succeeds by its leading 2; a close before the line feed is an error.
  while (reply.size() < 4096) {
    ssize_t n = t.read_some(&c, 1);
    if (n <= 0) return fail(s.failure(MAILSMTP_ERROR_STREAM));
    if (c == '\n') break;
    reply += c;
  }
  if (reply.size() >= 3 && reply[0] == '2') return {};
  return fail(mail_smtp_error_class(SmtpFailure::NegativeReply, reply));
}

SmtpOutcome smtp_transmit(SmtpSession& s, const std::string& from, const std::string& to, const std::string& message) {
  bool data_started = false;
  // Before the data starts a lost connection is Dropped, afterwards Broken. Any other error is
  // Refused, the server having answered.
  auto outcome = [&](int r) {
    if (r == MAILSMTP_ERROR_STREAM || s.transport().timed_out()) {
      return data_started ? SmtpOutcome::Broken : SmtpOutcome::Dropped;
    }
    return SmtpOutcome::Refused;
  };
  int r = mailsmtp_mail(s.smtp(), from.c_str());
  if (r != MAILSMTP_NO_ERROR) return outcome(r);
  if ((r = mailsmtp_rcpt(s.smtp(), to.c_str())) != MAILSMTP_NO_ERROR) return outcome(r);
  if ((r = mailsmtp_data(s.smtp())) != MAILSMTP_NO_ERROR) return outcome(r);
  // Set only once the server has agreed to take the data; failures of MAIL, RCPT and DATA before
  // this line cannot have delivered anything.
  data_started = true;
  // The client ends the data with CR LF "." CR LF itself; the message's own
  // last line end is that CR LF, so the server receives exactly these bytes.
  size_t n = message.size();
  // A message "Hi\r\n" is handed over as the two bytes "Hi"; passing all four would add an empty
  // line at the end.
  if (message.ends_with("\r\n")) n -= 2;
  if ((r = mailsmtp_data_message(s.smtp(), message.data(), n)) != MAILSMTP_NO_ERROR) return outcome(r);
  return SmtpOutcome::Accepted;
}

}  // namespace korvane
