// Builds GGUF bytes for tests: a header and typed key/value pairs, with
// every length and count under the test's control.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvane::test {

enum GgufType : uint32_t { U8 = 0, U16 = 2, U32 = 4, BOOL = 7, STR = 8, ARR = 9, U64 = 10, F64 = 12 };

struct GgufBytes {
  std::string b;

  GgufBytes& u8(uint8_t v) { b.push_back(static_cast<char>(v)); return *this; }
  GgufBytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  GgufBytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  GgufBytes& str(const std::string& s) { u64(s.size()); b += s; return *this; }
  GgufBytes& raw(const std::string& s) { b += s; return *this; }

  // "GGUF", version, tensor count, pair count.
  static GgufBytes header(uint64_t pairs, uint32_t version = 3, uint64_t tensors = 0) {
    GgufBytes g;
    g.raw("GGUF").u32(version).u64(tensors).u64(pairs);
    return g;
  }
  GgufBytes& kv_str(const std::string& k, const std::string& v) { return str(k).u32(STR).str(v); }
  GgufBytes& kv_u32(const std::string& k, uint32_t v) { return str(k).u32(U32).u32(v); }
  GgufBytes& kv_u64(const std::string& k, uint64_t v) { return str(k).u32(U64).u64(v); }
  GgufBytes& kv_bool(const std::string& k, uint8_t v) { return str(k).u32(BOOL).u8(v); }

  void write(const std::filesystem::path& p) const {
    std::ofstream f(p, std::ios::binary);
    f << b;
  }
};

// A plain model file: architecture, type "model", optional name.
inline GgufBytes gguf_model(const std::string& arch, const std::string& name = "m") {
  return GgufBytes::header(3).kv_str("general.architecture", arch).kv_str("general.name", name).kv_str(
      "general.type", "model");
}

// A projector file for the given projector type.
inline GgufBytes gguf_projector(const std::string& ptype) {
  return GgufBytes::header(4)
      .kv_str("general.architecture", "clip")
      .kv_str("general.type", "mmproj")
      .kv_bool("clip.has_vision_encoder", 1)
      .kv_str("clip.vision.projector_type", ptype);
}

}  // namespace korvane::test
