// The model downloads driver: fetches catalog rows into their ".part" files
// under the fetch lock, resuming by byte range and retrying transient
// failures, and puts a file in place only after its pinned digest matched.
// The panic stop and cancel_download halt it and keep the partial file.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cards/kill_switch.h"
#include "kernel/app_error.h"
#include "kernel/command.h"
#include "models/catalog.h"

namespace korvane {

inline constexpr const char* kDownloadUserAgent = "Korvane/0.5.0";
inline constexpr const char* kDownloadPausedText =
    "paused (panic-stop). Download halted; the partial file is kept and resumes after you resume";
inline constexpr const char* kDownloadCancelledText = "download cancelled. The partial file is kept and resumes next time";
inline constexpr int kDownloadAttempts = 4;
inline constexpr std::chrono::milliseconds kProgressSpacing{400};
inline constexpr std::chrono::milliseconds kLockPoll{500};
inline constexpr std::chrono::milliseconds kFirstBackoff{500};

// The clock, the sleeps and the free-disk figure the driver uses; tests
// replace them so no test waits for real back-off or needs a full disk.
struct DownloadHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_bytes;
  long request_timeout_s = 3600;  // one whole request, body included
};
DownloadHooks default_download_hooks();

// The stop check of one download: the panic-stop text first, then the cancel
// text once the cancel counter moved from the value noted at the start.
std::optional<std::string> download_stop_reason(const KillSwitchState& ks, uint64_t noted);

// Downloads one row into its asset path; records go to ch.
Status model_download_run(const ModelAsset& row, const KillSwitchState& ks, uint64_t noted, const Channel& ch,
                          const DownloadHooks& hooks);

// Every row of the scope, in order; the first failure ends the call.
Status download_assets_from(const std::vector<ModelAsset>& catalog, const std::string& scope,
                            const KillSwitchState& ks, const Channel& ch, const DownloadHooks& hooks);

// The download_assets command over the compiled-in catalog.
Status download_assets(KillSwitchState& ks, const std::string& scope, Channel on_progress);

}  // namespace korvane
