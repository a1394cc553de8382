// GGUF model files: reads the header and walks the metadata of one file,
// within fixed limits, into a small summary of what the file is.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct GgufInfo {
  std::string architecture{};
  std::optional<std::string> general_type{};
  std::optional<std::string> general_name{};
  std::optional<std::string> projector_type{};
  std::optional<uint32_t> file_type{};
  bool has_vision_encoder = false;
  bool has_audio_encoder = false;
};

// Limits of the reader: only the first 32 MiB of a file are ever read, and no
// input makes it keep more than 1 MiB for one string.
inline constexpr uint64_t kGgufByteBudget = 33554428;  // after the 4-byte magic
inline constexpr uint64_t kGgufMaxTensors = 1048576;
inline constexpr uint64_t kGgufMaxPairs = 4096;
inline constexpr uint64_t kGgufMaxString = 1048576;
inline constexpr uint64_t kGgufMaxArray = 16777216;
inline constexpr size_t kGgufKeep = 256;  // keys and stored strings longer than this read as empty

// Nothing when the file is not an identifiable GGUF. Silent: callers log.
std::optional<GgufInfo> gguf_read_info(const std::filesystem::path& path);
// The same over bytes in memory.
std::optional<GgufInfo> gguf_read_info_bytes(std::string_view bytes);

// The texts of the vocabulary's control and user-defined tokens (token types
// 3 and 4): what the model server reads as a token of its own wherever it
// stands in a prompt. Nothing when the file has no readable vocabulary.
std::optional<std::vector<std::string>> gguf_read_special_tokens(const std::filesystem::path& path);
std::optional<std::vector<std::string>> gguf_read_special_tokens_bytes(std::string_view bytes);

// A vision/audio encoder file rather than a model.
bool is_projector(const GgufInfo& info);
// The projector's type, ASCII lower-cased, begins with the architecture, lower-cased.
bool projector_matches_architecture(const GgufInfo& projector, std::string_view architecture);
std::string quantization_name(const GgufInfo& info);
// One line for the logs, e.g. "clip/mmproj 'Gemma 4 E2B', f16, encoders: vision+audio, projector gemma4".
std::string describe_gguf(const GgufInfo& info);

}  // namespace korvane
