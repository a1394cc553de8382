// libFuzzer target for the tool-vector cache decoder, which reads a file from
// the data folder that may be truncated, foreign or hostile. Every input must
// decode to a whole cache or to nothing, within the input's own size, without
// a crash; what decodes must encode back to a file that decodes the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory/tool_vector_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = korvane::tool_vectors_decode(in, "nomic1.5-raw2");
  if (!m) return 0;
  size_t bytes = 0;
  std::vector<std::pair<const std::string*, const std::vector<uint8_t>*>> all;
  for (const auto& [k, v] : *m) {
    if (v.empty() || v.size() % 4 != 0) __builtin_trap();
    bytes += k.size() + v.size();
    all.emplace_back(&k, &v);
  }
  if (bytes > size) __builtin_trap();
  auto again = korvane::tool_vectors_decode(korvane::tool_vectors_encode(all, "nomic1.5-raw2"), "nomic1.5-raw2");
  if (!again || *again != *m) __builtin_trap();
  return 0;
}
