/*
 * Maps mail failures to a class, an error kind and a sentence for the operator, and holds the text
 * helpers used along the way. The IMAP and SMTP classifiers take how the exchange failed plus the
 * server's words, and pass their verdict to mail_error, which builds the final error. Server text
 * is lower-cased and searched for telltale words, so the order of those tests decides when several
 * match. For IMAP, a recognised response code settles the matter before the wording is looked at.
 * The server's own text isn't copied into the resulting message.
 */
#include "mail/mail_error.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "common/utf8.h"

namespace korvane {

std::string_view mail_class_name(MailClass c) {
  switch (c) {
    case MailClass::NotConfigured: return "not-configured";
    case MailClass::BadHost: return "bad-host";
    case MailClass::BadCredentials: return "bad-credentials";
    case MailClass::Tls: return "tls";
    case MailClass::Timeout: return "timeout";
    case MailClass::Throttled: return "throttled";
    case MailClass::Protocol: return "protocol";
    case MailClass::Decode: return "decode";
    case MailClass::Refused: return "refused";
  }
  // Reached just for a value outside the enumerators; having no default label lets compilers warn
  // when a new class is missing above.
  return "protocol";
}

AppError mail_error(MailClass c, std::string_view message) {
  // Classes not listed in the switch, such as Protocol or Refused, keep the general Mail kind. A
  // Timeout becomes MailUnreachable with text like "timeout: the mail server stopped answering".
  ErrorKind k = ErrorKind::Mail;
  switch (c) {
    case MailClass::BadHost:
    case MailClass::Tls:
    case MailClass::Timeout: k = ErrorKind::MailUnreachable; break;
    case MailClass::BadCredentials: k = ErrorKind::MailAuth; break;
    case MailClass::Throttled: k = ErrorKind::MailThrottled; break;
    default: break;
  }
  std::string text(mail_class_name(c));
  text += ": ";
  text += message;
  return AppError::of(k, std::move(text));
}

std::string mail_crlf_to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only the CR directly before an LF is dropped, and the LF is copied on the next turn. The
    // bound check lets a CR at the very end stay.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string mail_lower(std::string_view s) {
  // g_utf8_strdown needs valid UTF-8, and server text may hold other bytes, so it is repaired
  // first. The returned buffer belongs to this function, which copies it and then releases it with
  // g_free.
  std::string valid = utf8_repair(s);
  gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = low ? low : "";
  g_free(low);
  return out;
}

std::string mail_trim(std::string_view s) { return std::string(trim_unicode_space(s)); }
std::string mail_trim_lower(std::string_view s) { return mail_lower(trim_unicode_space(s)); }

namespace {
// Plain substring search, so "auth" also finds "authentication". It is case-sensitive: the words
// are written in lower case and the text has to be lower-cased beforehand.
bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

AppError imap_slow_down() {
  return mail_error(MailClass::Throttled, "the mail provider is asking us to slow down. Checking less often for a while");
}

AppError imap_sign_in_refused() {
  return mail_error(MailClass::BadCredentials,
                    "the mailbox refused the sign-in. Check the username and password (Gmail and Yahoo need an app "
                    "password, not your normal one)");
}

// None means the answer carried no recognised code, which leaves the decision to the free text.
enum class CodeMeaning { None, SignIn, Temporary, Rate, Refused };

// The standard response codes say in so many words what went wrong, so they
// decide before the server's free text is read: "NO [UNAVAILABLE] Temporary
// authentication failure" is an outage, not a wrong password.
CodeMeaning imap_response_code_meaning(std::string_view answer) {
  size_t sp = answer.find(' ');
  if (sp == std::string_view::npos) return CodeMeaning::None;
  std::string_view rest = answer.substr(sp + 1);
  // If nothing but spaces follows the status, the search gives npos; the min turns that into the
  // full length, since removing more than the view holds is undefined.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
  if (!rest.starts_with('[')) return CodeMeaning::None;
  // A code may carry arguments, so its name ends at a space or at the bracket. For "[LIMIT]" end
  // is 6 and the five characters after the bracket are taken.
  size_t end = rest.find_first_of(" ]");
  if (end == std::string_view::npos) return CodeMeaning::None;
  std::string code(rest.substr(1, end - 1));
  // The table is in upper case, so the code is raised to match. The cast matters because toupper
  // is undefined for negative char values.
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::pair<const char*, CodeMeaning> kCodes[] = {
      {"AUTHENTICATIONFAILED", CodeMeaning::SignIn}, {"AUTHORIZATIONFAILED", CodeMeaning::SignIn},
      {"EXPIRED", CodeMeaning::SignIn},              {"UNAVAILABLE", CodeMeaning::Temporary},
      {"INUSE", CodeMeaning::Temporary},             {"LIMIT", CodeMeaning::Rate},
      {"CONTACTADMIN", CodeMeaning::Refused},        {"PRIVACYREQUIRED", CodeMeaning::Refused},
      {"NOPERM", CodeMeaning::Refused},              {"CANNOT", CodeMeaning::Refused},
      {"NONEXISTENT", CodeMeaning::Refused},         {"ALREADYEXISTS", CodeMeaning::Refused},
      {"OVERQUOTA", CodeMeaning::Refused},           {"SERVERBUG", CodeMeaning::Refused},
      {"CLIENTBUG", CodeMeaning::Refused},           {"CORRUPTION", CodeMeaning::Refused},
      {"EXPUNGEISSUED", CodeMeaning::Refused},       {"TRYCREATE", CodeMeaning::Refused},
  };
  for (auto [name, meaning] : kCodes) {
    if (code == name) return meaning;
  }
  return CodeMeaning::None;
}

}  // namespace

