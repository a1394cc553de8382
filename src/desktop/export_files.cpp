#include "desktop/export_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/plain_text.h"
#include "common/utf8.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

AppError export_error(std::string m) { return AppError::of(ErrorKind::Export, std::move(m)); }

std::string_view strip_trailing_dots_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> export_sanitize_file_name(std::string_view requested, std::string_view ext) {
  // 1. Only the last path component counts.
  size_t cut = requested.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? requested : requested.substr(cut + 1);
  // 2. Characters a file name may not hold become hyphens, before any trimming.
  std::string replaced;
  replaced.reserve(last.size());
  for (char c : last) {
    bool bad = static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*:<>?|", c) != nullptr;
    replaced.push_back(bad ? '-' : c);
  }
  // 3. Trim, drop trailing dots and blanks, trim again.
  std::string_view cleaned = trim_unicode_space(strip_trailing_dots_blanks(trim_unicode_space(replaced)));
  // 4. Take the suffix off when the name already carries it.
  std::string suffix = "." + std::string(ext);
  std::string_view stem = cleaned;
  if (cleaned.size() >= suffix.size() && ascii_lower(cleaned.substr(cleaned.size() - suffix.size())) == suffix) {
    stem = strip_trailing_dots_blanks(cleaned.substr(0, cleaned.size() - suffix.size()));
  }
  // 5. and 6.
  if (trim_unicode_space(stem).empty()) return fail(export_error("export refused: file name is empty after sanitization"));
  std::string_view head = stem.substr(0, std::min(stem.find('.'), stem.size()));
  if (is_reserved_device_name(ascii_upper(trim_unicode_space(head))))
    return fail(export_error("export refused: file name collides with a reserved device name"));
  return std::string(stem) + suffix;
}

Result<NewFile> export_create_new_file(const fs::path& folder, std::string_view name, std::string_view ext) {
  std::string suffix = "." + std::string(ext);
  if (!name.ends_with(suffix))
    return fail(export_error("export refused: the file name does not end in ." + std::string(ext)));
  std::string_view stem = name.substr(0, name.size() - suffix.size());
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = n == 1 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + suffix;
    fs::path path = folder / candidate;
    // O_EXCL with O_CREAT never follows a link at the last component, and
    // O_NOFOLLOW says so twice: a planted link counts as a taken name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return NewFile{path, fd};
    if (errno == EEXIST) continue;
    return fail(export_error("export create failed: " + std::string(std::strerror(errno))));
  }
  return fail(export_error("export refused: too many name collisions"));
}

Result<fs::path> export_downloads_dir() {
  auto dir = downloads_dir_for_saving();
  if (!dir) return fail(export_error("no platform downloads directory: " + dir.error()));
  return *dir;
}

Result<std::string> export_save_markdown(const std::string& file_name, const std::string& content) {
  auto dir = export_downloads_dir();
  if (!dir) return fail(dir.error());
  auto name = export_sanitize_file_name(file_name, "md");
  if (!name) return fail(name.error());
  auto file = export_create_new_file(*dir, *name, "md");
  if (!file) return fail(file.error());
  if (int e = write_all_fd(file->fd, content)) {
    ::close(file->fd);
    ::unlink(file->path.c_str());
    return fail(export_error("export write failed: " + std::string(std::strerror(e))));
  }
  if (::close(file->fd) != 0) {
    // A failed close can mean the data never reached the disk; a half
    // document must not stay behind looking saved.
    std::string why = std::strerror(errno);
    ::unlink(file->path.c_str());
    return fail(export_error("export write failed: " + why));
  }
  return utf8_repair(file->path.string());
}

}  // namespace korvane
