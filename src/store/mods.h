// The mods folder: small JSON files the interface reads as automations. The
// core only keeps them as files; it never looks inside their JSON.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"

namespace korvane {

struct ModFile {
  std::string name;      // file name without its last extension
  std::string contents;  // the whole file as text
};
void to_json(Json& j, const ModFile& m);

// The data folder's `mods` folder, created on first use together with its
// guide README.md (written only then, so the operator's edits stay).
Result<std::filesystem::path> mods_dir_ensure();

Result<std::vector<ModFile>> list_mods();
// Writes one mod file into the folder, after strict name and folder checks.
Status write_mod(const std::string& file_name, const std::string& contents);
Status open_mods_dir();

// The guide written as README.md into a new mods folder.
const std::string& mods_guide_text();

}  // namespace korvane
