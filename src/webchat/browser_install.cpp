/*
 * Installs the pinned browser build and answers the path of its executable. The archive is
 * downloaded into memory, compared with the digest, unpacked into a staging folder and then
 * renamed to its final name, so a run that stops halfway leaves no folder that looks finished. The
 * next call clears such leftovers before it starts again. An executable already in place ends the
 * call at once, without a download.
 */
#include "webchat/browser_install.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <fstream>

#include "common/digest.h"

namespace korvane {
namespace fs = std::filesystem;

namespace {

// libcurl calls this for each piece it receives and aborts the transfer when the returned count
// differs from the size it passed.
size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// A relative name that stays inside the folder; absolute names and names
// that climb out are refused.
bool safe_entry_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos) return false;
  fs::path p(name);
  // Whole path parts are compared, so "a..b" passes while "a/../b" is refused.
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

}  // namespace

Result<fs::path> web_install_browser(const fs::path& browser_dir, const WebLaunchConfig& cfg,
                                     const std::string& wanted) {
  const fs::path cft = browser_dir / "cft";
  const fs::path staging = browser_dir / "cft.extracting";
  const fs::path rel_exe = fs::path("chrome-linux64") / "chrome";
  std::error_code ec;
  // The executable marks a finished install, as cft gets its name only in the last step. A cft
  // folder without it counts as incomplete and is removed below.
  if (fs::exists(cft / rel_exe, ec)) return cft / rel_exe;
  if (cfg.pinned_sha256.empty())
    return fail(AppError::web("no browser for web chat: '" + wanted +
                              "' was not found on PATH. Install Debian's chromium package (apt install chromium)"));
  if (fs::exists(staging, ec)) {
    fs::remove_all(staging, ec);
    if (ec) return fail(AppError::web("clear crashed CfT extract: " + ec.message()));
  }
  if (fs::exists(cft, ec)) {
    fs::remove_all(cft, ec);
    if (ec) return fail(AppError::web("clear incomplete CfT install: " + ec.message()));
  }
  fs::create_directories(staging, ec);
  if (ec) return fail(AppError::web("create cft staging dir: " + ec.message()));

  CURL* curl = curl_easy_init();
  if (!curl)
    return fail(AppError::web("Korvane couldn't set up the chat window. Close the app and open it again (curl init)"));
  std::string url = cfg.download_host + "/chrome-for-testing-public/" + kBrowserBuildVersion +
                    "/linux64/chrome-linux64.zip";
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3600L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK)
    return fail(AppError::web(std::string("CfT download (") + kBrowserBuildVersion + "): " + curl_easy_strerror(rc)));
  // curl_easy_perform also reports success for an HTTP error page, and it does not follow
  // redirects unless told to, so both of these end here.
  if (status < 200 || status > 299) return fail(AppError::web("CfT download returned " + std::to_string(status)));
  // Nothing downloaded is unpacked, let alone run, unless it is the pinned build.
  if (sha256_hex(body) != cfg.pinned_sha256)
    return fail(AppError::web("CfT download does not match the pinned digest; nothing was unpacked"));

  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the bytes in the ownership of body, which therefore has to outlive the archive.
  zip_source_t* src = zip_source_buffer_create(body.data(), body.size(), 0, &zerr);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr;
  if (!za) {
    // The text belongs to zerr and is copied before zerr is cleared. The source passes to the
    // archive only when the open succeeds, so after a failure it is freed here.
    std::string why = zip_error_strerror(&zerr);
    if (src) zip_source_free(src);
    zip_error_fini(&zerr);
    return fail(AppError::web("CfT zip open: " + why));
  }
  zip_error_fini(&zerr);
  Status result;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && result; i++) {
    zip_stat_t zs;
    if (zip_stat_index(za, i, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME)) {
      result = fail(AppError::web("zip entry " + std::to_string(i) + ": " + zip_strerror(za)));
      break;
    }
    std::string name = zs.name;
    if (!safe_entry_name(name)) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attr);
    // Unix archives keep the file mode in the upper 16 bits of the attributes: 0x81ED0000 gives
    // octal 100755, a regular file with its execute bits set. For other systems the mode stays 0,
    // which is neither a link nor executable.
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attr >> 16) : 0;
    if (S_ISLNK(mode)) continue;  // a link could point the next entry anywhere
    fs::path out = staging / name;
    if (name.back() == '/') {
      fs::create_directories(out, ec);
      // The loop condition tests result, so the continue below still ends the loop after a
      // failure.
      if (ec) result = fail(AppError::web("mkdir: " + ec.message()));
      continue;
    }
    // An archive may list a file without an entry for its folder.
    fs::create_directories(out.parent_path(), ec);
    if (ec) {
      result = fail(AppError::web("mkdir: " + ec.message()));
      break;
    }
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    if (!f) {
      result = fail(AppError::web("create " + out.string() + ": cannot open"));
      break;
    }
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    if (!zf) {
      result = fail(AppError::web("zip entry " + std::to_string(i) + ": " + zip_strerror(za)));
      break;
    }
    char buf[65536];
    zip_int64_t got;
    while ((got = zip_fread(zf, buf, sizeof buf)) > 0) f.write(buf, got);
    zip_fclose(zf);
    // A negative count is a read or decompression error. A failed write leaves the stream in its
    // failed state, so one test after the loop covers all the writes.
    if (got < 0 || !f) {
      result = fail(AppError::web("extract: " + out.string()));
      break;
    }
    f.close();
    if (mode & 0111) fs::permissions(out, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ec);
  }
  // Closes the archive without writing anything back. The loop has no return inside it, so its
  // failures pass here too.
  zip_discard(za);
  if (!result) return fail(result.error());
  if (!fs::exists(staging / rel_exe, ec)) return fail(AppError::web("CfT extract finished but chrome missing"));
  // Both folders have the same parent, so the rename puts the whole tree under its final name in
  // one step.
  fs::rename(staging, cft, ec);
  if (ec) return fail(AppError::web("finalize CfT install: " + ec.message()));
  return cft / rel_exe;
}

}  // namespace korvane
