/*
 * Pins two model files in a compiled-in table and supplies the steps that find, measure and verify
 * them on disk, without opening a connection itself. Presence, missing bytes and the fit verdict
 * all rest on one lookup, which tries the models folder and then the program's own; when it finds
 * nothing, a ".part" file beside the target counts as progress. Locking, status classification,
 * hashing, quarantine and progress records are separate pieces that a caller joins into a
 * download. Between calls only the static table and the cancel counter persist in memory; the rest
 * of the state is the files.
 */
#include "models/catalog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "common/digest.h"
#include "common/utf8.h"
#include "models/embedding_kitchen.h"
#include "models/kitchen.h"
#include "models/local_server.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

// The public model hub that publishes these exact files, each pinned by its
// SHA-256 (a file that differs is refused) and, where the publisher gives one,
// by the repository revision.
constexpr std::string_view kModelHubHost = "huggingface.co";
constexpr std::string_view kChatModelRepository = "google/gemma-4-E2B-it-qat-q4_0-gguf";
constexpr std::string_view kChatModelRevision = "675cff42a74c774d6cb76f76d8eacb49b48c9b93";
constexpr std::string_view kChatModelSha256 = "fa401b55b07ee70a54c6dae3903c783a6e65064312529ea57175cb5f8dec6634";
constexpr std::string_view kEmbedModelRepository = "nomic-ai/nomic-embed-text-v1.5-GGUF";
constexpr std::string_view kEmbedModelRevision = "main";
constexpr std::string_view kEmbedModelSha256 = "d4e388894e09cf3816e8b0896d81d265b55e7a9fff9ab03fe8bf4ef5e11295ac";

}  // namespace

std::string path_text(const fs::path& p) { return utf8_repair(p.native()); }

std::string catalog_download_url(std::string_view host, std::string_view repository, std::string_view revision,
                                 std::string_view file) {
  return "https://" + std::string(host) + "/" + std::string(repository) + "/resolve/" + std::string(revision) + "/" +
         std::string(file);
}

const std::vector<ModelAsset>& model_catalog() {
  // Built once on first call and never changed, so row pointers taken from it stay valid for the
  // life of the process. Neither row has a pack or a subfolder, so a download scope reaches them
  // by id or by "base". Only the chat row names a family, so only it can be satisfied by a variant
  // file.
  static const std::vector<ModelAsset> rows = {
      ModelAsset{.id = kChatAssetId,
                 .display_name = "Gemma 4 E2B (the local router)",
                 .role = "text",
                 .file = kDefaultChatModelFile,
                 .urls = {catalog_download_url(kModelHubHost, kChatModelRepository, kChatModelRevision,
                                              kDefaultChatModelFile)},
                 .sha256 = std::string(kChatModelSha256),
                 .subdir = std::nullopt,
                 .size = kChatModelBytes,
                 .pack = std::nullopt,
                 .family = std::string(kChatModelFamily),
                 .base = true},
      ModelAsset{.id = kEmbedAssetId,
                 .display_name = "Nomic Embed v1.5 (long-term memory)",
                 .role = "embedding",
                 .file = kEmbedModelFile,
                 .urls = {catalog_download_url(kModelHubHost, kEmbedModelRepository, kEmbedModelRevision,
                                              kEmbedModelFile)},
                 .sha256 = std::string(kEmbedModelSha256),
                 .subdir = std::nullopt,
                 .size = kEmbedModelBytes,
                 .pack = std::nullopt,
                 .family = std::nullopt,
                 .base = true},
  };
  return rows;
}

const ModelAsset* catalog_row(const std::vector<ModelAsset>& catalog, std::string_view id) {
  for (const auto& r : catalog) {
    // The pointer refers into the caller's vector, so it must not outlive that vector or a change
    // to it. With duplicate ids the first row wins.
    if (r.id == id) return &r;
  }
  return nullptr;
}

// ---- folders and file names

Result<fs::path> models_folder() {
  // One models folder for the whole runtime; only the error kind differs here.
  auto dir = local_models_dir();
  if (!dir) return fail(AppError::download(dir.error().message));
  return *dir;
}

Result<fs::path> asset_path(const ModelAsset& row) {
  auto dir = models_folder();
  if (!dir) return fail(dir.error());
  fs::path p = *dir;
  if (row.subdir) p /= *row.subdir;
  return p / row.file;
}

// Works on the native string because replacing the extension would turn "a.gguf" into "a.part";
// appending gives "a.gguf.part", which keeps the full target name readable.
fs::path path_with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.native() + std::string(suffix)); }

