// The tool-vector cache file: text keys to embedding blobs, tied to one embed
// version. The decoder reads files from disk and is all or nothing.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

inline constexpr size_t kToolVectorCap = 10000;
// The largest file the cache reads: 10,000 entries, each a vector of this
// embed version (768 floats, 3 KiB) and a tool description of up to a few
// KiB, with room to spare. Anything larger is not a file the cache wrote.
inline constexpr size_t kToolVectorFileMaxBytes = size_t{64} << 20;
inline constexpr std::string_view kToolVectorMagic = "KORVANE-TOOL-VECTORS-1\n";

using ToolVectorMap = std::map<std::string, std::vector<uint8_t>>;

// The entries of a well-formed file for this version; nothing for any other
// file (foreign magic or version, truncated, a bad key or vector length).
std::optional<ToolVectorMap> tool_vectors_decode(std::string_view bytes, std::string_view version);
std::string tool_vectors_encode(const std::vector<std::pair<const std::string*, const std::vector<uint8_t>*>>& entries,
                                std::string_view version);

}  // namespace korvane
