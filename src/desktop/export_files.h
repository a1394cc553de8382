// Saving documents into the user's Downloads folder: the safe-name rule and
// the create-new-file loop shared by the Markdown export and the invoice PDF.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "kernel/app_error.h"

namespace korvane {

// The requested name made safe, with ".<ext>" (ext in lower case) as suffix.
Result<std::string> export_sanitize_file_name(std::string_view requested, std::string_view ext);

// An exclusively created file: its path and the open write descriptor that
// the caller closes.
struct NewFile {
  std::filesystem::path path;
  int fd = -1;
};
// Creates `name` in folder, or "stem (n).ext" for the first free n in 2..999.
// Never opens an existing file and never follows a link.
Result<NewFile> export_create_new_file(const std::filesystem::path& folder, std::string_view name,
                                       std::string_view ext);

// The Downloads folder (~/Downloads when none is configured, made when
// missing), or "no platform downloads directory: " and why.
Result<std::filesystem::path> export_downloads_dir();

// The command: a new Markdown file in Downloads holding content; its path.
Result<std::string> export_save_markdown(const std::string& file_name, const std::string& content);

}  // namespace korvane
