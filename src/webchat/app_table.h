// The web chat apps the core knows: each app's start page, its page readers
// and its engine kind. The start pages' hosts are settings, their paths fixed.
#pragma once
#include <optional>
#include <string>

#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

enum class WebEngineKind { WhatsAppStore = 0, TelegramStore = 1, General = 2 };

struct WebAppProfile {
  std::string start_page;
  std::optional<int> chat_list_reader;  // snippet number
  std::optional<int> login_qr_reader;   // snippet number
  WebEngineKind engine = WebEngineKind::General;
};

// The app's row with its built-in start page; app names match byte for byte.
Result<WebAppProfile> web_app_profile(const std::string& app);
// The same with the start page's host taken from the setting
// "web_start_host_<app>" when it is set (a JSON text such as
// "http://127.0.0.1:8080": a page on this computer only).
Result<WebAppProfile> web_app_profile(DbState& db, const std::string& app);
// The start page with its scheme and host replaced by origin; nothing when
// origin is not a bare http(s) origin on a loopback address or localhost.
std::optional<std::string> web_start_page_on(const std::string& start_page, const std::string& origin);

}  // namespace korvane
