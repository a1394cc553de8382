// The canonical text of one native action: a leading word, then each field
// preceded by one zero byte. An approval token is bound to this text, and the
// act door and the acting commands build it with these same functions, so a
// single differing byte in any field makes the redeem fail.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "kernel/app_error.h"

namespace korvane {

// Lanes a token can be bound to.
inline constexpr std::string_view kLaneWebComposer = "web-composer";
inline constexpr std::string_view kLaneWebSend = "web-send";
inline constexpr std::string_view kLaneMailSend = "mail-send";
inline constexpr std::string_view kLaneUiaFill = "uia-fill";
inline constexpr std::string_view kLaneNoop = "noop";

// One field of a desktop form fill.
struct FillField {
  std::string label;
  std::string value;
};

// Web chat (kind web). Empty fields are accepted.
Result<std::string> compose_canon_type(std::string_view app, std::string_view contact, std::string_view text);
Result<std::string> compose_canon_clear(std::string_view app, std::string_view contact);
Result<std::string> compose_canon_send(std::string_view app, std::string_view contact, std::string_view text);

// Mail (kind mail).
Result<std::string> mail_send_canon(std::string_view account, std::string_view to, std::string_view subject,
                                    std::string_view text);

// Desktop fill and clear (kind uia): the window identity must be non-blank,
// the field list non-empty, every label non-blank; then no zero byte anywhere.
Result<std::string> uia_fill_canon(std::string_view app_name, std::string_view title,
                                   const std::vector<FillField>& fields);
Result<std::string> uia_fill_clear_canon(std::string_view app_name, std::string_view title,
                                         const std::vector<std::string>& labels);

}  // namespace korvane
