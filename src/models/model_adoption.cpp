/*
 * Finds model files already on the computer, judges them against catalog rows, and turns a chosen
 * one into the installed copy. The probe scans folders row by row, merges records of the same file
 * and sorts them; it looks at names, sizes and headers, so its best verdict is "unchecked".
 * Adoption repeats that classification, then lets the digest decide, first on the chosen file and
 * again on the temporary copy before the rename. One mutex serialises adoptions. Cleanup shares
 * only the staging folder and catalog lookup with them, and the picker just returns a path.
 */
#include "models/model_adoption.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "platform/file_dialogs.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace korvane {

namespace {

constexpr size_t kChunk = 1048576;
constexpr std::chrono::milliseconds kReportSpacing{400};

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reports at most every 400 ms, and the last figure once at the end.
class Reporter {
 public:
  // The clock starts at construction, so work that ends within 400 ms gives no step report and
  // only the final one. With steps at 300, 450 and 700 ms, only the one at 450 is passed on; the
  // next is due at 850.
  explicit Reporter(const ByteProgress& p) : progress_(p), last_(steady_clock::now()) {}
  void step(uint64_t done, uint64_t total) {
    auto now = steady_clock::now();
    if (now - last_ >= kReportSpacing) {
      // An empty function is allowed and means no reports, which is how the health check digests a
      // file silently.
      if (progress_) progress_(done, total);
      last_ = now;
    }
  }
  void finish(uint64_t done, uint64_t total) {
    if (progress_) progress_(done, total);
  }

 private:
  // A reference, not a copy: the caller's function must outlive the reporter.
  const ByteProgress& progress_;
  steady_clock::time_point last_;
};

// Two adoptions of one row would share the temporary copy; one at a time.
std::mutex g_adopt_mu;

}  // namespace

void to_json(Json& j, const AdoptionRecord& r) {
  j = Json::object();
  j["path"] = r.path;
  j["bytes"] = r.bytes;
  j["source"] = r.source;
  j["asset_id"] = r.asset_id;
  j["verdict"] = r.verdict;
  j["family"] = r.family;
  j["reason"] = r.reason;
  j["in_place"] = r.in_place;
}

void to_json(Json& j, const AdoptProgress& p) {
  j = Json::object();
  j["phase"] = p.phase;
  j["done_bytes"] = p.done_bytes;
  j["total_bytes"] = p.total_bytes;
  j["verdict"] = p.verdict;
  j["reason"] = p.reason;
  j["family"] = p.family;
}

void send_adopt_progress(const Channel& ch, const AdoptProgress& p) { ch.send(Json(p)); }

std::string lower_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(name.substr(dot + 1));
}

// The prefix is matched without regard to case, and the key keeps the family's spelling of it but
// the name's spelling of the rest. Family "alpha-x" and name "Alpha-E4B-q4.gguf" give prefix
// "alpha", then the run from index 6 to 9, so the key is "alpha-E4B". Callers lower-case keys
// before comparing them.
std::optional<std::string> family_key(std::string_view family, std::string_view name) {
  auto hyphen = family.find('-');
  if (hyphen == std::string_view::npos || hyphen == 0) return std::nullopt;
  std::string_view prefix = family.substr(0, hyphen);
  // The name needs at least one character after the prefix and its hyphen. This also keeps the
  // index name[prefix.size()] below within bounds.
  if (name.size() <= prefix.size() + 1) return std::nullopt;
  if (ascii_lower(name.substr(0, prefix.size())) != ascii_lower(prefix) || name[prefix.size()] != '-') {
    return std::nullopt;
  }
  size_t i = prefix.size() + 1;
  size_t end = i;
  while (end < name.size() && ascii_alnum(name[end])) ++end;
  // A name such as "alpha--q4" has the prefix but no letter or digit right after it, so there is
  // no key to compare.
  if (end == i) return std::nullopt;
  return std::string(prefix) + "-" + std::string(name.substr(i, end - i));
}

