// Saving documents into the user's Downloads folder: the safe-name rule and
// the create-new-file loop shared by the Markdown export and the invoice PDF.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "kernel/app_error.h"

namespace korvane {

// True when text (already ASCII-upper-cased) is one of the 28 reserved
// device names: CON PRN AUX NUL COM1-9 COM¹²³ LPT1-9 LPT¹²³.
bool is_reserved_device_name(std::string_view upper);
std::string ascii_upper(std::string_view s);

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

// Writes all of data to fd, repeating interrupted writes; 0, or the errno
// of the failure (EIO for a write that accepts no byte).
int write_all_fd(int fd, std::string_view data);

// The Downloads folder (~/Downloads when none is configured, made when
// missing), or "no platform downloads directory: " and why.
Result<std::filesystem::path> export_downloads_dir();

// The command: a new Markdown file in Downloads holding content; its path.
Result<std::string> export_save_markdown(const std::string& file_name, const std::string& content);

}  // namespace korvane
