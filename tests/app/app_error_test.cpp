/*
 * Checks the fixed text an AppError turns into and the kind word read back from the front of such
 * a text. One table walks the whole ErrorKind enumeration, a second test pins edge values and the
 * quoted JSON forms, and a third gives the word reader bare strings, including ones with no kind.
 * The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "kernel/app_error.h"

using namespace korvane;

TEST(AppError, TextOfEveryKindInDeclaredOrder) {
  struct Row {
    ErrorKind kind;
    const char* text;
    const char* word;
  };
  // Rows must stand in the enumeration's order, since the loop compares each kind's numeric value
  // with its row index. Three kinds share the word "window", so a word alone does not always
  // identify the kind.
  const Row rows[] = {
      {ErrorKind::Db, "db: m", "db"},
      {ErrorKind::LocalModel, "local-model: m", "local-model"},
      {ErrorKind::Grammar, "grammar: m", "grammar"},
      {ErrorKind::ActionToken, "action-token: m", "action-token"},
      {ErrorKind::Act, "act: m", "act"},
      {ErrorKind::Kitchen, "kitchen: m", "kitchen"},
      {ErrorKind::Embedding, "embedding: m", "embedding"},
      {ErrorKind::Mcp, "mcp: m", "mcp"},
      {ErrorKind::McpOffline, "mcp-offline: m", "mcp-offline"},
      {ErrorKind::McpSigninTimeout, "mcp-signin-timeout: m", "mcp-signin-timeout"},
      {ErrorKind::McpSigninDeclined, "mcp-signin-declined: m", "mcp-signin-declined"},
      {ErrorKind::McpThrottled, "mcp-throttled: m", "mcp-throttled"},
      {ErrorKind::Web, "web: m", "web"},
      {ErrorKind::WindowEnumeration, "window: enumeration failed: m", "window"},
      {ErrorKind::WindowCapture, "window: capture failed: m", "window"},
      {ErrorKind::WindowImageEncoding, "window: image encoding failed: m", "window"},
      {ErrorKind::WindowNotFound, "window-not-found: id=0", "window-not-found"},
      {ErrorKind::Ocr, "ocr: m", "ocr"},
      {ErrorKind::Uia, "uia: m", "uia"},
      {ErrorKind::CloudModel, "cloud-model: m", "cloud-model"},
      {ErrorKind::Export, "export: m", "export"},
      {ErrorKind::Mod, "mod: m", "mod"},
      {ErrorKind::Download, "download: m", "download"},
      {ErrorKind::Integrity, "integrity: m", "integrity"},
      {ErrorKind::Import, "import: m", "import"},
      {ErrorKind::Restore, "restore: m", "restore"},
      {ErrorKind::Mail, "mail: m", "mail"},
      {ErrorKind::MailAuth, "mail-auth: m", "mail-auth"},
      {ErrorKind::MailUnreachable, "mail-unreachable: m", "mail-unreachable"},
      {ErrorKind::MailThrottled, "mail-throttled: m", "mail-throttled"},
      {ErrorKind::Provider, "provider: m", "provider"},
  };
  // Stops before the loop when a counted kind has no row here.
  ASSERT_EQ(std::size(rows), static_cast<size_t>(kErrorKindCount));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(static_cast<size_t>(r.kind), i);
    // This kind carries a window id instead of a message, so it has its own factory; id 0 gives
    // "id=0".
    AppError e = r.kind == ErrorKind::WindowNotFound ? AppError::window_not_found(0) : AppError::of(r.kind, "m");
    EXPECT_EQ(app_error_text(e), r.text);
    // Reads the word from the table's text, not from e, so a wrong app_error_text cannot fail this
    // check too.
    EXPECT_EQ(app_error_kind_word(r.text), r.word) << r.text;
  }
}

TEST(AppError, EdgeTexts) {
  EXPECT_EQ(app_error_text(AppError::db("")), "db: ");
  // The largest 32-bit unsigned id; passing through a signed int would print -1.
  EXPECT_EQ(app_error_text(AppError::window_not_found(4294967295u)), "window-not-found: id=4294967295");
  EXPECT_EQ(app_error_text(AppError::window_not_found(42)), "window-not-found: id=42");
  // The serialised form is a JSON string holding exactly the text.
  EXPECT_EQ(app_error_to_json(AppError::db("a \"q\"")), "\"db: a \\\"q\\\"\"");
  EXPECT_EQ(app_error_to_ipc(AppError::act("x")), "\"act: x\"");
}

TEST(AppError, KindWordReading) {
  struct Row {
    const char* text;
    const char* word;
  };
  // An empty word means no kind was recognised. "db:" ends at its colon, so it fails the same
  // white space rule as "db:x".
  const Row rows[] = {
      {"db: restore: inner", "db"},                  // only the first word counts
      {"window: capture failed: x", "window"},
      {"Command foo not found", ""},                 // shell texts have no kind
      {"invalid args `a` for command `b`: c", ""},
      {"nokind: x", ""},                             // not one of the words
      {"db:x", ""},                                  // colon must be followed by white space
      {"db:", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(app_error_kind_word(r.text), r.word) << r.text;
}