bool has_gguf_header(const fs::path& path, std::string_view extension) {
  if (extension != "gguf") return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[8];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all eight are in, the
  // file ends or an error occurs. A file shorter than eight bytes fails the test below.
  while (got < sizeof b) {
    ssize_t n = ::read(fd, b + got, sizeof b - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof b || b[0] != 'G' || b[1] != 'G' || b[2] != 'U' || b[3] != 'F') return false;
  // The version is little-endian: bytes 3, 0, 0, 0 give 3. The top byte is widened to unsigned
  // first, because shifting a large value into the sign bit of an int must be avoided.
  uint32_t version = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
  return version >= 1 && version <= 8;
}

// The order of the tests matters. Empty files, other extensions and bad headers drop out first;
// then a family key in the name decides alone, and size and full name count only when there is no
// such key. Match means worth digesting, not proven equal.
CandidateClass classify_candidate(std::string_view row_file, const std::optional<std::string>& row_family,
                                  uint64_t row_size, std::string_view name, uint64_t size, bool header_ok) {
  if (size == 0) return {CandidateClass::Unrelated, {}};
  if (lower_extension(name) != lower_extension(row_file)) return {CandidateClass::Unrelated, {}};
  if (!header_ok) return {CandidateClass::Unrelated, {}};
  if (row_family) {
    auto name_key = family_key(*row_family, name);
    if (name_key) {
      auto row_key = family_key(*row_family, row_file);
      // The name belongs to the family but the row's own file name yields no key, so the two
      // variants cannot be shown to be the same.
      if (!row_key) return {CandidateClass::Related, "other-variant"};
      if (ascii_lower(*row_key) == ascii_lower(*name_key)) {
        if (size == row_size) return {CandidateClass::Match, {}};
        return {CandidateClass::Related, "different-size"};
      }
      // A different key outweighs an equal size: for a row "alpha-E4B.gguf" of 900 bytes, a
      // 900-byte "alpha-E2B.gguf" is still only Related.
      return {CandidateClass::Related, "other-variant"};
    }
  }
  // Without a family key the exact size is enough for a Match, whatever the name, so a renamed
  // download is still found. The digest settles it later.
  if (size == row_size) return {CandidateClass::Match, {}};
  if (ascii_lower(name) == ascii_lower(row_file)) return {CandidateClass::Related, "different-size"};
  return {CandidateClass::Unrelated, {}};
}

// Appends to out and reports no errors: a folder that is missing or cannot be opened adds nothing,
// and a file whose details cannot be read is skipped. Subfolders are not entered.
void scan_place(const ModelAsset& row, const fs::path& folder, const std::string& source, const fs::path& asset,
                std::vector<AdoptionRecord>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string row_ext = lower_extension(row.file);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    std::error_code sec;
    // The type is taken without following links, so a symbolic link to a model is passed over even
    // when its target is a regular file.
    if (e.symlink_status(sec).type() != fs::file_type::regular || sec) continue;
    uint64_t size = e.file_size(sec);
    if (sec) continue;
    std::string name = e.path().filename().native();
    // Classification would reject this extension too, but testing it here avoids opening each
    // unrelated file to read its header.
    if (lower_extension(name) != row_ext) continue;
    bool header = has_gguf_header(e.path(), row_ext);
    auto cls = classify_candidate(row.file, row.family, row.size, name, size, header);
    if (cls.kind == CandidateClass::Unrelated) continue;
    std::optional<std::string> key = row.family ? family_key(*row.family, name) : std::nullopt;
    // The path and the key are turned into text for the reply, while in_place compares the raw
    // paths, so it is true only when the entry's path equals the asset path as spelled.
    out.push_back(AdoptionRecord{path_text(e.path()), size, source, row.id,
                                 cls.kind == CandidateClass::Match ? "unchecked" : "family",
                                 key ? utf8_repair(*key) : std::string(), cls.reason, e.path() == asset});
  }
}

