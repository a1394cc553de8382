// The process's tool-vector cache: lookups and adds in memory, loaded from
// tool-vectors.bin in the data folder on first use and saved on request.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_error.h"

namespace korvane {

// For each text: a 32-bit little-endian length and the blob, or length 0.
std::vector<uint8_t> tool_vectors_lookup_bytes(const std::vector<std::string>& texts);
// A blob that is empty or not whole floats is dropped.
void tool_vectors_add(const std::string& key, const std::vector<uint8_t>& blob);
// Writes the touched entries and then the others by key up to 10,000 to
// ".part", then renames it; 0 when nothing changed since the last save.
Result<int64_t> tool_vectors_flush();

// Tests: forget the cache (the next operation loads the file again) and read
// the file from this folder instead of the data folder.
void tool_vectors_reset_for_tests(const std::optional<std::filesystem::path>& folder);

}  // namespace korvane
