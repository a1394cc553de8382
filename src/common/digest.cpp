/*
 * Writes bytes as lowercase hexadecimal and hashes text with OpenSSL's SHA-256, passing the
 * 32-byte digest through the same hexadecimal writer.
 */
#include "common/digest.h"

#include <openssl/sha.h>

namespace korvane {

std::string lower_hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half goes first: 0x0F gives "0f".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return lower_hex(d, sizeof d);
}

}  // namespace korvane