std::optional<uint64_t> regular_file_size(const fs::path& p) {
  struct stat st{};
  // lstat looks at the name itself, so a symbolic link is rejected even when it points to a
  // regular file. A missing file and a failed lookup give the same empty answer.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool is_present_file(const fs::path& p) {
  auto n = regular_file_size(p);
  return n && *n > 0;
}

std::vector<fs::path> asset_search_folders(const ModelAsset& row) {
  std::vector<fs::path> out;
  auto with_subdir = [&](fs::path p) {
    if (row.subdir) p /= *row.subdir;
    return p;
  };
  // A folder that can't be determined is left out rather than reported, so the list may hold two,
  // one or no entries. An empty list makes the lookup find nothing. The order is the search
  // priority.
  if (auto dir = models_folder()) out.push_back(with_subdir(*dir));
  // The program's own folder only, like the chat server's model search: a
  // folder above it may be writable by others.
  if (auto prog = program_dir()) out.push_back(with_subdir(*prog / "models"));
  return out;
}

std::optional<LocatedAsset> locate_installed_asset_in(const ModelAsset& row, const std::vector<fs::path>& folders) {
  // The exact file name is tried in every folder before any variant is considered, so the row's
  // own file in the second folder beats a variant in the first. Empty files are passed over.
  for (const auto& dir : folders) {
    fs::path p = dir / row.file;
    auto n = regular_file_size(p);
    if (n && *n > 0) return LocatedAsset{p, *n};
  }
  if (!row.family) return std::nullopt;
  // Text after the last dot, without the dot: "model.q4.gguf" gives "gguf". A name with no dot
  // leaves it empty.
  std::string ext;
  if (auto dot = row.file.rfind('.'); dot != std::string::npos) ext = row.file.substr(dot + 1);
  for (const auto& dir : folders) {
    if (auto hit = find_variant_file(dir, *row.family, ext)) {
      std::error_code ec;
      // The variant has already been chosen, so a failed size query still reports it as installed,
      // with size 0. Callers must not read 0 here as absent.
      uint64_t n = fs::file_size(hit->first, ec);
      return LocatedAsset{hit->first, ec ? 0 : n};
    }
  }
  return std::nullopt;
}

std::optional<LocatedAsset> locate_installed_asset(const ModelAsset& row) {
  return locate_installed_asset_in(row, asset_search_folders(row));
}

// ---- first-run checks

void to_json(Json& j, const HardwareFit& f) {
  j = Json::object();
  j["verdict"] = f.verdict;
  j["free_ram_mb"] = f.free_ram_mb;
  j["min_ram_mb"] = f.min_ram_mb;
  j["stack_est_mb"] = f.stack_est_mb;
  j["stack_budget_mb"] = f.stack_budget_mb;
  j["free_disk_bytes"] = f.free_disk_bytes;
  j["disk_known"] = f.disk_known;
  j["need_bytes"] = f.need_bytes;
}

// Pure arithmetic on the measured inputs. The checks run in the order memory, stack budget, disk,
// and the first that fails names the verdict, so a machine short of both memory and disk reports
// "low-ram".
HardwareFit hardware_fit_from(const FitInputs& in) {
  HardwareFit f;
  f.free_ram_mb = in.available_ram_bytes / 1048576;
  f.stack_est_mb = in.stack_est_mb;
  // Free disk becomes 0 both for a full disk and for an unknown one; disk_known tells them apart,
  // and an unknown disk never causes "low-disk".
  f.disk_known = in.free_disk_bytes.has_value();
  f.free_disk_bytes = in.free_disk_bytes.value_or(0);
  // The reserve is added only when something must be fetched. With just the embedding model
  // missing, 84106624 + 268435456 = 352542080 bytes are needed; with nothing missing the need is
  // 0, so even a full disk passes.
  f.need_bytes = in.missing_bytes > 0 ? in.missing_bytes + kDiskReserveBytes : 0;
  // Compares the bytes, not the rounded-down MiB figure. Exactly 4 GiB passes.
  if (in.available_ram_bytes < kMinFitRamBytes) {
    f.verdict = "low-ram";
  } else if (f.stack_est_mb > kStackBudgetMb) {
    f.verdict = "over-budget";
  } else if (f.disk_known && f.free_disk_bytes < f.need_bytes) {
    f.verdict = "low-disk";
  } else {
    f.verdict = "fits";
  }
  return f;
}

