/*
 * Builds the text of an error from its kind and reads the kind word back out of such a text. Both
 * directions use one prefix table, so a changed prefix alters what is written and what is
 * recognized together. The JSON and IPC forms wrap the same text.
 */
#include "kernel/app_error.h"

#include <array>

#include "common/json.h"

namespace korvane {

namespace {
// Indexed by the enum's value, so the order must follow ErrorKind exactly. A missing entry still
// compiles and leaves an empty prefix at the end.
constexpr std::array<std::string_view, kErrorKindCount> kPrefixes = {
    "db: ",
    "local-model: ",
    "grammar: ",
    "action-token: ",
    "act: ",
    "kitchen: ",
    "embedding: ",
    "mcp: ",
    "mcp-offline: ",
    "mcp-signin-timeout: ",
    "mcp-signin-declined: ",
    "mcp-throttled: ",
    "web: ",
    "window: enumeration failed: ",
    "window: capture failed: ",
    "window: image encoding failed: ",
    "window-not-found: id=",
    "ocr: ",
    "uia: ",
    "cloud-model: ",
    "export: ",
    "mod: ",
    "download: ",
    "integrity: ",
    "import: ",
    "restore: ",
    "mail: ",
    "mail-auth: ",
    "mail-unreachable: ",
    "mail-throttled: ",
    "provider: ",
};
}  // namespace

std::string_view app_error_prefix(ErrorKind kind) { return kPrefixes[static_cast<size_t>(kind)]; }

void app_error_fmt(const AppError& e, std::string& sink) {
  sink += app_error_prefix(e.kind);
  // This kind ignores the message and prints the id: 42 gives "window-not-found: id=42".
  if (e.kind == ErrorKind::WindowNotFound) {
    sink += std::to_string(e.window_id);
  } else {
    sink += e.message;
  }
}

std::string app_error_text(const AppError& e) {
  std::string s;
  app_error_fmt(e, s);
  return s;
}

std::string app_error_to_json(const AppError& e) { return json_dump(Json(app_error_text(e))); }

std::string app_error_to_ipc(AppError e) { return app_error_to_json(e); }

std::string_view app_error_kind_word(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && ((text[n] >= 'a' && text[n] <= 'z') || text[n] == '-')) ++n;
  // Needs a word, a colon and one more character, so "db:" alone is refused.
  if (n == 0 || n + 1 >= text.size() || text[n] != ':') return {};
  char ws = text[n + 1];
  if (ws != ' ' && ws != '\t' && ws != '\n' && ws != '\r') return {};
  std::string_view word = text.substr(0, n);
  for (auto p : kPrefixes) {
    // Compares up to the prefix's first colon, so the three "window: ..." kinds all answer
    // "window". The returned view points into the caller's text.
    if (p.substr(0, p.find(':')) == word) return word;
  }
  return {};
}

}  // namespace korvane
