/*
 * Fetches model files over HTTP with libcurl into a partial file beside the target, hashing as it
 * writes. download_assets_from walks the rows of a scope, and model_download_run takes one row
 * through lock, disk check, attempts and rename. Each attempt gets a fresh Transfer, which the
 * header, body and tick callbacks fill in while curl_easy_perform runs; run_attempt then turns it
 * into an AttemptEnd that the attempt loop acts on. The cancel count is noted once per call, so a
 * cancel during one row also stops the rows after it.
 */
#include "models/downloads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/plain_text.h"
#include "common/utf8.h"

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace korvane {

namespace {


// curl_global_init has to run before the first handle is made and is not thread-safe in every
// libcurl build, so call_once makes parallel downloads share a single run.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Deleter for the handle in model_download_run, which has many early returns after the handle
// exists.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// How one attempt ended.
struct AttemptEnd {
  // Only Retry leads to another attempt. Fatal and Stopped end the row with the .part left in
  // place, and Integrity ends it after a digest mismatch.
  enum Kind { Complete, Retry, Fatal, Stopped, Integrity } kind = Retry;
  std::string text;
};

// The state of one request, shared with libcurl's callbacks.
struct Transfer {
  // Most members are references into the caller's frame, so a Transfer must not outlive the
  // attempt it was made for.
  Transfer(const ModelAsset& r, const fs::path& p, uint64_t off, const KillSwitchState& k, uint64_t n,
           const Channel& c, const DownloadHooks& hk, CURL* h)
      : row(r), part(p), offset(off), ks(k), noted(n), ch(c), hooks(hk), handle(h) {}
  const ModelAsset& row;
  const fs::path& part;
  // Size of the .part when the attempt began. Above zero it is the start of the requested range,
  // and begin_body checks it against the bytes it rehashes.
  uint64_t offset = 0;
  const KillSwitchState& ks;
  uint64_t noted = 0;
  const Channel& ch;
  const DownloadHooks& hooks;
  CURL* handle = nullptr;

  std::optional<uint64_t> content_length;  // of the latest response's headers
  std::optional<uint64_t> range_total;
  bool began = false;        // the final response's status was acted on
  bool unresumable = false;  // the server answered 416
  // Set by a callback that has decided the outcome. It must be read before curl's own result,
  // because curl reports only a general write or abort error when a callback stops it.
  std::optional<AttemptEnd> end;
  int fd = -1;
  // Covers the file from its first byte, resumed bytes included, so the final check need not read
  // the file again.
  Sha256 sha;
  // written also counts from the start of the file, not from the resume point. A total of 0 means
  // the size is not known.
  uint64_t written = 0, total = 0;
  steady_clock::time_point last{};

  ~Transfer() { close_part(); }
  // Resetting fd makes a second call do nothing, so run_attempt can close early and the destructor
  // still covers the other paths.
  void close_part() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Accepts digits only: empty text, a sign, a space or a value above 64 bits gives nullopt.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. For 18446744073709551615 the limit (max - 5) /
    // 10 equals v and it passes; with a last digit of 6 the limit is one lower and the value is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// libcurl passes one complete header line per call, for redirects as well as the final answer.
// Returning any count other than len would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect or an interim answer came first): its own headers only.
    t.content_length.reset();
    t.range_total.reset();
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and leaves here.
  if (colon == std::string_view::npos) return len;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string_view value = trim_unicode_space(line.substr(colon + 1));
  if (name == "content-length") {
    t.content_length = decimal(value);
  } else if (name == "content-range" && visible_ascii(value)) {
    t.range_total = content_range_total(value);
  }
  return len;
}

// Acts on the final response's status before its first body byte is kept.
void begin_body(Transfer& t) {
  // Set before anything can fail, so that neither a later chunk nor run_attempt acts on the status
  // twice. It also switches the error text from "request failed" to "stream error".
  t.began = true;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  auto c = classify_download_status(status, t.offset, t.content_length, t.range_total);
  switch (c.kind) {
    case DownloadStatusClass::Full:
      // The answer holds the whole file even if a range was asked for, so the old partial bytes
      // are truncated away and the digest and count start again.
      t.fd = ::open(t.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (t.fd < 0) {
        t.end = AttemptEnd{AttemptEnd::Retry, "create .part: " + errno_text(errno)};
        return;
      }
      t.sha = Sha256();
      t.written = 0;
      t.total = c.total;
      break;
    case DownloadStatusClass::Partial: {
      t.sha = Sha256();
      // The digest has to include the bytes already on disk, so they are read through before new
      // ones are appended.
      auto seeded = feed_file_sha256(t.part, t.sha);
      if (!seeded) {
        t.end = AttemptEnd{AttemptEnd::Retry, seeded.error()};
        return;
      }
      // If 1000 bytes were there when the range was requested and 900 are there now, appending
      // would leave a gap. The next attempt measures the file again.
      if (*seeded != t.offset) {
        t.end = AttemptEnd{AttemptEnd::Retry, "part changed during hash seed (" + std::to_string(*seeded) +
                                                  " != " + std::to_string(t.offset) + ")"};
        return;
      }
      t.fd = ::open(t.part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (t.fd < 0) {
        t.end = AttemptEnd{AttemptEnd::Retry, "open .part (append): " + errno_text(errno)};
        return;
      }
      t.written = t.offset;
      t.total = c.total;
      break;
    }
    case DownloadStatusClass::RangeNotSatisfiable:
      // No file is opened here: on_body aborts the transfer and run_attempt goes on to examine the
      // .part.
      t.unresumable = true;
      return;
    case DownloadStatusClass::Retry:
      t.end = AttemptEnd{AttemptEnd::Retry, c.message};
      return;
    case DownloadStatusClass::Fatal:
      t.end = AttemptEnd{AttemptEnd::Fatal, c.message};
      return;
  }
  // Starts the spacing clock, so the first progress record comes no sooner than 400 ms after the
  // body began.
  t.last = t.hooks.now();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  if (!t.began) begin_body(t);
  // The body of an error answer ends here and never reaches the .part, since fd is open only after
  // Full or Partial.
  if (t.end || t.unresumable) return CURL_WRITEFUNC_ERROR;
  if (auto reason = download_stop_reason(t.ks, t.noted)) {
    t.end = AttemptEnd{AttemptEnd::Stopped, *reason};
    return CURL_WRITEFUNC_ERROR;
  }
  size_t done = 0;
  while (done < len) {
    // write may take fewer bytes than asked, so the loop goes on from done, and an interrupted
    // call is simply repeated.
    ssize_t n = ::write(t.fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A local write error such as a full disk would most likely come back at once, so it ends
      // the row instead of using up attempts.
      t.end = AttemptEnd{AttemptEnd::Fatal, "write error: " + errno_text(errno)};
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(n);
  }
  // Runs only once the whole chunk is on disk, which keeps the digest, the count and the file in
  // step.
  t.sha.update(data, len);
  t.written += len;
  auto now = t.hooks.now();
  if (now - t.last >= kProgressSpacing) {
    send_asset_progress(t.ch, progress_bytes(t.row.id, t.written, t.total));
    t.last = now;
  }
  return len;
}

// Called by libcurl about once a second even while no byte arrives, so a
// stalled server cannot hold a download past the panic stop or a cancel.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort the transfer; the reason is already in end.
  if (t.end) return 1;
  if (auto reason = download_stop_reason(t.ks, t.noted)) {
    t.end = AttemptEnd{AttemptEnd::Stopped, *reason};
    return 1;
  }
  return 0;
}

// A 416 may mean that the .part already holds the whole file, for instance when an earlier run
// ended just before the rename. The pinned digest decides: a match completes the row without
// fetching a byte.
AttemptEnd after_unresumable(Transfer& t) {
  auto check = check_unresumable_part(t.part, t.row.sha256, t.offset);
  if (!check.complete) return {AttemptEnd::Retry, check.message};
  send_asset_progress(t.ch, progress_bytes(t.row.id, check.bytes, check.bytes));
  return {AttemptEnd::Complete, {}};
}

AttemptEnd run_attempt(Transfer& t, const std::string& url) {
  CURL* h = t.handle;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string range = std::to_string(t.offset) + "-";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An offset of 1000 asks for "1000-", which is everything from byte 1000 on. The null matters
  // because the handle is reused and would otherwise keep the range of an earlier attempt.
  curl_easy_setopt(h, CURLOPT_RANGE, t.offset > 0 ? range.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl leaves progress callbacks off by default, and without this on_tick would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(h);
  // errbuf dies with this call while the handle lives on, so the handle must not keep a pointer to
  // it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  t.close_part();

  if (t.end) return *t.end;
  if (t.unresumable) return after_unresumable(t);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error, hence the general text as a substitute.
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return {AttemptEnd::Retry, (t.began ? "stream error: " : "request failed: ") + cause};
  }
  if (!t.began) {  // an answer without a body
    begin_body(t);
    t.close_part();
    if (t.end) return *t.end;
    if (t.unresumable) return after_unresumable(t);
  }
  send_asset_progress(t.ch, progress_bytes(t.row.id, t.written, t.total));
  // A short file is not a damaged one: with 700 of 1000 bytes the .part stays and the next attempt
  // asks from 700. With an unknown total the digest alone decides.
  if (t.total != 0 && t.written < t.total) {
    return {AttemptEnd::Retry, "incomplete: " + std::to_string(t.written) + "/" + std::to_string(t.total) +
                                   " bytes. Will resume"};
  }
  if (digest_equal(t.sha.hex(), t.row.sha256)) return {AttemptEnd::Complete, {}};
  // Moving the bad file away keeps the next download from resuming on top of it.
  auto moved = quarantine_model_file(t.part);
  std::string where = moved ? path_text(*moved) : "(quarantine failed: " + moved.error() + ")";
  return {AttemptEnd::Integrity,
          "integrity check failed. The downloaded file did not match its pinned fingerprint and was quarantined (" +
              where + "), never loaded"};
}

Status fail_with_record(const Channel& ch, const std::string& id, AppError e) {
  // Must come before the move below, since it reads e.message.
  send_asset_progress(ch, progress_error(id, e.message));
  return fail(std::move(e));
}

// Stops at the largest value, because a wrapped sum would make a huge need look small and pass the
// disk check.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

DownloadHooks default_download_hooks() {
  DownloadHooks h;
  h.now = [] { return steady_clock::now(); };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.free_bytes = [](const fs::path& p) { return volume_free_bytes(p); };
  return h;
}

std::optional<std::string> download_stop_reason(const KillSwitchState& ks, uint64_t noted) {
  if (kill_switch_is_paused(ks)) return std::string(kDownloadPausedText);
  // Comparing counts leaves no flag to reset: a download started after a cancel notes the new
  // value and runs.
  if (download_cancel_counter().load() != noted) return std::string(kDownloadCancelledText);
  return std::nullopt;
}

Status model_download_run(const ModelAsset& row, const KillSwitchState& ks, uint64_t noted, const Channel& ch,
                          const DownloadHooks& hooks) {
  if (trim_unicode_space(row.sha256).empty()) {
    return fail(AppError::download("download refused for " + row.id +
                                   ": no integrity fingerprint is pinned for this file yet. Fail closed (nothing "
                                   "was fetched)"));
  }
  auto final_path = asset_path(row);
  if (!final_path) return fail(final_path.error());
  const fs::path& fin = *final_path;
  if (is_present_file(fin)) {
    send_asset_progress(ch, progress_done(row.id, fin));
    return {};
  }
  std::error_code ec;
  fs::create_directories(fin.parent_path(), ec);
  // Another process may create the directory at the same moment, so an error counts only if the
  // directory is still not there.
  if (ec && !fs::is_directory(fin.parent_path())) return fail(AppError::download("create dir: " + ec.message()));

  const fs::path part = path_with_suffix(fin, ".part");
  const fs::path lock_path = path_with_suffix(fin, ".fetch-lock");
  auto first = acquire_fetch_lock(lock_path);
  if (!first) return fail(first.error());
  // Declared outside the branches so that the lock covers the writes to the .part and the rename
  // further down.
  FetchLock lock;
  if (first->kind == FetchLockOutcome::Acquired) {
    lock = std::move(first->lock);
  } else {
    // Another fetcher has it: show its progress until it lets go.
    int refusals = 0;
    while (true) {
      if (auto reason = download_stop_reason(ks, noted)) {
        return fail_with_record(ch, row.id, AppError::download(*reason));
      }
      auto again = acquire_fetch_lock(lock_path);
      if (!again) {
        send_asset_progress(ch, progress_error(row.id, app_error_text(again.error())));
        return fail(again.error());
      }
      if (again->kind == FetchLockOutcome::Acquired) {
        lock = std::move(again->lock);
        break;
      }
      if (again->kind == FetchLockOutcome::Busy) {
        // Busy shows a real fetcher at work, so only refusals in a row count. The seventh gives
        // up, after six waits of 500 ms or about three seconds, so a brief denial does not end the
        // wait.
        refusals = 0;
      } else if (++refusals > 6) {
        AppError e = AppError::download(
            "the shared model store refuses the download lock at " + path_text(lock_path) +
            ". Nothing is downloading it, the path itself is denying access (a read-only file or a folder under that "
            "name, or permissions on the models directory). Nothing was fetched.");
        send_asset_progress(ch, progress_error(row.id, app_error_text(e)));
        return fail(std::move(e));
      }
      // The other fetcher writes to the same .part, so its size on disk serves as the progress
      // figure.
      send_asset_progress(ch, progress_bytes(row.id, regular_file_size(part).value_or(0), row.size));
      hooks.sleep(kLockPoll);
    }
    // The fetcher that held the lock may have finished the file during the wait.
    if (is_present_file(fin)) {
      lock.release();
      send_asset_progress(ch, progress_done(row.id, fin));
      return {};
    }
  }

  uint64_t have = regular_file_size(part).value_or(0);
  if (auto free = hooks.free_bytes(fin)) {
    // Only the missing bytes count: for a row of 1000 with 400 on disk the need is 600 plus the
    // reserve. A .part larger than the row counts as 0 instead of wrapping.
    uint64_t need = saturating_add(row.size > have ? row.size - have : 0, kDiskReserveBytes);
    if (*free < need) {
      return fail_with_record(ch, row.id,
                              AppError::download("Not enough disk space for " + row.display_name + ": need ~" +
                                                 approx_size_text(need) + " free, have ~" + approx_size_text(*free) +
                                                 "."));
    }
  }

  curl_init_once();
  // One handle serves all attempts, which lets libcurl reuse its connection between them.
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) {
    return fail(AppError::download(
        "Korvane couldn't get ready to download. Close the app and open it again (the HTTP client could not be "
        "created)"));
  }
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_USERAGENT, kDownloadUserAgent);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, hooks.request_timeout_s);
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  bool complete = false;
  for (int k = 1; k <= kDownloadAttempts && !complete; ++k) {
    if (kill_switch_is_paused(ks)) return fail(AppError::download(kDownloadPausedText));
    if (download_cancel_counter().load() != noted) {
      return fail_with_record(ch, row.id, AppError::download(kDownloadCancelledText));
    }
    if (row.urls.empty()) return fail_with_record(ch, row.id, AppError::download("no download address for " + row.id));
    // Attempts rotate through the addresses: with two of them, attempts 1 to 4 use the first,
    // second, first and second.
    const std::string& url = row.urls[static_cast<size_t>(k - 1) % row.urls.size()];
    // The size is read again for each attempt, so a retry goes on from the last byte the previous
    // one wrote.
    Transfer t(row, part, regular_file_size(part).value_or(0), ks, noted, ch, hooks, h);
    AttemptEnd end = run_attempt(t, url);
    switch (end.kind) {
      case AttemptEnd::Complete:
        complete = true;
        break;
      case AttemptEnd::Retry:
        if (k < kDownloadAttempts) {
          // The wait doubles: 500, 1000 and 2000 ms after the first three attempts. A fourth
          // failure returns below without waiting.
          hooks.sleep(kFirstBackoff * (1 << (k - 1)));
          break;
        }
        return fail_with_record(
            ch, row.id,
            AppError::download(end.text + " (attempts exhausted, the partial file is kept and resumes next time)"));
      case AttemptEnd::Fatal:
      case AttemptEnd::Stopped:
        return fail_with_record(ch, row.id, AppError::download(end.text));
      case AttemptEnd::Integrity:
        return fail_with_record(ch, row.id, AppError::integrity(end.text));
    }
  }

  if (is_present_file(fin)) {  // another fetcher finished first
    fs::remove(part, ec);
    send_asset_progress(ch, progress_done(row.id, fin));
    return {};
  }
  // Both names are in the same directory, so the rename is a single step and no reader finds a
  // half-written file under the final name.
  fs::rename(part, fin, ec);
  if (ec) return fail(AppError::download("rename .part: " + ec.message()));
  send_asset_progress(ch, progress_done(row.id, fin));
  return {};
}

Status download_assets_from(const std::vector<ModelAsset>& catalog, const std::string& scope,
                            const KillSwitchState& ks, const Channel& ch, const DownloadHooks& hooks) {
  if (kill_switch_is_paused(ks)) return fail(AppError::download(kDownloadPausedText));
  uint64_t noted = download_cancel_counter().load();
  auto rows = resolve_download_scope(catalog, scope);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    if (locate_installed_asset(row)) {
      // An installed row still sends its done record, so a listener hears about it although
      // nothing is fetched.
      if (auto p = asset_path(row)) send_asset_progress(ch, progress_done(row.id, *p));
      continue;
    }
    auto r = model_download_run(row, ks, noted, ch, hooks);
    if (!r) return r;
  }
  return {};
}

Status download_assets(KillSwitchState& ks, const std::string& scope, Channel on_progress) {
  return download_assets_from(model_catalog(), scope, ks, on_progress, default_download_hooks());
}

}  // namespace korvane
