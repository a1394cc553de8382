/*
 * Draws the program icon, installs it with a desktop entry, and shows the notification for waiting
 * cards. The set-up runs on a detached thread, icon first and entry second. The two halves share
 * no memory, only the icon file in the data folder: notify_new_cards looks for it at each call and
 * shows the notification without an icon while it is absent.
 */
#include "cards/toasts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "platform/notify.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace korvane {

namespace fs = std::filesystem;

namespace {

const char kDefaultBody[] = "Waiting in Approvals. Nothing runs without you.";

// Coverage of a pixel by a shape given the signed distance to its edge.
float cover(float dist) { return std::clamp(0.5f - dist, 0.0f, 1.0f); }

// Projects the point onto the line and clamps t to 0..1, so beyond an end the distance is to that
// end point, which gives the stroke round caps. For (0,0) to (10,0) and the point (13,4), t is
// 1.3, clamped to 1, and the result is sqrt(9 + 16) = 5. The two ends must differ, or the division
// is by zero.
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  float vx = bx - ax, vy = by - ay, wx = px - ax, wy = py - ay;
  float t = std::clamp((wx * vx + wy * vy) / (vx * vx + vy * vy), 0.0f, 1.0f);
  float dx = wx - t * vx, dy = wy - t * vy;
  return std::sqrt(dx * dx + dy * dy);
}

// A rounded teal square carrying a white check mark.
std::vector<uint8_t> icon_pixels(int size) {
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4);
  const float half = size / 2.0f, radius = size * 0.22f, inset = size * 0.04f;
  const float stroke = size * 0.055f;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Distances are measured from the pixel's centre, hence the half.
      float cx = x + 0.5f, cy = y + 0.5f;
      // Rounded square.
      float qx = std::abs(cx - half) - (half - inset - radius), qy = std::abs(cy - half) - (half - inset - radius);
      // Signed distance to a square whose half side is shortened by the corner radius; subtracting
      // the radius below rounds it. At size 128 that half side is 64 - 5.12 - 28.16 = 30.72, so
      // the pixel centre (64.5, 64.5) gives -30.22, then -58.38 after the radius, which is full
      // coverage.
      float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f);
      float body = cover(outside - radius);
      // Check mark.
      float d = std::min(segment_distance(cx, cy, size * 0.28f, size * 0.52f, size * 0.44f, size * 0.68f),
                         segment_distance(cx, cy, size * 0.44f, size * 0.68f, size * 0.73f, size * 0.35f));
      // stroke is half the line's width: 7.04 at size 128, so the mark is about 14 pixels wide.
      // Multiplying by body keeps the mark inside the square.
      float mark = cover(d - stroke) * body;
      uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      // Each channel runs from the base colour at mark 0 to 255 at mark 1. Alpha comes from body
      // alone and the colours are not multiplied by it, as PNG expects.
      p[0] = static_cast<uint8_t>(std::lround(0x1f + (255 - 0x1f) * mark));
      p[1] = static_cast<uint8_t>(std::lround(0x6f + (255 - 0x6f) * mark));
      p[2] = static_cast<uint8_t>(std::lround(0x78 + (255 - 0x78) * mark));
      p[3] = static_cast<uint8_t>(std::lround(255 * body));
    }
  }
  return px;
}

// Callback for stb_image_write; ctx is the std::string passed by toast_icon_png. It appends, so
// the data may arrive in several pieces.
void append_png(void* ctx, void* data, int n) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(n));
}

// The XDG data home the data folder lives in ("<data home>/Korvane AI/data").
std::optional<fs::path> xdg_data_home() {
  auto data = data_dir_path();
  if (!data) return std::nullopt;
  return data->parent_path().parent_path();
}