uint64_t asset_missing_bytes(const ModelAsset& row) {
  if (locate_installed_asset(row)) return 0;
  auto path = asset_path(row);
  // Without a models folder there is no partial file to look for, so the whole row counts as
  // missing.
  if (!path) return row.size;
  auto part = regular_file_size(path_with_suffix(*path, ".part"));
  if (!part) return row.size;
  // The comparison comes first because the subtraction is unsigned and would wrap for an oversized
  // partial file. For the chat model, a partial of 1000000000 bytes leaves 3349516256 - 1000000000
  // = 2349516256.
  return *part >= row.size ? 0 : row.size - *part;
}

HardwareFit hardware_fit_for(const std::vector<ModelAsset>& catalog) {
  FitInputs in;
  // Whole MiB are enough: 4 GiB is a whole number of them.
  in.available_ram_bytes = available_ram_mb().value_or(0) * 1048576;
  // The budget covers both models loaded together, so raising either kitchen's memory figure can
  // move the verdict to "over-budget".
  in.stack_est_mb = chat_kitchen().ram_mb + embed_kitchen().ram_mb;
  for (const auto& row : catalog) in.missing_bytes += asset_missing_bytes(row);
  if (auto dir = models_folder()) in.free_disk_bytes = volume_free_bytes(*dir);
  return hardware_fit_from(in);
}

HardwareFit hardware_fit() { return hardware_fit_for(model_catalog()); }

void to_json(Json& j, const AssetPresence& a) {
  j = Json::object();
  j["id"] = a.id;
  j["display_name"] = a.display_name;
  j["role"] = a.role;
  j["base"] = a.base;
  j["pack"] = json_or_null(a.pack);
  j["present"] = a.present;
  j["on_disk_bytes"] = a.on_disk_bytes;
  j["approx_bytes"] = a.approx_bytes;
  j["part_bytes"] = a.part_bytes;
  j["file"] = a.file;
  j["url"] = a.url;
  j["path"] = a.path;
}