// A file can be recorded several times, once per row it resembles or through two routes to one
// folder. One record is kept per file, the one with the best verdict; on a tie the earlier one
// stays.
std::vector<AdoptionRecord> dedupe_candidates(const std::vector<AdoptionRecord>& records) {
  auto rank = [](const std::string& v) { return v == "unchecked" ? 0 : v == "family" ? 1 : 2; };
  auto key = [](const std::string& p) {
    std::error_code ec;
    fs::path c = fs::canonical(fs::path(p), ec);
    // The resolved path makes different routes to one file compare equal. When it cannot be
    // resolved, the recorded text serves as the key instead.
    return ascii_lower(ec ? p : c.native());
  };
  std::vector<AdoptionRecord> out;
  std::vector<std::string> keys;
  for (const auto& r : records) {
    std::string k = key(r.path);
    auto at = std::find(keys.begin(), keys.end(), k);
    if (at == keys.end()) {
      keys.push_back(k);
      out.push_back(r);
      continue;
    }
    // keys and out grow together, so a position in one is valid in the other. Replacing the record
    // in place keeps that pairing: "family" for the first row and "unchecked" for the second
    // leaves the second row's record in the first one's slot.
    auto& kept = out[static_cast<size_t>(at - keys.begin())];
    if (rank(r.verdict) < rank(kept.verdict)) kept = r;
  }
  return out;
}

std::vector<AdoptionRecord> finish_probe_list(std::vector<AdoptionRecord> records) {
  // The chat model is exempt, so its installed file stays in the list. Records with the verdict
  // "family" stay too, even when they sit at the asset's path.
  std::erase_if(records, [](const AdoptionRecord& r) {
    return r.verdict == "unchecked" && r.in_place && r.asset_id != kChatAssetId;
  });
  // Files worth checking come first, then larger before smaller, then by path, so that the order
  // does not depend on how the folders were listed.
  std::stable_sort(records.begin(), records.end(), [](const AdoptionRecord& a, const AdoptionRecord& b) {
    bool ua = a.verdict == "unchecked", ub = b.verdict == "unchecked";
    if (ua != ub) return ua;
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;
  });
  return records;
}

std::optional<fs::path> staging_folder() {
  auto data = data_dir_path();
  if (!data) return std::nullopt;
  return *data / "models-staging";
}

// Without a models folder or an asset path the whole probe fails, whereas a missing staging or
// downloads folder only leaves that place out. Rows not marked base are not searched for.
Result<std::vector<AdoptionRecord>> model_adoption_probe_for(const std::vector<ModelAsset>& catalog) {
  auto models = models_folder();
  if (!models) return fail(models.error());
  auto staging = staging_folder();
  auto downloads = user_downloads_dir();
  auto start = steady_clock::now();
  // The budget is tested between folder scans, never inside one, so a slow folder can overrun it.
  // The first searched row's installed folder is scanned in any case, and what was found before
  // the cut is still returned.
  auto over_budget = [&] { return steady_clock::now() - start > std::chrono::milliseconds(kProbeBudgetMs); };
  std::vector<AdoptionRecord> found;
  for (const auto& row : catalog) {
    if (!row.base) continue;
    auto asset = asset_path(row);
    if (!asset) return fail(asset.error());
    fs::path installed = row.subdir ? *models / *row.subdir : *models;
    scan_place(row, installed, "installed", *asset, found);
    if (over_budget()) break;
    if (staging) scan_place(row, *staging, "staging", *asset, found);
    if (over_budget()) break;
    if (downloads) scan_place(row, *downloads, "downloads", *asset, found);
  }
  return finish_probe_list(dedupe_candidates(found));
}

Result<std::vector<AdoptionRecord>> model_adoption_probe() { return model_adoption_probe_for(model_catalog()); }

