/*
 * Looks up the fixed row of a web chat app and, when a setting asks for it, moves its start page
 * to another origin. The lookup by name alone gives the built-in row; the overload with a database
 * starts from that row, reads the app's setting and lets web_start_page_on build the new address.
 * That function accepts an origin only after loopback_authority has confirmed its host.
 */
#include "webchat/app_table.h"

#include <arpa/inet.h>

#include "common/json.h"
#include "store/settings.h"
#include "webchat/page_script.h"

namespace korvane {

namespace {

// The setting comes back with a backup and sits in the operator's signed-in
// browser profile, so it may only point at a page on this computer (the
// stand-in pages the program is tried against), never at another host.
bool loopback_authority(const std::string& authority) {
  // Brackets protect the colons of an IPv6 host: "[::1]:8080" splits into ::1 and 8080. Without
  // them the last colon splits, so a bare ::1 leaves ":" as the host and is refused.
  std::string host = authority, port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    if (!port.empty()) port.erase(0, 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

Result<WebAppProfile> web_app_profile(const std::string& app) {
  auto page = [](int n) { return std::string(web_script_snippet(n)); };
  if (app == "messenger") return WebAppProfile{page(kStartPageMessenger), {}, {}, WebEngineKind::General};
  if (app == "instagram") return WebAppProfile{page(kStartPageInstagram), {}, {}, WebEngineKind::General};
  if (app == "whatsapp")
    return WebAppProfile{page(kStartPageWhatsapp), kWhatsappChats, kLoginQr, WebEngineKind::WhatsAppStore};
  if (app == "telegram") return WebAppProfile{page(kStartPageTelegram), kTelegramChats, {}, WebEngineKind::TelegramStore};
  return fail(AppError::web("unknown web app: " + app));
}

std::optional<std::string> web_start_page_on(const std::string& start_page, const std::string& origin) {
  size_t scheme_end = origin.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : origin.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string authority = origin.substr(scheme_end + 3);
  // One closing slash is dropped; a second one stays and is refused by the loop below.
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  if (authority.empty()) return std::nullopt;
  for (unsigned char c : authority) {
    // A bare host[:port]: no path, query, user part or blanks.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return std::nullopt;
  }
  if (!loopback_authority(authority)) return std::nullopt;
  // The search for the path starts behind "://", or the scheme's own slashes would be found first.
  // The path is kept to the end of the text, query included.
  size_t at = start_page.find("://");
  size_t path = at == std::string::npos ? std::string::npos : start_page.find('/', at + 3);
  return scheme + "://" + authority + (path == std::string::npos ? "" : start_page.substr(path));
}

Result<WebAppProfile> web_app_profile(DbState& db, const std::string& app) {
  // Comes first, so that an unknown app fails before its name is made part of a setting key.
  auto p = web_app_profile(app);
  if (!p) return p;
  auto row = db_read_setting(db, "web_start_host_" + app);
  if (!row) return fail(row.error());
  if (!*row) return p;
  auto v = json_parse(**row);
  std::optional<std::string> page;
  if (v && v->is_string()) page = web_start_page_on(p->start_page, v->get<std::string>());
  // A setting that is present but unusable is an error; falling back to the built-in page would
  // hide it.
  if (!page) return fail(AppError::web("the start host setting of " + app + " is not an http(s) origin"));
  p->start_page = *page;
  return p;
}

}  // namespace korvane
