// Model adoption: using a model file the operator already has instead of
// downloading it. A file is compared with its catalog row by name, size and
// header, digested, copied under a temporary name, digested again, and only
// then renamed to the asset's path. Also the file picker, the probe of the
// usual places, and the removal of leftover copies from the staging folder.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "kernel/app_handle.h"
#include "kernel/command.h"
#include "models/catalog.h"

namespace korvane {

inline constexpr const char* kModelPickerTitle = "Choose the AI file you already have";
inline constexpr const char* kModelPickerFilter = "AI file";
inline constexpr uint64_t kProbeBudgetMs = 1500;

struct CandidateClass {
  enum Kind { Match, Related, Unrelated } kind = Unrelated;
  std::string reason;  // Related: "other-variant" or "different-size"
};

struct AdoptionRecord {
  std::string path;
  uint64_t bytes = 0;
  std::string source;  // "installed", "staging", "downloads"
  std::string asset_id;
  std::string verdict;  // "unchecked" (Match) or "family" (Related)
  std::string family;
  std::string reason;
  bool in_place = false;
};
void to_json(Json& j, const AdoptionRecord& r);

struct AdoptProgress {
  std::string phase;  // "checking", "copying", "confirming", "refused", "done"
  uint64_t done_bytes = 0, total_bytes = 0;
  std::string verdict, reason, family;
};
void to_json(Json& j, const AdoptProgress& p);
void send_adopt_progress(const Channel& ch, const AdoptProgress& p);

// The text after the last dot, lower-cased; empty without a dot.
std::string lower_extension(std::string_view name);
// The family text up to its first hyphen, a hyphen, and the letters and
// digits that follow that prefix in the name; nothing when the name does not
// carry it.
std::optional<std::string> family_key(std::string_view family, std::string_view name);
// For "gguf": the magic and a version from 1 to 8; other extensions pass.
bool has_gguf_header(const std::filesystem::path& path, std::string_view extension);
CandidateClass classify_candidate(std::string_view row_file, const std::optional<std::string>& row_family,
                                  uint64_t row_size, std::string_view name, uint64_t size, bool header_ok);

void scan_place(const ModelAsset& row, const std::filesystem::path& folder, const std::string& source,
                const std::filesystem::path& asset, std::vector<AdoptionRecord>& out);
std::vector<AdoptionRecord> dedupe_candidates(const std::vector<AdoptionRecord>& records);
// Drops embedding files already in place and orders the list for the reply.
std::vector<AdoptionRecord> finish_probe_list(std::vector<AdoptionRecord> records);

// "<data folder>/models-staging", or nothing without a data folder.
std::optional<std::filesystem::path> staging_folder();

Result<std::vector<AdoptionRecord>> model_adoption_probe_for(const std::vector<ModelAsset>& catalog);
Result<std::vector<AdoptionRecord>> model_adoption_probe();

using ByteProgress = std::function<void(uint64_t done, uint64_t total)>;
// 1 MiB at a time, a report at most every 400 ms and once at the end.
std::optional<std::string> copy_with_progress(const std::filesystem::path& source, const std::filesystem::path& target,
                                              uint64_t size, const ByteProgress& progress);
std::expected<std::string, std::string> digest_with_progress(const std::filesystem::path& path, uint64_t size,
                                                             const ByteProgress& progress);

// Adopts chosen as the row's file at destination; the destination path as text.
Result<std::string> adopt_model_file(const ModelAsset& row, const std::filesystem::path& chosen,
                                     const std::filesystem::path& destination, const Channel& ch);

Result<std::string> adopt_model_for(const std::vector<ModelAsset>& catalog, const std::string& path,
                                    const std::string& asset_id, const Channel& ch);
Result<std::string> adopt_model(const std::string& path, const std::string& asset_id, Channel on_progress);

// Deletes a leftover .gguf copy inside the staging folder; the bytes freed.
Result<uint64_t> cleanup_stale_model_for(const std::vector<ModelAsset>& catalog, const std::string& path,
                                         const std::string& asset_id);
Result<uint64_t> cleanup_stale_model(const std::string& path, const std::string& asset_id);

// The desktop's file chooser for one .gguf file, shown from the main thread
// and answered by its response; the calling worker waits for the answer.
Result<std::optional<std::string>> pick_model_file(AppHandle& app, const std::optional<std::string>& title,
                                                   const std::optional<std::string>& filter);

}  // namespace korvane
