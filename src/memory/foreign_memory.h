// Reading the Markdown memory files that two other local agents keep under
// the home folder, read-only, for the first-run offer to bring them in.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"

namespace korvane {

inline constexpr uint64_t kForeignFileCap = 1048576;

struct ListedMemoryFile {
  std::string name;
  std::filesystem::path path;
  uint64_t bytes = 0;
};
// "MEMORY.md", then memory/*.md (plain files only, not links), sorted by name bytes.
std::vector<ListedMemoryFile> foreign_memory_list_files(const std::filesystem::path& dir);

Result<Json> foreign_memory_probe();
Result<Json> foreign_memory_read(const std::string& source);

}  // namespace korvane
