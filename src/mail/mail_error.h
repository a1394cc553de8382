// The mail error: one of nine classes and a sentence for the operator; the
// class picks the error kind the interface reads (mail, mail-auth,
// mail-unreachable, mail-throttled). Also the text helpers every mail module
// shares.
#pragma once
#include <string>
#include <string_view>

#include "kernel/app_error.h"

namespace korvane {

enum class MailClass { NotConfigured, BadHost, BadCredentials, Tls, Timeout, Throttled, Protocol, Decode, Refused };

std::string_view mail_class_name(MailClass c);
// "class: message" under the class's kind.
AppError mail_error(MailClass c, std::string_view message);

// Every CR LF pair becomes one LF; a lone CR or LF stays.
std::string mail_crlf_to_lf(std::string_view s);
// Unicode white space trimmed at both ends, then full Unicode lower-casing.
std::string mail_trim_lower(std::string_view s);
std::string mail_lower(std::string_view s);
std::string mail_trim(std::string_view s);

// The handshake refused the server's certificate, for both servers alike;
// problem names the host and what the check found.
AppError mail_untrusted_certificate(std::string_view problem);

// How a failed IMAP exchange ended, as the client saw it.
enum class ImapFailure { IoTimeout, Io, Closed, Parse, Unexpressible, BadOrNo, Other };
// The classified error; `answer` is the server's answer for BadOrNo, as it
// wrote it after the tag: the status, a response code in brackets, the text.
AppError mail_imap_error_class(ImapFailure f, std::string_view answer = {});

// How a failed SMTP exchange ended.
enum class SmtpFailure { Timeout, NegativeReply, Tls, Other };
// `description` holds the reply code and the server's text for NegativeReply.
AppError mail_smtp_error_class(SmtpFailure f, std::string_view description = {});

}  // namespace korvane
