/*
 * Lists the desktop's top-level windows, finds one again by app name and title, and captures it as
 * a full image or thumbnail. Each command makes its own enumeration and works on that snapshot, so
 * a window can change or vanish between the list and the capture. Captures go through one shared
 * helper and one PNG encoder, which give each kind of failure its own error. No state is kept
 * between calls.
 */
#include "desktop/windows.h"

#include "common/utf8.h"
#include "desktop/window_image.h"
#include "kernel/helpers.h"

namespace korvane {

namespace {

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

AppError capture_error(std::string m) { return AppError::of(ErrorKind::WindowCapture, std::move(m)); }

std::string minimized_text(uint32_t id) {
  return "window " + std::to_string(id) + " is minimized. A thumbnail capture would be blank";
}

// The result points into the given vector, so it is valid only while that vector lives unchanged;
// null means the id is not listed.
const TopLevelWindow* by_id(const std::vector<TopLevelWindow>& wins, uint32_t id) {
  for (const auto& w : wins) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

// The capture of one enumerated window, with the minimized case named and
// a zero-sized frame refused.
Result<RgbaImage> capture_of(const TopLevelWindow& w) {
  auto img = x11_capture_window(w.id);
  // The unmapped flag also catches a window that was listed as open but was minimized before the
  // capture reached it.
  if (!img) return fail(capture_error(img.error().unmapped ? minimized_text(w.id) : img.error().text));
  if (img->width == 0 || img->height == 0) {
    return fail(capture_error("window " + std::to_string(w.id) + " has a zero-sized frame"));
  }
  return std::move(*img);
}

Result<std::string> encode(const RgbaImage& img) {
  auto url = png_data_url(img);
  if (!url) return fail(AppError::of(ErrorKind::WindowImageEncoding, url.error()));
  return std::move(*url);
}

}  // namespace

Result<std::vector<TopLevelWindow>> window_enumerate() {
  auto wins = x11_list_windows();
  if (!wins) return fail(AppError::of(ErrorKind::WindowEnumeration, wins.error()));
  return std::move(*wins);
}

// Lets a title match again after its counters change: "Inbox (12) - Mail" and "Inbox (3) - Mail"
// both become "Inbox - Mail". A title made only of digits becomes empty.
std::string window_title_normalize(std::string_view title) {
  std::vector<char32_t> cps;
  for (size_t i = 0; i < title.size();) cps.push_back(utf8_next(title, i));
  auto group_char = [](char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'+' || c == U',' || c == U'.' || is_unicode_space(c);
  };
  std::vector<char32_t> kept;
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if ((c == U'(' || c == U'[') && i + 1 < cps.size()) {
      char32_t close = c == U'(' ? U')' : U']';
      size_t j = i + 1;
      while (j < cps.size() && cps[j] != close) ++j;
      // A group goes only if it is closed, holds a digit, and has nothing but digits, plus signs,
      // commas, dots and white space. "(1,024)" goes whole, while "(v2)" stays as "(v)" because
      // only its digit is dropped later.
      if (j < cps.size() && j > i + 1) {
        bool digit = false, all = true;
        for (size_t k = i + 1; k < j; ++k) {
          if (cps[k] >= U'0' && cps[k] <= U'9') digit = true;
          if (!group_char(cps[k])) all = false;
        }
        if (digit && all) {
          // Moves to the closing bracket; the loop's own increment then steps past it.
          i = j;
          continue;
        }
      }
    }
    if (c >= U'0' && c <= U'9') continue;
    kept.push_back(c);
  }
  std::string out;
  bool pending_space = false;
  for (char32_t c : kept) {
    if (is_unicode_space(c)) {
      // A blank is only noted here and written before the next visible character, so white space
      // at either end leaves nothing behind.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    utf8_append(out, c);
  }
  return out;
}

// Runs up to four passes, each returning the first hit in list order: exact title not minimized,
// exact title in any state, then the same two with normalized titles. An exact but minimized
// window therefore wins over an open one that matches only after normalizing. The app name must be
// equal in every pass.
std::optional<WindowMatch> window_find_in(const std::vector<TopLevelWindow>& wins, std::string_view app_name,
                                          std::string_view title) {
  if (blank(title)) return std::nullopt;
  auto match = [](const TopLevelWindow& w) { return WindowMatch{w.id, w.title, w.app_name, w.is_minimized}; };
  for (bool any_state : {false, true}) {
    for (const auto& w : wins) {
      if (w.app_name == app_name && w.title == title && (any_state || !w.is_minimized)) return match(w);
    }
  }
  std::string want = window_title_normalize(title);
  // Without this, a wanted title such as "2024" would match any window of the app whose title also
  // normalizes to nothing.
  if (want.empty()) return std::nullopt;
  for (bool any_state : {false, true}) {
    for (const auto& w : wins) {
      if (w.app_name == app_name && (any_state || !w.is_minimized) && window_title_normalize(w.title) == want) {
        return match(w);
      }
    }
  }
  return std::nullopt;
}

// An empty optional means the list was read and nothing matched; an error means the list could not
// be read.
Result<std::optional<WindowMatch>> window_find(std::string_view app_name, std::string_view title) {
  auto wins = window_enumerate();
  if (!wins) return fail(std::move(wins.error()));
  return window_find_in(*wins, app_name, title);
}

Json window_match_json(const WindowMatch& m) {
  return Json{{"id", m.id}, {"title", m.title}, {"app_name", m.app_name}, {"is_minimized", m.is_minimized}};
}

Result<Json> list_os_windows() {
  auto wins = window_enumerate();
  if (!wins) return fail(std::move(wins.error()));
  Json out = Json::array();
  for (const auto& w : *wins) {
    // Minimized windows are left out of this list, though a search by identity can still return
    // one.
    if (blank(w.title) || w.is_minimized) continue;
    out.push_back(Json{{"id", w.id},
                       {"title", w.title},
                       {"app_name", w.app_name},
                       {"x", w.x},
                       {"y", w.y},
                       {"width", w.width},
                       {"height", w.height},
                       {"is_minimized", w.is_minimized},
                       {"is_maximized", w.is_maximized}});
  }
  return out;
}

Result<Json> find_window(const std::string& app_name, const std::string& title) {
  auto m = window_find(app_name, title);
  if (!m) return fail(std::move(m.error()));
  // No match is a successful answer of JSON null, not an error.
  return *m ? window_match_json(**m) : Json(nullptr);
}

Result<Json> capture_window(uint32_t id, const std::optional<std::string>& title) {
  auto wins = window_enumerate();
  if (!wins) return fail(std::move(wins.error()));
  const TopLevelWindow* target = by_id(*wins, id);
  // The title is a fallback for an id that is no longer listed. It must match exactly, the app
  // name is not compared, and the first hit in list order wins.
  if (!target && title && !title->empty()) {
    for (const auto& w : *wins) {
      if (w.title == *title) {
        target = &w;
        break;
      }
    }
  }
  if (!target) return fail(AppError::window_not_found(id));
  auto img = capture_of(*target);
  if (!img) return fail(std::move(img.error()));
  // The hash and the tiles both come from the full-size grey image, so they describe the same
  // pixels as the PNG.
  GreyImage grey = grey_of(*img);
  std::string dhash = hex16(grey_dhash(grey));
  std::string tiles = tile_signature(grey);
  auto png = encode(*img);
  if (!png) return fail(std::move(png.error()));
  int64_t now = now_unix_ms();
  // The id and title are those of the window captured, which after the title fallback can differ
  // from the id asked for.
  return Json{{"id", target->id},
              {"title", target->title},
              {"width", img->width},
              {"height", img->height},
              {"png", std::move(*png)},
              {"captured_at_ms", static_cast<uint64_t>(now < 0 ? 0 : now)},
              {"dhash", dhash},
              {"tiles", tiles}};
}

// Takes the id alone, with no fallback by title, and turns down a window listed as minimized
// before trying to capture it.
Result<Json> window_thumbnail(uint32_t id) {
  auto wins = window_enumerate();
  if (!wins) return fail(std::move(wins.error()));
  const TopLevelWindow* target = by_id(*wins, id);
  if (!target) return fail(AppError::window_not_found(id));
  if (target->is_minimized) return fail(capture_error(minimized_text(id)));
  auto img = capture_of(*target);
  if (!img) return fail(std::move(img.error()));
  uint32_t tw = 0, th = 0;
  // The width is always 96, so narrow windows are enlarged: 2 by 30,000 pixels would become 96 by
  // 1,440,000, over 138 million. The product is taken in 64 bits so that it cannot wrap below the
  // limit.
  thumbnail_size(img->width, img->height, tw, th);
  // A very tall, narrow window would make a thumbnail far larger than itself.
  if (static_cast<uint64_t>(tw) * th > kMaxCapturePixels) {
    return fail(capture_error("window " + std::to_string(id) + " would give a thumbnail of 96x" + std::to_string(th) +
                              " pixels, more than the capture limit of " + std::to_string(kMaxCapturePixels) +
                              " pixels"));
  }
  auto png = encode(rgba_resize(*img, tw, th));
  if (!png) return fail(std::move(png.error()));
  return Json{{"id", id}, {"thumbnail", std::move(*png)}};
}

}  // namespace korvane
