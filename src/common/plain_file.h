// Reading files whose names anyone can take over: open without blocking and
// refuse anything but a plain file (opening a FIFO for reading waits for a
// writer that may never come).
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace korvane {

// The whole content of a plain file, or the reason it could not be read
// ("not a regular file", or the system's text).
// Reading stops once more than max_bytes arrived, so a caller with a cap
// sees that the file is over it without holding all of it.
std::expected<std::string, std::string> read_plain_file(const std::filesystem::path& path, bool follow_links = true,
                                                        size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace korvane
