// Mail messages as the interface receives them: the header summary of a
// header block, the record of a whole message with the text it may show and
// its attachments, and the cleaning and clipping every shown text passes.
// Text that cannot be decoded is refused, never guessed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace korvane {

struct MailMeta {
  uint32_t uid = 0;
  std::string message_id;
  std::string from_address;
  std::string from_display;
  std::vector<std::string> to_addresses;
  std::vector<std::string> cc_addresses;
  std::string subject;
  int64_t date_ms = 0;
  bool seen = false;
  bool has_attachments = false;
  std::string in_reply_to;
  std::vector<std::string> references;
  std::string list_unsubscribe;
  std::string list_id;
  std::string precedence;
  std::string auto_submitted;
  uint32_t size_bytes = 0;
};

struct MailAttachment {
  std::string name;
  std::string mime;
  uint32_t bytes = 0;
};

struct MailMessage {
  MailMeta meta;
  std::string body;
  std::string body_kind;  // text, html-stripped, empty, undecodable, unparseable, too-large
  std::string refusal;
  std::vector<MailAttachment> attachments;
};

void to_json(Json& j, const MailMeta& m);
void to_json(Json& j, const MailAttachment& a);
void to_json(Json& j, const MailMessage& m);

inline constexpr size_t kMailBodyChars = 40000;

// Initialises the MIME library once per process (parsing and building share it).
void mail_gmime_init();

std::string mail_clip_text(std::string_view text, size_t limit);
struct MailMailbox {
  std::string address;  // lower case
  std::string display;  // decoded display name, possibly empty
};
// The mailboxes of an address header as it stands in the message (unfolded,
// not decoded), in order, groups opened: quoted strings, comments, encoded
// words and groups as Internet mail writes them. An entry that is no mailbox
// is left out.
std::vector<MailMailbox> mail_parse_mailboxes(std::string_view value);
// {lower-case address, display name} of a header naming exactly one mailbox;
// empty texts when it names several or none.
std::pair<std::string, std::string> mail_parse_from(std::string_view value);
std::vector<std::string> mail_parse_address_list(std::string_view value);
std::string mail_html_to_text(std::string_view html);

MailMeta mail_header_meta(uint32_t uid, bool seen, uint32_t size, std::string_view header_block);
MailMessage mail_parse_message(uint32_t uid, bool seen, uint32_t size, std::string_view message);
MailMessage mail_oversize_placeholder(const MailMeta& meta);

}  // namespace korvane
