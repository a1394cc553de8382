// The one error type every command fails with, and its text: a kind prefix
// followed by the message. The interface tells kinds apart by that prefix.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane {

enum class ErrorKind : uint8_t {
  Db,
  LocalModel,
  Grammar,
  ActionToken,
  Act,
  Kitchen,
  Embedding,
  Mcp,
  McpOffline,
  McpSigninTimeout,
  McpSigninDeclined,
  McpThrottled,
  Web,
  WindowEnumeration,
  WindowCapture,
  WindowImageEncoding,
  WindowNotFound,
  Ocr,
  Uia,
  CloudModel,
  Export,
  Mod,
  Download,
  Integrity,
  Import,
  Restore,
  Mail,
  MailAuth,
  MailUnreachable,
  MailThrottled,
  Provider,
};
inline constexpr int kErrorKindCount = 31;

struct AppError {
  ErrorKind kind = ErrorKind::Db;
  std::string message;     // every kind but WindowNotFound
  uint32_t window_id = 0;  // WindowNotFound only

  static AppError db(std::string m) { return {ErrorKind::Db, std::move(m)}; }
  static AppError local_model(std::string m) { return {ErrorKind::LocalModel, std::move(m)}; }
  static AppError grammar(std::string m) { return {ErrorKind::Grammar, std::move(m)}; }
  static AppError action_token(std::string m) { return {ErrorKind::ActionToken, std::move(m)}; }
  static AppError act(std::string m) { return {ErrorKind::Act, std::move(m)}; }
  static AppError kitchen(std::string m) { return {ErrorKind::Kitchen, std::move(m)}; }
  static AppError embedding(std::string m) { return {ErrorKind::Embedding, std::move(m)}; }
  static AppError web(std::string m) { return {ErrorKind::Web, std::move(m)}; }
  static AppError download(std::string m) { return {ErrorKind::Download, std::move(m)}; }
  static AppError integrity(std::string m) { return {ErrorKind::Integrity, std::move(m)}; }
  static AppError import_(std::string m) { return {ErrorKind::Import, std::move(m)}; }
  static AppError restore(std::string m) { return {ErrorKind::Restore, std::move(m)}; }
  static AppError window_not_found(uint32_t id) { return {ErrorKind::WindowNotFound, {}, id}; }
  static AppError of(ErrorKind k, std::string m) { return {k, std::move(m)}; }
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// The text prefix of a kind, e.g. "db: " or "window-not-found: id=".
std::string_view app_error_prefix(ErrorKind kind);
// Writes the error's text (prefix + message, nothing added) into sink.
void app_error_fmt(const AppError& e, std::string& sink);
std::string app_error_text(const AppError& e);
// The error as JSON: a JSON string holding exactly its text.
std::string app_error_to_json(const AppError& e);
// The rejection value a failed call delivers to the page (the JSON string).
std::string app_error_to_ipc(AppError e);
// The kind word the interface reads off a rejection text: the run of
// lower-case letters and hyphens before ": ", if it is one of the 29 words.
std::string_view app_error_kind_word(std::string_view text);

}  // namespace korvane