// Returns nothing on success and the error text on failure. A failed copy leaves the partial
// target behind for the caller to remove. The size only serves as the total in reports; copying
// goes on to the end of the source.
std::optional<std::string> copy_with_progress(const fs::path& source, const fs::path& target, uint64_t size,
                                              const ByteProgress& progress) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "open source: " + errno_text(errno);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // errno is saved first because close may overwrite it before the message is built.
    int e = errno;
    ::close(in);
    return "create .part: " + errno_text(e);
  }
  std::vector<char> buf(kChunk);
  Reporter report(progress);
  uint64_t copied = 0;
  std::optional<std::string> failure;
  while (!failure) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "read source: " + errno_text(errno);
      break;
    }
    if (n == 0) break;
    size_t done = 0;
    // A write may take only part of the buffer, so the rest is offered again: of 1000 bytes with
    // 600 written, the next call starts at offset 600. The break below leaves only this loop; the
    // outer one then stops because failure is set.
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = "write: " + errno_text(errno);
        break;
      }
      done += static_cast<size_t>(w);
    }
    copied += static_cast<uint64_t>(n);
    if (!failure) report.step(copied, size);
  }
  ::close(in);
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the copy. An earlier failure keeps its own message.
  if (::close(out) != 0 && !failure) failure = "write: " + errno_text(errno);
  if (failure) return failure;
  report.finish(copied, size);
  return std::nullopt;
}

// Gives the digest in hex, or an error text that tells a failed open from a failed read. As in the
// copy, size is only the total for reports and is not compared with the bytes read.
std::expected<std::string, std::string> digest_with_progress(const fs::path& path, uint64_t size,
                                                             const ByteProgress& progress) {
  Sha256 sha;
  Reporter report(progress);
  uint64_t read_so_far = 0;
  auto n = read_file_chunks(path, [&](const char* data, size_t got) {
    sha.update(data, got);
    read_so_far += got;
    report.step(read_so_far, size);
  });
  if (!n) return std::unexpected((n.error().at_open ? "open: " : "read: ") + errno_text(n.error().err));
  report.finish(read_so_far, size);
  return sha.hex();
}

Result<std::string> adopt_model_file(const ModelAsset& row, const fs::path& chosen, const fs::path& destination,
                                     const Channel& ch) {
  // Held through digesting and copying, so a second adoption waits for the first one to finish
  // completely.
  std::lock_guard lk(g_adopt_mu);
  std::error_code ec;
  uint64_t size = fs::file_size(chosen, ec);
  if (ec || size == 0) return fail(AppError::download("that file is empty. There is nothing in it to use"));

  std::string name = chosen.filename().native();
  std::string key;
  if (row.family) {
    // The key goes only into the refusal messages; classification works out its own.
    if (auto k = family_key(*row.family, name)) key = utf8_repair(*k);
  }
  // The row's extension decides whether a header is needed. A chosen file with another extension
  // is refused by classification whatever the header test says.
  const std::string ext = lower_extension(row.file);
  auto cls = classify_candidate(row.file, row.family, row.size, name, size, has_gguf_header(chosen, ext));
  if (cls.kind == CandidateClass::Unrelated) {
    send_adopt_progress(ch, {"refused", 0, size, "unrelated", "not-usable", key});
    return fail(AppError::download("that file is not one this app can use. Nothing was copied"));
  }
  if (cls.kind == CandidateClass::Related) {
    send_adopt_progress(ch, {"refused", 0, size, "family", cls.reason, key});
    return fail(AppError::integrity("that file is not the verified build this app runs (" + cls.reason +
                                    "). Nothing was copied"));
  }
  // With no pinned digest nothing could confirm the content, so the row is refused before any time
  // goes into reading the file.
  if (trim_unicode_space(row.sha256).empty()) {
    return fail(AppError::download("adoption refused for " + row.id +
                                   ": no integrity fingerprint is pinned for this file yet. Fail closed (nothing was "
                                   "copied)"));
  }

  // Makes a progress function for one phase. It holds the channel by reference and the label as a
  // bare pointer, so it must not outlive this call, and labels should be string literals.
  auto phase = [&ch](const char* label) {
    return [&ch, label](uint64_t done, uint64_t total) { send_adopt_progress(ch, {label, done, total, "", "", ""}); };
  };
  // The source is digested before anything is written, so a wrong file costs one read and leaves
  // the disk as it was.
  auto digest = digest_with_progress(chosen, size, phase("checking"));
  if (!digest) return fail(AppError::download(digest.error()));
  if (!digest_equal(*digest, row.sha256)) {
    send_adopt_progress(ch, {"refused", size, size, "family", "different-content", key});
    return fail(AppError::integrity(
        "that file is a model of the same family but not the verified build this app runs. Nothing was copied"));
  }
  // The file is already where it belongs and has just been verified, so there is nothing to copy.
  if (chosen == destination) {
    send_adopt_progress(ch, {"done", size, size, "exact", "", ""});
    return path_text(destination);
  }
  fs::create_directories(destination.parent_path(), ec);
  // An error is tolerated when the folder exists all the same, since only its presence matters for
  // the copy.
  if (ec && !fs::is_directory(destination.parent_path())) {
    return fail(AppError::download("create dir: " + ec.message()));
  }
  const fs::path temp = with_last_extension(destination, "adopt-part");
  if (auto failure = copy_with_progress(chosen, temp, size, phase("copying"))) {
    fs::remove(temp, ec);
    return fail(AppError::download(*failure));
  }
  // The digest is taken again from the copy, because the source may have changed since the first
  // pass or the copy may have gone wrong. Only a file that passes here gets the real name.
  auto copied = digest_with_progress(temp, size, phase("confirming"));
  if (!copied) {
    fs::remove(temp, ec);
    return fail(AppError::download(copied.error()));
  }
  if (!digest_equal(*copied, row.sha256)) {
    fs::remove(temp, ec);
    send_adopt_progress(ch, {"refused", size, size, "family", "different-content", key});
    return fail(AppError::integrity("the copy did not arrive intact. It was removed and nothing was changed"));
  }
  // The rename replaces an existing file in one step, so a reader of the destination sees the old
  // file or the verified new one, not a partial copy.
  fs::rename(temp, destination, ec);
  if (ec) {
    // A separate code keeps the rename's error in ec for the message below.
    std::error_code rm;
    fs::remove(temp, rm);
    return fail(AppError::download("could not put the file in place: " + ec.message()));
  }
  send_adopt_progress(ch, {"done", size, size, "exact", "", ""});
  return path_text(destination);
}

