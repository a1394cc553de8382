// Reading files whose names anyone can take over: open without blocking and
// refuse anything but a plain file (opening a FIFO for reading waits for a
// writer that may never come).
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace korvane {

// A descriptor open for reading, or the reason ("not a regular file", or
// the system's text). The caller closes it.
std::expected<int, std::string> open_plain_file(const std::filesystem::path& path, bool follow_links);

// The whole content of a plain file, or the reason it could not be read.
std::expected<std::string, std::string> read_plain_file(const std::filesystem::path& path);

}  // namespace korvane
