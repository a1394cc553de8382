/*
 * Serves the embedded interface files. A request path is turned into up to four table keys; the
 * first one present is unpacked from its Brotli stream and returned with a MIME type and, for
 * HTML, a content-security policy that names the script digests. The asset table is constant data,
 * so requests share nothing that changes.
 */
#include "app/ui_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/ui_assets_table.h"

namespace korvane {

namespace {

// Binary search, so the table must be sorted by key in byte order; an entry out of place could be
// missed.
const AssetEntry* find(std::string_view key) {
  const AssetEntry* begin = kUiAssets;
  const AssetEntry* end = kUiAssets + kUiAssetCount;
  auto it = std::lower_bound(begin, end, key, [](const AssetEntry& e, std::string_view k) {
    return std::string_view(e.key) < k;
  });
  // lower_bound gives the first entry not below the key, which can be the end or a different key.
  if (it == end || std::string_view(it->key) != key) return nullptr;
  return it;
}

std::string mime_of(std::string_view key) {
  // The extension runs from the last dot, dot included, and is matched case-sensitively:
  // "/a.min.js" gives ".js". Without a dot it is empty and the generic type is returned.
  auto ext = key.substr(key.rfind('.') == std::string_view::npos ? key.size() : key.rfind('.'));
  struct M {
    const char* ext;
    const char* mime;
  };
  static const M table[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".json", "application/json"}, {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".pfb", "application/octet-stream"},
      {".bcmap", "application/octet-stream"}, {".ico", "image/x-icon"},
  };
  for (const auto& m : table)
    if (ext == m.ext) return m.mime;
  return "application/octet-stream";
}

bool debug_enabled() {
  // The environment is read once, on the first call, and that answer is kept.
  static const bool on = std::getenv("KORVANE_DEBUG") != nullptr;
  return on;
}

}  // namespace

std::optional<std::string> ui_asset_get(std::string_view key) {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  std::string out(e->size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out, so a stream that
  // unpacks to fewer bytes than the table states is refused too.
  size_t decoded = e->size;
  auto rc = BrotliDecoderDecompress(e->packed, ui_blob() + e->offset, &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->size) {
    std::fprintf(stderr, "[korvane-harness] embedded asset %s failed to decompress\n", e->key);
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> ui_asset_csp_digests(std::string_view) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kUiScriptDigestCount; ++i) out.emplace_back(kUiScriptDigests[i]);
  return out;
}

std::vector<std::string> ui_asset_keys() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kUiAssetCount; ++i) out.emplace_back(kUiAssets[i].key);
  return out;
}

std::string ui_page_csp(std::string_view page_key) {
  std::string script_src = "script-src 'self'";
  for (const auto& d : ui_asset_csp_digests(page_key)) script_src += " " + d;
  // The command channel is a script message handler, not a connection, so
  // connect-src needs no channel origin beyond the page's own.
  return "default-src 'self'; " + script_src +
         "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; "
         "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
}

std::optional<ServedAsset> ui_asset_serve(std::string_view path) {
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  // "/" is empty by now and asks for the front page. "/docs/" has become "docs" and tries /docs,
  // /docs.html, /docs/index.html and then /index.html.
  if (p.empty()) p = "index.html";
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& key = candidates[i];
    if (find(key)) {
      auto bytes = ui_asset_get(key);
      // A key that is found but can't be unpacked ends the request; later candidates are not
      // tried.
      if (!bytes) return std::nullopt;
      ServedAsset a{key, std::move(*bytes), mime_of(key), std::nullopt};
      if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0) a.csp = ui_page_csp(key);
      return a;
    }
    if (debug_enabled() && i + 1 < std::size(candidates)) {
      std::fprintf(stderr, "[korvane-harness] asset %s missing, trying %s\n", key.c_str(), candidates[i + 1].c_str());
    }
  }
  return std::nullopt;
}

}  // namespace korvane