std::vector<AssetPresence> check_required_assets_for(const std::vector<ModelAsset>& catalog) {
  std::vector<AssetPresence> out;
  for (const auto& row : catalog) {
    auto path = asset_path(row);
    // Positional initialisation: the values must follow the field order of AssetPresence. The
    // three numbers start as on_disk_bytes 0, approx_bytes from the catalog size, and part_bytes
    // 0.
    AssetPresence a{row.id, row.display_name, row.role, row.base, row.pack, false, 0, row.size, 0,
                    row.file, row.urls.empty() ? std::string() : row.urls.front(), path ? path->string() : std::string()};
    if (auto found = locate_installed_asset(row)) {
      a.present = true;
      a.on_disk_bytes = found->size;
    } else if (path) {
      // Partial bytes are reported only for an asset that was not found, so a leftover ".part"
      // beside an installed file shows as 0.
      a.part_bytes = regular_file_size(path_with_suffix(*path, ".part")).value_or(0);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<AssetPresence> check_required_assets() { return check_required_assets_for(model_catalog()); }

// ---- download helpers

Result<std::vector<ModelAsset>> resolve_download_scope(const std::vector<ModelAsset>& catalog,
                                                      const std::string& scope) {
  std::vector<ModelAsset> out;
  // An id match is tried first, so a row whose id equals "base" or a pack name would hide that
  // group.
  if (const ModelAsset* row = catalog_row(catalog, scope)) {
    out.push_back(*row);
    return out;
  }
  if (scope == "base") {
    for (const auto& r : catalog) {
      if (r.base) out.push_back(r);
    }
    // A catalog without base rows gives an empty list and no error, unlike an unmatched pack name,
    // which fails below.
    return out;
  }
  for (const auto& r : catalog) {
    if (r.pack && *r.pack == scope) out.push_back(r);
  }
  if (out.empty()) return fail(AppError::download("unknown download scope: " + scope));
  return out;
}

// Turns a status into the next step for the caller. A total of 0 means the length is unknown.
// Start stays 0 for a full reply, because a 200 sends the file from its beginning whatever offset
// was asked for.
DownloadStatusClass classify_download_status(long status, uint64_t offset, std::optional<uint64_t> content_length,
                                             std::optional<uint64_t> range_total) {
  DownloadStatusClass c;
  switch (status) {
    case 200:
      c.kind = DownloadStatusClass::Full;
      c.total = content_length.value_or(0);
      return c;
    case 206:
      c.kind = DownloadStatusClass::Partial;
      c.start = offset;
      // In a partial reply the content length covers only the bytes still to come, so the offset
      // is added: offset 1000 with length 500 gives 1500. A total from the range header takes
      // precedence.
      c.total = range_total ? *range_total : offset + content_length.value_or(0);
      return c;
    case 416:
      c.kind = DownloadStatusClass::RangeNotSatisfiable;
      return c;
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      c.kind = DownloadStatusClass::Retry;
      c.message = "server answered HTTP " + std::to_string(status) + ". Will retry";
      return c;
    default:
      c.kind = DownloadStatusClass::Fatal;
      c.message = "download returned HTTP " + std::to_string(status);
      return c;
  }
}

std::optional<uint64_t> content_range_total(std::string_view value) {
  auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return plain_decimal(trim_unicode_space(value.substr(slash + 1)));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  return lower_hex(md, len);
}

bool digest_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Reads in order until end of file. An empty file returns 0 without calling chunk. When a later
// read fails, the earlier pieces have already been handed over, so the receiver's state is then
// incomplete and must be dropped.
std::expected<uint64_t, FileReadFailure> read_file_chunks(const fs::path& path,
                                                          const std::function<void(const char*, size_t)>& chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadFailure{true, errno});
  std::vector<char> buf(1048576);
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt a read before any data arrives; nothing was consumed, so the same
      // read is repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(FileReadFailure{false, e});
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    chunk(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return total;
}

std::expected<uint64_t, std::string> feed_file_sha256(const fs::path& path, Sha256& state) {
  // The digest is left open, so a resumed download can hash its partial file here and go on with
  // the bytes that arrive next.
  auto n = read_file_chunks(path, [&state](const char* data, size_t size) { state.update(data, size); });
  if (!n) return std::unexpected((n.error().at_open ? "open for hash: " : "read for hash: ") + errno_text(n.error().err));
  return *n;
}

fs::path with_last_extension(const fs::path& p, std::string_view ext) {
  fs::path out = p;
  if (p.has_extension()) {
    out.replace_extension(std::string(ext));
  } else {
    out = fs::path(p.native() + "." + std::string(ext));
  }
  return out;
}

std::expected<fs::path, std::string> quarantine_model_file(const fs::path& path) {
  fs::path target = with_last_extension(path, "quarantine");
  std::error_code ec;
  fs::remove(target, ec);
  // Within the same folder this is a plain rename, so no model data is copied. It also resets ec,
  // so a failed removal of an older quarantine file matters only if the rename fails too.
  fs::rename(path, target, ec);
  if (ec) return std::unexpected("quarantine rename: " + ec.message());
  return target;
}

// Decides what to do with a partial file the server will not extend: it may already be the whole
// file. A matching digest makes it complete; otherwise it is deleted so that the next attempt
// starts from byte 0.
PartCheckOutcome check_unresumable_part(const fs::path& part, std::string_view pinned, uint64_t offset) {
  Sha256 sha;
  auto n = feed_file_sha256(part, sha);
  // A read failure proves nothing about the content, so the partial file is kept and only the
  // reason is returned.
  if (!n) return {false, 0, n.error()};
  if (*n > 0 && digest_equal(sha.hex(), pinned)) return {true, *n, {}};
  std::error_code ec;
  fs::remove(part, ec);
  return {false, 0,
          "the server would not resume from byte " + std::to_string(offset) + " and the partial file (" +
              std::to_string(*n) + " bytes) is not the pinned file. Starting it again"};
}

FetchLock& FetchLock::operator=(FetchLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far must go first, or its descriptor would be overwritten and left open.
    // Clearing the source's descriptor afterwards keeps its destructor from removing the file that
    // now belongs here.
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FetchLock::release() {
  // Makes repeated calls, and the destructor of an empty or moved-from lock, do nothing.
  if (fd_ < 0) return;
  // Removed while still locked, so the next fetcher always makes a fresh file.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// Never waits. Busy means another descriptor holds the lock, Refused means no usable lock could be
// had at this path, and other failures are returned as errors.
Result<FetchLockOutcome> acquire_fetch_lock(const fs::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM || e == EISDIR || e == EROFS || e == ELOOP || e == ETXTBSY) {
      return FetchLockOutcome{FetchLockOutcome::Refused, {}};
    }
    return fail(AppError::download("fetch lock " + path_text(lock_path) + ": " + errno_text(e)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK || e == EINTR) return FetchLockOutcome{FetchLockOutcome::Busy, {}};
    return fail(AppError::download("fetch lock " + path_text(lock_path) + ": " + errno_text(e)));
  }
  // The previous holder may have removed the name between our open and our
  // lock: then this lock guards nothing, like a file pending deletion.
  struct stat held{}, named{};
  // Example: A holds the lock, B opens the same file, A unlinks and closes it, then B's flock
  // succeeds on a file without a name. C could now create a new file and lock it too, leaving two
  // fetchers at once. Comparing inode and device detects this; the name is not unlinked here,
  // since it may already be C's.
  if (::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    ::close(fd);
    return FetchLockOutcome{FetchLockOutcome::Refused, {}};
  }
  return FetchLockOutcome{FetchLockOutcome::Acquired, FetchLock(lock_path, fd)};
}

namespace {

// A mountinfo field with its octal escapes (\040 and the like) decoded.
std::string unescape_mount_field(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs a backslash and three octal digits; anything shorter is copied as it stands. For
    // "\040" the sum is 0*64 + 4*8 + 0 = 32, a space. The loop's own increment skips the fourth
    // character.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The fifth field of a mountinfo line: the mount point.
std::string_view mount_point_field(std::string_view line) {
  // Drops the four fields before the mount point: mount id, parent id, device numbers and root. A
  // line with too few fields gives an empty view, which the caller skips.
  for (int i = 0; i < 4; ++i) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return {};
    line.remove_prefix(sp + 1);
  }
  return line.substr(0, line.find(' '));
}

// Whether every component of prefix leads path.
bool leads_by_components(const fs::path& prefix, const fs::path& path) {
  auto a = prefix.begin(), b = path.begin();
  for (; a != prefix.end(); ++a, ++b) {
    if (a->empty()) continue;  // a trailing separator
    if (b == path.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> volume_free_bytes(const fs::path& path) {
  std::error_code ec;
  // Resolves "." and ".." by text alone, so the path need not exist yet; symbolic links in it are
  // not followed.
  fs::path abs = fs::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  std::optional<std::string> best;
  while (std::getline(f, line)) {
    std::string_view field = mount_point_field(line);
    if (field.empty() || field.front() != '/') continue;
    std::string mount = unescape_mount_field(field);
    if (!leads_by_components(fs::path(mount), abs)) continue;
    // Nested mounts all match, and the deepest holds the path: for "/home/u/models", "/home"
    // replaces "/". Length is enough to rank them because every match leads the same path.
    if (!best || mount.size() > best->size()) best = mount;
  }
  if (!best) return std::nullopt;
  struct statvfs vfs{};
  if (::statvfs(best->c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged users, and it counts in units of f_frsize,
  // not f_bsize. Widening both first keeps the product in 64 bits.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

std::string approx_size_text(uint64_t bytes) {
  if (bytes < 1000000000ull) {
    // Rounds up, so any nonzero size shows at least 1 MB: 84106624 gives 84 + 1 = 85 MB, and
    // 999999999 gives 1000 MB. From 1000000000 on, the text is rounded to one decimal: 3349516256
    // gives 3.3 GB.
    uint64_t mb = bytes / 1000000 + (bytes % 1000000 ? 1 : 0);
    return std::to_string(mb) + " MB";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return buf;
}

void to_json(Json& j, const AssetDownloadProgress& p) {
  j = Json::object();
  j["id"] = p.id;
  j["phase"] = p.phase;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["path"] = p.path ? Json(*p.path) : Json(nullptr);
  j["message"] = p.message ? Json(*p.message) : Json(nullptr);
}

AssetDownloadProgress progress_bytes(const std::string& id, uint64_t downloaded, uint64_t total) {
  return {id, "progress", downloaded, total, std::nullopt, std::nullopt};
}

AssetDownloadProgress progress_done(const std::string& id, const fs::path& path) {
  // Both byte counts are 0 in the "done" and "error" records, so a receiver must go by the phase
  // and not take them as progress.
  return {id, "done", 0, 0, path_text(path), std::nullopt};
}

AssetDownloadProgress progress_error(const std::string& id, const std::string& message) {
  return {id, "error", 0, 0, std::nullopt, message};
}

void send_asset_progress(const Channel& ch, const AssetDownloadProgress& p) { ch.send(Json(p)); }

std::atomic<uint64_t>& download_cancel_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// Names no asset: whoever kept an earlier value of the counter sees it change, so one call reaches
// every download that compares against it.
void cancel_download() { download_cancel_counter().fetch_add(1); }

}  // namespace korvane