Result<std::string> adopt_model_for(const std::vector<ModelAsset>& catalog, const std::string& path,
                                    const std::string& asset_id, const Channel& ch) {
  const ModelAsset* row = catalog_row(catalog, asset_id);
  if (!row) return fail(AppError::download("unknown asset id: " + asset_id));
  fs::path chosen(std::string(trim_unicode_space(path)));
  if (!regular_file_size(chosen)) return fail(AppError::download("that file is not on this computer any more"));
  auto destination = asset_path(*row);
  if (!destination) return fail(destination.error());
  // Library calls further down can throw. Turning that into an error result keeps exceptions from
  // the caller, and the lock is released as the stack unwinds.
  try {
    return adopt_model_file(*row, chosen, *destination, ch);
  } catch (const std::exception& e) {
    return fail(AppError::download(std::string("the check could not run: ") + e.what()));
  }
}

Result<std::string> adopt_model(const std::string& path, const std::string& asset_id, Channel on_progress) {
  return adopt_model_for(model_catalog(), path, asset_id, on_progress);
}

Result<uint64_t> cleanup_stale_model_for(const std::vector<ModelAsset>& catalog, const std::string& path,
                                         const std::string& asset_id) {
  const ModelAsset* row = catalog_row(catalog, asset_id);
  if (!row) return fail(AppError::download("unknown asset id: " + asset_id));
  auto asset = asset_path(*row);
  if (!asset) return fail(asset.error());
  auto staging = staging_folder();
  if (!staging) return fail(AppError::download("no platform data dir"));
  const AppError refused =
      AppError::download("that file is not a leftover copy this app may remove. Nothing was deleted");

  // The UI hands this path in: it must name a plain file that really lies in
  // the staging folder, not one reached through "..", a link, or a relative name.
  fs::path target(std::string(trim_unicode_space(path)));
  if (!target.is_absolute()) return fail(refused);
  // Tested on the path as given, because the normalising below would fold ".." away and hide it.
  for (const auto& part : target) {
    if (part == "..") return fail(refused);
  }
  // Compares whole path parts, so "/d/models-staging-old/x.gguf" is not inside
  // "/d/models-staging". The final test needs at least one part more, which rules out the folder
  // itself.
  auto inside = [](const fs::path& folder, const fs::path& p) {
    auto a = folder.begin(), b = p.begin();
    for (; a != folder.end(); ++a, ++b) {
      if (a->empty()) continue;
      if (b == p.end() || *a != *b) return false;
    }
    return b != p.end();
  };
  fs::path plain = target.lexically_normal();
  // This first round works on the text alone and also protects the asset's own path. The file
  // system is consulted only for paths that pass.
  if (plain == asset->lexically_normal() || !inside(staging->lexically_normal(), plain) ||
      lower_extension(plain.filename().native()) != "gguf") {
    return fail(refused);
  }
  struct stat st{};
  // lstat looks at the entry itself, so a link as the last part is refused below as not a regular
  // file. The size is also taken here, since it cannot be read after the deletion.
  if (::lstat(plain.c_str(), &st) != 0) return fail(AppError::download("could not read that file: " + errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(refused);
  std::error_code ec1, ec2;
  // A linked folder in the middle of the path passes the text test, so both sides are resolved and
  // compared again.
  fs::path real = fs::canonical(plain, ec1);
  fs::path real_staging = fs::canonical(*staging, ec2);
  if (ec1 || ec2 || !inside(real_staging, real)) return fail(refused);
  std::error_code aec;
  // The weak form is used because the asset may not be installed yet; a strict resolve would fail
  // on a missing file.
  fs::path real_asset = fs::weakly_canonical(*asset, aec);
  if (!aec && real == real_asset) return fail(refused);
  if (::unlink(plain.c_str()) != 0) return fail(AppError::download("could not remove it: " + errno_text(errno)));
  return static_cast<uint64_t>(st.st_size);
}

Result<uint64_t> cleanup_stale_model(const std::string& path, const std::string& asset_id) {
  return cleanup_stale_model_for(model_catalog(), path, asset_id);
}

// Blocks until the chooser is answered, so it must not run on the main thread, which has to show
// the dialog. An empty optional means no file was chosen; errors cover only a chooser that could
// not start or ended without an answer.
Result<std::optional<std::string>> pick_model_file(AppHandle& app, const std::optional<std::string>& title,
                                                   const std::optional<std::string>& filter) {
  const std::string dialog_title = clip_title(title, kModelPickerTitle);
  const ChooserFilter only{clip_title(filter, kModelPickerFilter), "gguf"};
  std::optional<std::string> answer;
  bool abnormal = false;
  std::thread picker;
  try {
    picker = std::thread([&] {
      // Thread names are cut to 15 bytes.
      pthread_setname_np(pthread_self(), "korvane-model-p");
      try {
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answered = promise->get_future();
        // Only the posted work holds the promise: dropped unrun, the wait
        // below ends with a broken promise instead of hanging.
        app.post_main([promise = std::move(promise), dialog_title, only] {
          chooser_show_file(dialog_title, only,
                            [promise](std::optional<std::string> p) { promise->set_value(std::move(p)); });
        });
        answer = answered.get();
      } catch (...) {
        // An exception that left the thread function would end the whole process, so it becomes a
        // flag that is read after the join.
        abnormal = true;
      }
    });
  } catch (const std::system_error& e) {
    return fail(AppError::download("the chooser could not open: " + e.code().message()));
  }
  // The thread writes answer and abnormal through references, so both may be read only after this
  // join.
  picker.join();
  if (abnormal) return fail(AppError::download("the chooser closed unexpectedly"));
  if (!answer) return std::optional<std::string>{};
  return std::optional<std::string>{utf8_repair(*answer)};
}

}  // namespace korvane
