#include "mail/message_build.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "mail/mail_error.h"
#include "mail/message_parse.h"

namespace korvane {

namespace {

// A subject that holds "=?" would be read by the recipient's program as
// encoded words of its own, so a literal "=?utf-8?Q?Hi=0D=0ABcc:…?=" shows
// as other text than the operator approved. Such a subject goes out wholly
// encoded, in pieces of whole characters; the blanks travel inside the
// encoded text, so the pieces join back to exactly the approved text.
std::string encoded_words(const std::string& text) {
  constexpr size_t kPieceBytes = 45;  // 60 base64 characters: each word stays within 75
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = std::min(text.size(), i + kPieceBytes);
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(text.data() + i), end - i);
    if (!out.empty()) out += "\n ";
    out += std::string(" =?utf-8?B?") + b64 + "?=";
    g_free(b64);
    i = end;
  }
  return out + "\n";
}

}  // namespace

bool mail_parses_as_mailbox(const std::string& address) {
  mail_gmime_init();
  InternetAddressList* list = internet_address_list_parse(nullptr, address.c_str());
  if (!list) return false;
  bool ok = internet_address_list_length(list) == 1 &&
            INTERNET_ADDRESS_IS_MAILBOX(internet_address_list_get_address(list, 0));
  g_object_unref(list);
  return ok;
}

std::optional<std::string> mail_build_message(const OutgoingMail& m) {
  mail_gmime_init();
  GMimeMessage* msg = g_mime_message_new(TRUE);
  if (!msg) return std::nullopt;
  g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, nullptr, m.from.c_str());
  g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, nullptr, m.to.c_str());
  g_mime_message_set_subject(msg, m.subject.c_str(), "utf-8");
  if (m.subject.find("=?") != std::string::npos) {
    GMimeHeader* h = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(msg)), "Subject");
    if (!h) {
      g_object_unref(msg);
      return std::nullopt;
    }
    g_mime_header_set_raw_value(h, encoded_words(m.subject).c_str());
  }
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(msg, now);
  g_date_time_unref(now);
  std::string domain = m.from.substr(m.from.find('@') + 1);
  char* mid = g_mime_utils_generate_message_id(domain.c_str());
  g_mime_message_set_message_id(msg, mid);
  g_free(mid);
  GMimeObject* obj = GMIME_OBJECT(msg);
  if (!m.in_reply_to.empty()) g_mime_object_set_header(obj, "In-Reply-To", m.in_reply_to.c_str(), nullptr);
  if (!m.references.empty()) g_mime_object_set_header(obj, "References", m.references.c_str(), nullptr);
  g_mime_object_set_header(obj, "MIME-Version", "1.0", nullptr);

  // The text goes in as its UTF-8 bytes: setting it as text would let the
  // library re-encode it in another character set. Every line end is one LF
  // first: a lone CR would leave the message as one thing on the wire and
  // another in the filed copy.
  std::string body = mail_crlf_to_lf(m.text);
  std::replace(body.begin(), body.end(), '\r', '\n');
  GMimeTextPart* part = g_mime_text_part_new_with_subtype("plain");
  GMimeStream* bytes = g_mime_stream_mem_new_with_buffer(body.data(), body.size());
  GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(bytes, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(GMIME_PART(part), wrapper);
  g_object_unref(wrapper);
  g_object_unref(bytes);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  GMimeContentEncoding enc = g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT);
  g_mime_part_set_content_encoding(GMIME_PART(part), enc);
  g_mime_message_set_mime_part(msg, GMIME_OBJECT(part));
  g_object_unref(part);

  GMimeFormatOptions* fo = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_DOS);
  char* text = g_mime_object_to_string(obj, fo);
  g_mime_format_options_free(fo);
  g_object_unref(msg);
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace korvane
