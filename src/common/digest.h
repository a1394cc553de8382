// Digests and bytes as lowercase hexadecimal, the one form the program writes
// them in (file checks, token bindings, keys).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Two lowercase hexadecimal digits a byte.
std::string lower_hex(const unsigned char* bytes, size_t n);
// The SHA-256 of the bytes, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace korvane