AppError mail_untrusted_certificate(std::string_view problem) {
  return mail_error(MailClass::Tls, "the server's certificate is not trusted (" + std::string(problem) + ")");
}

AppError mail_imap_error_class(ImapFailure f, std::string_view answer) {
  switch (f) {
    case ImapFailure::IoTimeout: return mail_error(MailClass::Timeout, "the mail server stopped answering");
    case ImapFailure::Io: return mail_error(MailClass::BadHost, "the connection to the mail server failed");
    case ImapFailure::Closed:
      return mail_error(MailClass::BadHost, "the connection to the mail server dropped mid-conversation");
    case ImapFailure::Parse: return mail_error(MailClass::Protocol, "the mail server's answer could not be understood");
    case ImapFailure::Unexpressible:
      return mail_error(MailClass::Refused, "that request could not be expressed as an IMAP command");
    case ImapFailure::BadOrNo: {
      // "NO [LIMIT] Login refused" is throttling by its code, although the word "login" alone
      // would have pointed to the password.
      switch (imap_response_code_meaning(answer)) {
        case CodeMeaning::SignIn: return imap_sign_in_refused();
        case CodeMeaning::Temporary:
          return mail_error(MailClass::Timeout,
                            "the mail server says it is briefly unavailable. Checking again in a while");
        case CodeMeaning::Rate: return imap_slow_down();
        case CodeMeaning::Refused: return mail_error(MailClass::Protocol, "the mail server refused that request");
        case CodeMeaning::None: break;
      }
      std::string low = mail_lower(answer);
      // Limits are tested before sign-in words: "NO Too many login attempts" contains both and
      // must slow the checks down, not send the operator to change a password. An empty answer
      // matches neither and ends as Protocol.
      if (has_any(low, {"too many", "rate", "limit"})) return imap_slow_down();
      if (has_any(low, {"auth", "login", "credential", "password"})) return imap_sign_in_refused();
      return mail_error(MailClass::Protocol, "the mail server refused that request");
    }
    case ImapFailure::Other: break;
  }
  return mail_error(MailClass::Protocol, "the mail server could not complete that request");
}

AppError mail_smtp_error_class(SmtpFailure f, std::string_view description) {
  switch (f) {
    case SmtpFailure::Timeout: return mail_error(MailClass::Timeout, "the outgoing-mail server stopped answering");
    case SmtpFailure::NegativeReply: {
      std::string low = mail_lower(description);
      // A 4xx reply is transient by definition: "454 4.7.0 Temporary
      // authentication failure" is an outage, not a wrong password.
      if (low.starts_with('4') && !has_any(low, {"too many", "rate", "quota"})) {
        return mail_error(MailClass::Timeout,
                          "the outgoing-mail server says it is briefly unavailable. Nothing was sent; try again in a "
                          "while");
      }
      // "535 5.7.8 Authentication failed" lands here, while "552 quota exceeded" goes on to the
      // limit test and "550 no such user" to the plain refusal.
      if (has_any(low, {"5.7", "auth", "535"})) {
        return mail_error(MailClass::BadCredentials,
                          "the outgoing-mail server refused the sign-in. Check the username and password");
      }
      if (has_any(low, {"too many", "rate", "quota"})) {
        return mail_error(MailClass::Throttled,
                          "the mail provider is limiting how much can be sent right now. Nothing was sent");
      }
      return mail_error(MailClass::Protocol, "the outgoing-mail server refused the message. Nothing was sent");
    }
    case SmtpFailure::Tls:
      return mail_error(MailClass::Tls, "a secure connection to the outgoing-mail server could not be established");
    case SmtpFailure::Other: break;
  }
  // Failures without a more precise cause count as BadHost, which gives them the MailUnreachable
  // kind; the IMAP fallback is Protocol instead.
  return mail_error(MailClass::BadHost,
                    "the outgoing-mail server could not be reached. Check the server address and port");
}

}  // namespace korvane
