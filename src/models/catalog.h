// The model catalog and the small operations around model files: where an
// asset lives and whether it is installed, the first-run fit checks, and the
// pieces the downloads driver is built from (scope, status classes, digests,
// quarantine, fetch lock, free disk, progress records, the cancel counter).
#pragma once
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/plain_text.h"
#include "kernel/app_error.h"
#include "kernel/command.h"

namespace korvane {

struct ModelAsset {
  std::string id;
  std::string display_name;
  std::string role;  // "text" or "embedding"
  std::string file;
  std::vector<std::string> urls;
  std::string sha256;  // 64 lowercase hex digits; empty: not pinned, nothing is fetched or adopted
  std::optional<std::string> subdir;
  uint64_t size = 0;
  std::optional<std::string> pack;
  std::optional<std::string> family;
  bool base = false;
};

// The ids of the two catalog rows.
inline constexpr const char* kChatAssetId = "gemma-4-e2b";
inline constexpr const char* kEmbedAssetId = "nomic-embed";
inline constexpr uint64_t kChatModelBytes = 3349516256ull;
inline constexpr uint64_t kEmbedModelBytes = 84106624ull;
inline constexpr uint64_t kDiskReserveBytes = 268435456ull;  // 256 MiB kept free beyond the files
inline constexpr uint64_t kMinFitRamBytes = 4294967296ull;   // 4 GiB
inline constexpr uint64_t kMinFitRamMb = 4096;
inline constexpr uint64_t kStackBudgetMb = 6144;

// The compiled-in catalog: the chat model, then the embedding model.
const std::vector<ModelAsset>& model_catalog();
// The catalog row with this id (exact bytes), or nothing.
const ModelAsset* catalog_row(const std::vector<ModelAsset>& catalog, std::string_view id);
// "https://<host>/<repository>/resolve/<revision>/<file>".
std::string catalog_download_url(std::string_view host, std::string_view repository, std::string_view revision,
                                 std::string_view file);

// ---- folders and file names
// The models folder, created when missing; failures are kind download.
Result<std::filesystem::path> models_folder();
// The models folder, the row's subfolder when set, the row's file.
Result<std::filesystem::path> asset_path(const ModelAsset& row);
// The suffix appended to the whole last component ("a.gguf" + ".part").
std::filesystem::path path_with_suffix(const std::filesystem::path& p, std::string_view suffix);
// A regular file (not a link, not a folder) of more than 0 bytes.
bool is_present_file(const std::filesystem::path& p);
// The size of a regular file (links not followed), or nothing.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& p);

struct LocatedAsset {
  std::filesystem::path path;
  uint64_t size = 0;
};
// The models folder (with subdir), then <program folder>/models (with subdir):
// the row's own file first, then a family variant. Never fails.
std::optional<LocatedAsset> locate_installed_asset(const ModelAsset& row);
std::optional<LocatedAsset> locate_installed_asset_in(const ModelAsset& row,
                                                      const std::vector<std::filesystem::path>& folders);
std::vector<std::filesystem::path> asset_search_folders(const ModelAsset& row);

// ---- first-run checks
struct HardwareFit {
  std::string verdict;  // "fits", "low-ram", "over-budget", "low-disk"
  uint64_t free_ram_mb = 0;
  uint64_t min_ram_mb = kMinFitRamMb;
  uint64_t stack_est_mb = 0;
  uint64_t stack_budget_mb = kStackBudgetMb;
  uint64_t free_disk_bytes = 0;
  bool disk_known = false;
  uint64_t need_bytes = 0;
};
void to_json(Json& j, const HardwareFit& f);

struct FitInputs {
  uint64_t available_ram_bytes = 0;
  uint64_t stack_est_mb = 0;
  std::optional<uint64_t> free_disk_bytes;  // nothing: the disk is unknown
  uint64_t missing_bytes = 0;               // bytes still to fetch, before the reserve
};
// The verdict and figures from measured inputs.
HardwareFit hardware_fit_from(const FitInputs& in);
// The bytes of the row still missing: 0 when installed, else its size less its partial file.
uint64_t asset_missing_bytes(const ModelAsset& row);
HardwareFit hardware_fit_for(const std::vector<ModelAsset>& catalog);
HardwareFit hardware_fit();

struct AssetPresence {
  std::string id, display_name, role;
  bool base = false;
  std::optional<std::string> pack;
  bool present = false;
  uint64_t on_disk_bytes = 0, approx_bytes = 0, part_bytes = 0;
  // Which file works and where it goes, so the interface can name it when it
  // refuses another file: the row's file name, its first download address and
  // its path in the models folder (empty when the folder is unknown).
  std::string file, url, path;
};
void to_json(Json& j, const AssetPresence& a);
std::vector<AssetPresence> check_required_assets_for(const std::vector<ModelAsset>& catalog);
std::vector<AssetPresence> check_required_assets();

// ---- download helpers
// An id, "base", or a pack name (case matters); else "unknown download scope: <scope>".
Result<std::vector<ModelAsset>> resolve_download_scope(const std::vector<ModelAsset>& catalog,
                                                      const std::string& scope);

struct DownloadStatusClass {
  enum Kind { Full, Partial, RangeNotSatisfiable, Retry, Fatal } kind = Fatal;
  uint64_t start = 0;
  uint64_t total = 0;
  std::string message;
};
DownloadStatusClass classify_download_status(long status, uint64_t offset, std::optional<uint64_t> content_length,
                                             std::optional<uint64_t> range_total);
// The total after the last "/" of a Content-Range value, or nothing.
std::optional<uint64_t> content_range_total(std::string_view value);

// A running SHA-256 that a caller can seed and go on feeding.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t n);
  // 64 lowercase hex digits; the state is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};
// Equal digests: same length, hex letters compared without regard to ASCII case.
bool digest_equal(std::string_view a, std::string_view b);

// Where reading a whole file stopped: at the open or at a read, with its errno.
struct FileReadFailure {
  bool at_open = false;
  int err = 0;
};
// Hands the whole file to chunk in pieces of up to 1 MiB; the bytes read.
std::expected<uint64_t, FileReadFailure> read_file_chunks(const std::filesystem::path& path,
                                                          const std::function<void(const char*, size_t)>& chunk);
// Feeds the whole file into state in 1 MiB chunks; the bytes fed, or
// "open for hash: …" / "read for hash: …".
std::expected<uint64_t, std::string> feed_file_sha256(const std::filesystem::path& path, Sha256& state);
// The file renamed to its name with the last extension replaced by "quarantine".
std::expected<std::filesystem::path, std::string> quarantine_model_file(const std::filesystem::path& path);
// The path with its last extension replaced (or appended when there is none).
std::filesystem::path with_last_extension(const std::filesystem::path& p, std::string_view ext);

struct PartCheckOutcome {
  bool complete = false;
  uint64_t bytes = 0;    // complete: the partial file's length
  std::string message;   // restart: why
};
PartCheckOutcome check_unresumable_part(const std::filesystem::path& part, std::string_view pinned, uint64_t offset);

// The exclusive lock of one asset's fetchers, across processes. The lock file
// exists while it is held; releasing removes it, and a holder that dies
// leaves no lock behind (the kernel drops it with the descriptor).
class FetchLock {
 public:
  FetchLock() = default;
  FetchLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  FetchLock(FetchLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  FetchLock& operator=(FetchLock&& o) noexcept;
  FetchLock(const FetchLock&) = delete;
  FetchLock& operator=(const FetchLock&) = delete;
  ~FetchLock() { release(); }
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};
struct FetchLockOutcome {
  enum Kind { Acquired, Busy, Refused } kind = Busy;
  FetchLock lock;  // Acquired
};
Result<FetchLockOutcome> acquire_fetch_lock(const std::filesystem::path& lock_path);

// Free bytes available to this user on the mounted volume holding path (the
// longest mount point that is a leading part of it), or nothing.
std::optional<uint64_t> volume_free_bytes(const std::filesystem::path& path);
// "85 MB", "1000 MB", "1.0 GB", "3.3 GB".
std::string approx_size_text(uint64_t bytes);

struct AssetDownloadProgress {
  std::string id;
  std::string phase;  // "progress", "done", "error"
  uint64_t downloaded = 0, total = 0;
  std::optional<std::string> path;
  std::optional<std::string> message;
};
void to_json(Json& j, const AssetDownloadProgress& p);
AssetDownloadProgress progress_bytes(const std::string& id, uint64_t downloaded, uint64_t total);
AssetDownloadProgress progress_done(const std::string& id, const std::filesystem::path& path);
AssetDownloadProgress progress_error(const std::string& id, const std::string& message);
void send_asset_progress(const Channel& ch, const AssetDownloadProgress& p);

// The process-wide download cancel counter: only grows.
std::atomic<uint64_t>& download_cancel_counter();
void cancel_download();

// The text of a path for the interface (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& p);

}  // namespace korvane
