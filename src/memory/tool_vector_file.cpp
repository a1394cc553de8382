/*
 * Packs and unpacks one flat layout: magic, version, entry count, then a key and a blob per entry.
 * Version, key and blob each follow their length, and all numbers are 32-bit little-endian. The
 * decoder walks this with a bounds-checked cursor and gives up at the first mismatch; the encoder
 * writes the same order, so the two must change together.
 */
#include "memory/tool_vector_file.h"

#include <cstring>

#include "common/utf8.h"

namespace korvane {

namespace {
struct Reader {
  std::string_view b;
  size_t at = 0;
  bool u32(uint32_t& v) {
    // The cursor never passes the end, so this subtraction cannot wrap.
    if (b.size() - at < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    // Bytes 00 0c 00 00 give 12 << 8 = 3072; unsigned char stops bytes from 0x80 up being
    // sign-extended.
    v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    at += 4;
    return true;
  }
  bool take(size_t n, std::string_view& out) {
    if (b.size() - at < n) return false;
    out = b.substr(at, n);
    at += n;
    return true;
  }
};

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
}  // namespace

std::optional<ToolVectorMap> tool_vectors_decode(std::string_view bytes, std::string_view version) {
  Reader r{bytes};
  std::string_view magic, ver;
  uint32_t v = 0, n = 0;
  if (!r.take(kToolVectorMagic.size(), magic) || magic != kToolVectorMagic) return std::nullopt;
  if (!r.u32(v) || v != version.size() || !r.take(v, ver) || ver != version) return std::nullopt;
  if (!r.u32(n)) return std::nullopt;
  ToolVectorMap out;  // a map needs no reservation; the count is only trusted entry by entry
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = 0, len = 0;
    std::string_view key, blob;
    if (!r.u32(k) || !r.take(k, key) || !utf8_valid(key)) return std::nullopt;
    if (!r.u32(len) || len == 0 || len % 4 != 0 || !r.take(len, blob)) return std::nullopt;
    // The views point into the input, so both are copied here; a repeated key keeps its last blob.
    out[std::string(key)].assign(blob.begin(), blob.end());
  }
  return out;
}

// The pointers are borrowed for the call; tool_vectors_flush holds the cache lock while encoding,
// so the entries cannot change underneath.
std::string tool_vectors_encode(const std::vector<std::pair<const std::string*, const std::vector<uint8_t>*>>& entries,
                                std::string_view version) {
  std::string out(kToolVectorMagic);
  put_u32(out, static_cast<uint32_t>(version.size()));
  out.append(version);
  put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [k, b] : entries) {
    put_u32(out, static_cast<uint32_t>(k->size()));
    out.append(*k);
    put_u32(out, static_cast<uint32_t>(b->size()));
    out.append(reinterpret_cast<const char*>(b->data()), b->size());
  }
  return out;
}

}  // namespace korvane
