// URL-safe base64 without padding (RFC 4648 section 5), as sign-in states,
// code challenges and bridge tokens travel in addresses and headers.
#pragma once
#include <cstddef>
#include <string>

namespace korvane {

std::string base64url_nopad(const unsigned char* p, size_t n);

}  // namespace korvane
