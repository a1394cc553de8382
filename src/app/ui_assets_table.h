// The shape of the generated asset table (made at build time from the
// interface's build output).
#pragma once
#include <cstddef>

namespace korvane {

struct AssetEntry {
  const char* key;   // "/index.html", "/assets/…"
  size_t offset;     // of its Brotli stream in the blob
  size_t packed;     // stream length
  size_t size;       // uncompressed length
};

extern const AssetEntry kUiAssets[];
extern const size_t kUiAssetCount;
extern const char* const kUiScriptDigests[];  // "'sha256-…'", in key order
extern const size_t kUiScriptDigestCount;
const unsigned char* ui_blob();

}  // namespace korvane
