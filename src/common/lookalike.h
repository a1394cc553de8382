// Look-alike text: what a text reads as once every invisible, compatibility
// and confusable character is seen through. Identity checks fold before they
// look; identities themselves (mail addresses) are never folded.
#pragma once
#include <string>
#include <string_view>

namespace korvane {

// The text as a reader takes it in: compatibility forms folded (NFKC);
// invisible characters dropped (format and combining marks, default-ignorable
// characters such as joiners, variation selectors and Hangul fillers, the
// Braille blank, controls that are not white space); every white space, the
// vertical tab, U+0085 and the line and paragraph separators included, a
// blank; every script's decimal digits as 0-9; every dash a hyphen; Cyrillic
// and Greek letters that look like Latin ones as those Latin letters.
std::string lookalike_fold(std::string_view text);

// Whether the text, folded and stripped of everything but ASCII letters and
// digits, is an identity-card number (a letter F, G, M, S or T, seven digits,
// a letter): punctuation, blanks and look-alikes do not hide one.
bool hides_identity_card(std::string_view text);

}  // namespace korvane
