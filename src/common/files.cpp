/*
 * Checks a name against the reserved Windows device names and writes a whole buffer to a file
 * descriptor.
 */
#include "common/files.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace korvane {

bool is_reserved_device_name(std::string_view upper) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto n : kPlain)
    if (upper == n) return true;
  for (std::string_view port : {std::string_view("COM"), std::string_view("LPT")}) {
    if (!upper.starts_with(port)) continue;
    std::string_view rest = upper.substr(3);
    // Exactly one digit may follow, so COM1 matches but COM0 and COM10 do not.
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

int write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    // A write may take fewer bytes than asked: after 4 of 10, the loop goes on with the last 6.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return 0;
}

}  // namespace korvane
