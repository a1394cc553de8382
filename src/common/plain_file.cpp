/*
 * Reads a file through a single descriptor that is opened, checked and then read. The check asks
 * the descriptor and not the path, so swapping the name afterwards cannot change what is read.
 * Failures come back as text, with the descriptor closed on every path.
 */
#include "common/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane {

namespace {

// A descriptor open for reading, or the reason; the caller closes it.
std::expected<int, std::string> open_plain_file(const std::filesystem::path& path, bool follow_links) {
  // O_NOFOLLOW refuses a link only in the last path component; links among the parent folders are
  // still followed.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  return fd;
}

}  // namespace

std::expected<std::string, std::string> read_plain_file(const std::filesystem::path& path, bool follow_links,
                                                        size_t max_bytes) {
  auto fd = open_plain_file(path, follow_links);
  if (!fd) return std::unexpected(fd.error());
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(*fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The result may pass the cap by up to one buffer, so callers compare its size with max_bytes
    // to notice a cut.
    if (data.size() > max_bytes) break;
  }
  ::close(*fd);
  return data;
}

}  // namespace korvane
