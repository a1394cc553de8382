// libFuzzer target for the GGUF metadata reader, which parses files that come
// from outside (downloads, files the operator points at). Every input must end
// in a result or absence, within the reader's limits, without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = korvane::gguf_read_info_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (info) {
    std::string line = korvane::describe_gguf(*info);
    bool p = korvane::is_projector(*info);
    bool m = korvane::projector_matches_architecture(*info, info->architecture);
    // The keep limit is on the stored bytes; mending invalid UTF-8 turns one
    // bad byte into a three-byte replacement character, so the text may grow.
    if (info->architecture.size() > 3 * korvane::kGgufKeep || line.empty() || (m && !info->projector_type)) {
      __builtin_trap();
    }
    (void)p;
  }
  return 0;
}
