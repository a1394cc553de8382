// The user's known folders that the XDG user-dirs configuration names.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The Downloads folder as user-dirs.dirs names it (XDG_DOWNLOAD_DIR), or
// nothing when the configuration does not name one or names the home folder
// itself (which means "disabled").
std::optional<std::filesystem::path> user_downloads_dir();

// The folder documents are saved into: the configured Downloads folder, else
// ~/Downloads as desktops use it when nothing is configured; made when it
// does not exist yet. The error says why there is none.
std::expected<std::filesystem::path, std::string> downloads_dir_for_saving();

// The user's home folder: $HOME when it is an absolute path, else nothing.
std::optional<std::filesystem::path> user_home_dir();

// The value of one XDG_*_DIR line's right-hand side, expanded against home;
// nothing when it is neither "$HOME/…" nor an absolute path.
std::optional<std::filesystem::path> user_dirs_value(std::string_view quoted, const std::filesystem::path& home);

}  // namespace korvane
