// The outgoing message: one plain-text UTF-8 part with From, To, Subject,
// Date, Message-ID, MIME-Version and the optional reply headers, lines ended
// by CR LF, the body in quoted-printable or base64 so it arrives unchanged.
#pragma once
#include <optional>
#include <string>

namespace korvane {

struct OutgoingMail {
  std::string from;
  std::string to;
  std::string subject;
  std::string text;
  std::string in_reply_to;  // empty: no header
  std::string references;   // empty: no header
};

// The bytes as they are sent (and filed); nothing when assembly fails.
std::optional<std::string> mail_build_message(const OutgoingMail& m);
// True when the text parses as exactly one plain mailbox.
bool mail_parses_as_mailbox(const std::string& address);

}  // namespace korvane
