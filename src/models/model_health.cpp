/*
 * Judges the installed chat model and, when it is measurably damaged, renames it out of the way.
 * The verdict comes from name and size first; the costly digest runs only after repeated deaths,
 * and its result is cached until path, size or modification time changes. Quarantine goes through
 * the same check and acts only on "damaged". The plain functions feed the "_with" versions the
 * real catalog row, counters, cache and digest.
 */
#include "models/model_health.h"

#include <sys/stat.h>

#include <exception>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "models/gguf.h"
#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/model_adoption.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

FileDigest quiet_digest() {
  return [](const fs::path& p, uint64_t size) { return digest_with_progress(p, size, {}); };
}

// Dereferenced without a test, so the built-in catalog must contain the chat row.
const ModelAsset& chat_row() { return *catalog_row(model_catalog(), kChatAssetId); }

// The file the server would load; else a file under the model's name that the
// server passes over (not a usable model), so it is judged rather than missing.
std::optional<fs::path> chat_file_to_judge() {
  if (auto f = find_chat_model_file()) return f;
  return find_pinned_chat_file();
}

}  // namespace

void to_json(Json& j, const ModelFileHealth& h) {
  j = Json::object();
  j["verdict"] = h.verdict;
  j["bytes"] = h.bytes;
  j["expected_bytes"] = h.expected_bytes;
  j["is_pinned_name"] = h.is_pinned_name;
  j["deaths"] = h.deaths;
  j["memory_stops"] = h.memory_stops;
  j["reason"] = h.reason;
}

// One cache for the whole process, holding at most one result. Its mutex must be held whenever
// entry is touched.
HealthCache& model_health_cache() {
  static HealthCache cache;
  return cache;
}

void model_health_cache_clear() {
  auto& c = model_health_cache();
  std::lock_guard lk(c.mu);
  c.entry.reset();
}

ModelFileHealth model_file_health_check_with(const ModelAsset& row, const std::optional<fs::path>& file,
                                             uint64_t deaths, uint64_t memory_stops, HealthCache& cache,
                                             const FileDigest& digest) {
  ModelFileHealth h;
  h.expected_bytes = row.size;
  h.deaths = deaths;
  h.memory_stops = memory_stops;
  if (!file) {
    h.verdict = "missing";
    return h;
  }
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  struct stat st{};
  if (::stat(file->c_str(), &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
    mtime_ms = unix_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  h.bytes = size;
  h.is_pinned_name = ascii_lower(file->filename().native()) == ascii_lower(row.file);
  const bool pinned_size = size == row.size;

  // Three states: empty means not compared, which later gives "unverified"; true and false are the
  // outcome of a comparison.
  std::optional<bool> match;
  {
    std::lock_guard lk(cache.mu);
    // A cached result is used whatever the death count, so a file once found damaged stays so
    // after the counters fall back, as long as it is unchanged.
    if (cache.entry && cache.entry->path == *file && cache.entry->size == size && cache.entry->mtime_ms == mtime_ms) {
      match = cache.entry->match;
    }
  }
  // Without a pinned digest there is nothing to compare with: no result,
  // rather than calling every file damaged.
  if (!match && deaths >= 2 && h.is_pinned_name && pinned_size && !trim_unicode_space(row.sha256).empty()) {
    // The digest runs without the lock, so a long read does not block other users of the cache. If
    // it fails, nothing is cached and the verdict is "unverified", not "damaged".
    if (auto d = digest(*file, size)) {
      match = digest_equal(*d, row.sha256);
      std::lock_guard lk(cache.mu);
      cache.entry = HealthCache::Entry{*file, size, mtime_ms, *match};
    }
  }

  if (!pinned_size) {
    if (!h.is_pinned_name) {
      h.verdict = "variant";
    } else if (auto info = gguf_read_info(*file); info && !is_projector(*info)) {
      // The pinned name with another size is still a readable model and no projector, so it counts
      // as a different build and not as a broken download.
      h.verdict = "variant";
      h.reason = "different-build";
    } else {
      h.verdict = "damaged";
      h.reason = "wrong-size";
    }
  } else if (!h.is_pinned_name) {
    h.verdict = "variant";
  } else if (!match) {
    // With the right name and size but one death and no cached result, the check stops here; a
    // second death brings the digest, and then "ok" or "damaged".
    h.verdict = "unverified";
  } else if (*match) {
    h.verdict = "ok";
  } else {
    h.verdict = "damaged";
    h.reason = "different-content";
  }
  return h;
}

ModelFileHealth model_file_health_check(uint64_t deaths, uint64_t memory_stops) {
  return model_file_health_check_with(chat_row(), chat_file_to_judge(), deaths, memory_stops, model_health_cache(),
                                      quiet_digest());
}

// Stops by the governor are taken out of the exits: 5 exits with 2 stops give 3 deaths. The two
// counters are read separately, so stops can briefly be ahead; the test keeps the unsigned
// subtraction from wrapping to a huge count.
DeathCounts chat_death_counts() {
  Kitchen& k = chat_kitchen();
  uint64_t exits = k.exits.load();
  uint64_t stops = k.governor_stops.load();
  return {exits > stops ? exits - stops : 0, stops};
}

Result<ModelFileHealth> model_file_health() {
  DeathCounts c = chat_death_counts();
  try {
    return model_file_health_check(c.deaths, c.memory_stops);
  } catch (const std::exception& e) {
    return fail(AppError::local_model(std::string("the check could not run: ") + e.what()));
  }
}

Result<std::string> quarantine_damaged_model_with(const ModelAsset& row,
                                                  const std::function<std::optional<fs::path>()>& find,
                                                  DeathCounts counts, HealthCache& cache, const FileDigest& digest) {
  // A wrong size is enough for "damaged" without any deaths; different content needs a digest
  // result.
  auto health = model_file_health_check_with(row, find(), counts.deaths, counts.memory_stops, cache, digest);
  if (health.verdict != "damaged") {
    return fail(AppError::local_model("the model file on this computer is not measurably damaged. Nothing was moved"));
  }
  // Looked up again because the health result carries no path, and the file may have gone in the
  // meantime.
  auto file = find();
  if (!file) return fail(AppError::local_model("no model file on this computer"));
  fs::path target = with_last_extension(*file, "damaged");
  std::error_code ec;
  // An earlier set-aside copy is removed first. Whatever error that gives is overwritten by the
  // rename, whose result alone decides.
  fs::remove(target, ec);
  fs::rename(*file, target, ec);
  if (ec) return fail(AppError::local_model("could not set it aside: " + ec.message()));
  {
    std::lock_guard lk(cache.mu);
    // The cached result describes a file that is no longer at that path.
    cache.entry.reset();
  }
  return path_text(target);
}

Result<std::string> quarantine_damaged_model() {
  try {
    return quarantine_damaged_model_with(chat_row(), [] { return chat_file_to_judge(); }, chat_death_counts(),
                                         model_health_cache(), quiet_digest());
  } catch (const std::exception& e) {
    return fail(AppError::local_model(std::string("the check could not run: ") + e.what()));
  }
}

}  // namespace korvane
