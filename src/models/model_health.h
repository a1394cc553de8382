// The health of the installed chat model file: whether it is the pinned
// build, judged by name and size at once and by its SHA-256 only after the
// chat server died repeatedly, with the digest's result remembered for an
// unchanged file. Also the command that sets a damaged file aside.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "models/catalog.h"

namespace korvane {

struct ModelFileHealth {
  std::string verdict;  // "missing", "ok", "unverified", "damaged", "variant"
  uint64_t bytes = 0;
  uint64_t expected_bytes = 0;
  bool is_pinned_name = false;
  uint64_t deaths = 0;
  uint64_t memory_stops = 0;
  std::string reason;  // "different-content", "wrong-size", "different-build" or empty
};
void to_json(Json& j, const ModelFileHealth& h);

// The last digested chat model file and whether it matched.
struct HealthCache {
  struct Entry {
    std::filesystem::path path;
    uint64_t size = 0;
    int64_t mtime_ms = 0;
    bool match = false;
  };
  std::mutex mu;
  std::optional<Entry> entry;
};
HealthCache& model_health_cache();
void model_health_cache_clear();

using FileDigest = std::function<std::expected<std::string, std::string>(const std::filesystem::path&, uint64_t size)>;

// The check for a given chat row and file (nothing: no file found). Never fails.
ModelFileHealth model_file_health_check_with(const ModelAsset& chat_row, const std::optional<std::filesystem::path>& file,
                                             uint64_t deaths, uint64_t memory_stops, HealthCache& cache,
                                             const FileDigest& digest);
ModelFileHealth model_file_health_check(uint64_t deaths, uint64_t memory_stops);

// The counters of the chat kitchen as the health check takes them.
struct DeathCounts {
  uint64_t deaths = 0, memory_stops = 0;
};
DeathCounts chat_death_counts();

// The model_file_health command.
Result<ModelFileHealth> model_file_health();

// Renames a file the check calls damaged to "<stem>.damaged"; the new path.
Result<std::string> quarantine_damaged_model_with(const ModelAsset& chat_row,
                                                  const std::function<std::optional<std::filesystem::path>()>& find,
                                                  DeathCounts counts, HealthCache& cache, const FileDigest& digest);
Result<std::string> quarantine_damaged_model();

}  // namespace korvane
