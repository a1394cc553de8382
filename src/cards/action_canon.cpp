/*
 * Builds the canonical text of an action: a leading word and the action's fields, parted by zero
 * bytes. Each builder checks its fields first and returns either the whole text or a refusal; it
 * never trims or repairs a field. Since no field may contain the separator, equal texts mean the
 * same action with the same fields. The functions keep no state.
 */
#include "cards/action_canon.h"

#include <initializer_list>

#include "common/utf8.h"

namespace korvane {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Without this test two different actions could share one text. Writing the zero byte as |, the
// fields "a|b" and "c" would join to the same text as "a" and "b|c".
bool any_nul(std::initializer_list<std::string_view> fields) {
  for (auto f : fields) {
    if (has_nul(f)) return true;
  }
  return false;
}

// Trimming serves this test alone; the text that gets joined keeps its spaces.
bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// The leading word, then each field after one zero byte; no trailing zero.
std::string join(std::string_view word, std::initializer_list<std::string_view> fields) {
  std::string out(word);
  for (auto f : fields) {
    out.push_back('\0');
    out.append(f);
  }
  return out;
}

const char kComposeSeparator[] = "compose canon refused: field contains the reserved separator";
const char kFillSeparator[] = "uia-fill canon refused: field contains the reserved separator";

}  // namespace

Result<std::string> compose_canon_type(std::string_view app, std::string_view contact, std::string_view text) {
  if (any_nul({app, contact, text})) return fail(AppError::web(kComposeSeparator));
  return join("type", {app, contact, text});
}

// The draft's text is left out, so the canon for clearing a chat is the same whatever was typed
// there.
Result<std::string> compose_canon_clear(std::string_view app, std::string_view contact) {
  if (any_nul({app, contact})) return fail(AppError::web(kComposeSeparator));
  return join("clear", {app, contact});
}

// Takes the same fields as compose_canon_type; the leading word alone keeps an approval to type
// from matching one to send.
Result<std::string> compose_canon_send(std::string_view app, std::string_view contact, std::string_view text) {
  if (any_nul({app, contact, text})) return fail(AppError::web(kComposeSeparator));
  return join("send", {app, contact, text});
}

Result<std::string> mail_send_canon(std::string_view account, std::string_view to, std::string_view subject,
                                    std::string_view text) {
  if (any_nul({account, to, subject, text})) {
    return fail(AppError::of(
        ErrorKind::Mail, "refused: send refused: a field carries the reserved separator character; nothing was sent"));
  }
  return join("mailsend", {account, to, subject, text});
}

// The first check to fail picks the message: window identity, field set, labels, then separator.
// Values are not tested for blankness, so a field may be filled with an empty string.
Result<std::string> uia_fill_canon(std::string_view app_name, std::string_view title,
                                   const std::vector<FillField>& fields) {
  if (blank(app_name) || blank(title)) {
    return fail(AppError::of(ErrorKind::Uia,
                             "uia-fill canon refused: empty window identity (app_name and title are both required)"));
  }
  if (fields.empty()) {
    return fail(AppError::of(ErrorKind::Uia, "uia-fill canon refused: empty field set (nothing to fill)"));
  }
  for (const auto& f : fields) {
    if (blank(f.label)) {
      return fail(AppError::of(ErrorKind::Uia,
                               "uia-fill canon refused: a frozen field has a blank label. An identity-less field can "
                               "never be act-targeted"));
    }
  }
  bool nul = any_nul({app_name, title});
  for (const auto& f : fields) nul = nul || has_nul(f.label) || has_nul(f.value);
  if (nul) return fail(AppError::of(ErrorKind::Uia, kFillSeparator));

  std::string out = join("fill", {app_name, title});
  // Labels and values alternate in the order given, so reordering the fields changes the canon.
  // With | for the zero byte, one field gives "fill|App|Title|Name|Ann".
  for (const auto& f : fields) {
    out.push_back('\0');
    out.append(f.label);
    out.push_back('\0');
    out.append(f.value);
  }
  return out;
}

// Carries labels without values. The labels "Name" and "Ann" would give the same tail as filling
// Name with Ann; the leading word "fill-clear" tells the two apart.
Result<std::string> uia_fill_clear_canon(std::string_view app_name, std::string_view title,
                                         const std::vector<std::string>& labels) {
  if (blank(app_name) || blank(title)) {
    return fail(AppError::of(
        ErrorKind::Uia, "uia-fill-clear canon refused: empty window identity (app_name and title are both required)"));
  }
  if (labels.empty()) {
    return fail(AppError::of(ErrorKind::Uia, "uia-fill-clear canon refused: empty field set (nothing to clear)"));
  }
  for (const auto& l : labels) {
    if (blank(l)) {
      return fail(AppError::of(ErrorKind::Uia,
                               "uia-fill-clear canon refused: a frozen field has a blank label. An identity-less field "
                               "can never be act-targeted"));
    }
  }
  bool nul = any_nul({app_name, title});
  for (const auto& l : labels) nul = nul || has_nul(l);
  // A clear shares the fill's separator refusal.
  if (nul) return fail(AppError::of(ErrorKind::Uia, kFillSeparator));

  std::string out = join("fill-clear", {app_name, title});
  for (const auto& l : labels) {
    out.push_back('\0');
    out.append(l);
  }
  return out;
}

}  // namespace korvane
