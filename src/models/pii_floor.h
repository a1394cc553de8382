// The PII floor: deterministic redaction of e-mail addresses, identity
// numbers, card numbers, phone numbers and long numbers, applied around the
// model's redaction; and the folding of full-width characters before it.
#pragma once
#include <string>
#include <string_view>

namespace korvane {

// Five patterns in order, each match replaced by its tag ("[email]",
// "[nric]", "[card]", "[phone]", "[number]"); Unicode digits, spaces and word
// boundaries. Never fails.
std::string pii_floor_redact(std::string_view text);
// U+FF01..U+FF5E become U+0021..U+007E; everything else stays.
std::string fold_fullwidth(std::string_view text);

}  // namespace korvane
