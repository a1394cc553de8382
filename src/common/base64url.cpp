/*
 * Turns bytes into URL-safe base64 text, four characters for three bytes, with a shorter tail in
 * place of padding.
 */
#include "common/base64url.h"

#include <cstdint>

namespace korvane {

std::string base64url_nopad(const unsigned char* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One leftover byte gives two characters and two give three: the single byte 0xFF becomes "_w".
  if (n - i == 1) {
    uint32_t v = p[i] << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

}  // namespace korvane