// Without the unsigned cast, bytes of non-ASCII UTF-8 text would be negative where char is signed
// and count as control characters.
bool has_control(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A desktop-entry string value: backslashes doubled.
std::string entry_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Escapes in two layers, and the order matters. For /opt/a$b%c the loop gives "/opt/a\$b%%c" in
// quotes, then entry_string doubles the backslash to "/opt/a\\$b%%c". A backslash in the path
// therefore ends up as four.
std::string desktop_entry_exec(const std::string& program_path) {
  std::string q = "\"";
  for (char c : program_path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  return entry_string(q);
}

std::string toast_icon_png() {
  const int size = 128;
  auto px = icon_pixels(size);
  std::string png;
  stbi_write_png_to_func(append_png, &png, size, size, 4, px.data(), size * 4);
  return png;
}

void toast_icon_install() {
  auto dir = data_dir_path();
  if (!dir) return;
  fs::path file = *dir / kToastIconFile;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present.
  if (fs::exists(fs::symlink_status(file, ec))) return;  // the operator's file, whatever it holds, stays
  fs::create_directories(*dir, ec);
  // O_EXCL: never replace a file that appeared meanwhile.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string png = toast_icon_png();
  size_t off = 0;
  bool ok = true;
  // write may take only part of the data, so off advances by what was accepted; an interrupted
  // call is retried.
  while (off < png.size()) {
    ssize_t n = write(fd, png.data() + off, png.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) unlink(file.c_str());  // a torn icon would be kept forever otherwise
}

std::optional<fs::path> toast_desktop_entry_path() {
  auto home = xdg_data_home();
  if (!home) return std::nullopt;
  return *home / "applications" / (std::string(kDesktopAppId) + ".desktop");
}

std::optional<std::string> toast_shortcut_register() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "current_exe: " + ec.message();
  // A newline in the path would end the Exec line and start another key in the entry.
  if (has_control(exe.string())) return std::string("current_exe: the program path holds a control character");
  auto entry = toast_desktop_entry_path();
  if (!entry) return std::string("no XDG data folder (neither XDG_DATA_HOME nor HOME is set)");

  std::string text = "[Desktop Entry]\nType=Application\nName=Korvane\nExec=" + desktop_entry_exec(exe.string()) + "\n";
  // Icon is optional: if the data folder is unknown or its path holds a control character, the
  // entry is written without that line.
  if (auto dir = data_dir_path(); dir && !has_control(dir->string())) {
    text += "Icon=" + entry_string((*dir / kToastIconFile).string()) + "\n";
  }
  text += "Terminal=false\nCategories=Office;\n";

  fs::create_directories(entry->parent_path(), ec);
  if (ec) return "create " + entry->parent_path().string() + ": " + ec.message();
  // Written beside and renamed into place, so a reader never sees half an entry.
  fs::path tmp = entry->string() + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // Tested after the flush, so an error while writing out the buffer is caught before the rename
    // can replace a good entry.
    if (!out) {
      fs::remove(tmp, ec);
      return "write " + tmp.string() + ": " + std::strerror(errno);
    }
  }
  fs::rename(tmp, *entry, ec);
  if (ec) {
    // A separate error code, so the clean-up does not overwrite the rename's error reported below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return "rename to " + entry->string() + ": " + ec.message();
  }
  return std::nullopt;
}

void toast_setup_thread_start() {
  std::thread([] {
    toast_icon_install();
    if (auto why = toast_shortcut_register()) {
      std::fprintf(stderr, "[korvane-harness] toast shortcut registration failed (non-fatal): %s\n", why->c_str());
    }
  }).detach();
}

Status notify_new_cards(int64_t pending, const std::optional<std::string>& title,
                        const std::optional<std::string>& body) {
  if (pending < 1) return {};
  std::string fallback = pending == 1 ? std::string("1 card to approve") : std::to_string(pending) + " cards to approve";
  DesktopNotification n;
  n.app_name = "Korvane";
  n.desktop_entry = kDesktopAppId;
  // Repair comes after clipping, so it covers the exact text that is shown.
  n.title = utf8_repair(clip_title(title, fallback));
  n.body = utf8_repair(clip_title(body, kDefaultBody));
  if (auto dir = data_dir_path()) {
    std::error_code ec;
    fs::path icon = *dir / kToastIconFile;
    // A failed check counts as no icon; it does not stop the notification.
    if (fs::is_regular_file(icon, ec)) n.icon_path = icon.string();
  }
  if (auto shown = notify_show(n); !shown) return fail(AppError::db("notification failed: " + shown.error()));
  return {};
}

}  // namespace korvane
