// The embedded interface: lookup of one file by key, the script digests the
// page's security policy names, and the fallback chain a request follows.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_source.h"

namespace korvane {

// The uncompressed bytes of a file, or nothing when the table has no such key.
std::optional<std::string> ui_asset_get(std::string_view key);
// The script digests followed by the page's own (none for "/index.html").
std::vector<std::string> ui_asset_csp_digests(std::string_view page_key);
std::vector<std::string> ui_asset_keys();

// Serves a request path: exact, then +".html", then +"/index.html", then
// "index.html". Nothing only when even index.html is missing.
std::optional<ServedAsset> ui_asset_serve(std::string_view path);

// The content-security policy of the page, with the digests added to script-src.
std::string ui_page_csp(std::string_view page_key);

}  // namespace korvane
