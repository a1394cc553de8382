// The chat model file's health: name and size at once, the digest only
// after repeated deaths, remembered for an unchanged file; and setting a
// damaged file aside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/model_adoption.h"
#include "models/model_health.h"
#include "models/unit/gguf_writer.h"
#include "models_downloads/fixture.h"

namespace korvane::test {
namespace {

// Pins how the verdict on the chat model file follows from its presence, name, size and, once
// deaths repeat, its content. HealthTest feeds the check a small catalog row made from generated
// bytes, a HealthCache and a digest function that counts its calls, so a remembered answer can be
// told from a fresh one. The quarantine tests run on the same pieces and act only on a "damaged"
// verdict. The last two tests use process-wide state instead: the shared health cache and the chat
// kitchen's counters.
constexpr const char* kChatFile = "gemma-4-E2B_q4_0-it.gguf";

class HealthTest : public ::testing::Test {
 protected:
  PrivateHome home;
  // Members initialise in declaration order, so pinned has to stay above row, which takes its size
  // and digest from these bytes.
  std::string pinned = test_bytes(20000, 41);
  ModelAsset row = test_row("gemma-4-e2b", kChatFile, pinned, {}, "gemma-4-E2B");
  HealthCache cache;
  int digests = 0;
  // Counts the call, then takes the real digest. A count that stays put proves that a verdict came
  // from the cache or from name and size alone.
  FileDigest digest = [this](const fs::path& p, uint64_t size) {
    ++digests;
    return digest_with_progress(p, size, {});
  };
  fs::path file() const { return home.models() / kChatFile; }
  ModelFileHealth check(const std::optional<fs::path>& f, uint64_t deaths, uint64_t stops = 0) {
    return model_file_health_check_with(row, f, deaths, stops, cache, digest);
  }
  // Changes only the timestamps, both to the same whole second. The content and size stay as they
  // were, so a cache entry can go stale by time alone.
  static void set_mtime(const fs::path& p, time_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
};

TEST_F(HealthTest, MissingFile) {
  // The death and stop counts are reported even when there is no file to judge, and the expected
  // size comes from the row.
  auto h = check(std::nullopt, 3, 2);
  EXPECT_EQ(json_dump(Json(h)), R"({"verdict":"missing","bytes":0,"expected_bytes":20000,"is_pinned_name":false,)"
                                R"("deaths":3,"memory_stops":2,"reason":""})");
}

TEST_F(HealthTest, TheDigestIsTakenOnlyAfterRepeatedDeathsAndRemembered) {
  write_file(file(), pinned);
  // Two deaths are the threshold for reading the whole file. At 0 and 1 a file with the right name
  // and size stays "unverified".
  for (uint64_t deaths : {0u, 1u}) {
    auto h = check(file(), deaths);
    EXPECT_EQ(h.verdict, "unverified");
    EXPECT_TRUE(h.is_pinned_name);
    EXPECT_EQ(h.bytes, 20000u);
  }
  EXPECT_EQ(digests, 0);
  EXPECT_EQ(check(file(), 2).verdict, "ok");
  EXPECT_EQ(digests, 1);
  // Unchanged: the remembered result, whatever the deaths.
  EXPECT_EQ(check(file(), 0).verdict, "ok");
  EXPECT_EQ(check(file(), 5).verdict, "ok");
  EXPECT_EQ(digests, 1);

  // Touched after its digest: unverified again until the next repeated deaths.
  set_mtime(file(), 1000000);
  EXPECT_EQ(check(file(), 1).verdict, "unverified");
  EXPECT_EQ(digests, 1);
  EXPECT_EQ(check(file(), 2).verdict, "ok");
  EXPECT_EQ(digests, 2);
}

TEST_F(HealthTest, Verdicts) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string verdict, reason;
  };
  // The same bytes serve two cases below: under the pinned name they are a "variant" with the
  // reason "different-build", under another file name a "variant" with no reason.
  const std::string model = gguf_model("gemma4").b;
  const std::vector<Case> cases = {
      {"pinned build", kChatFile, pinned, "ok", ""},
      {"same size, other content", kChatFile, test_bytes(20000, 42), "damaged", "different-content"},
      {"pinned name, other size, reads as a model", kChatFile, model, "variant", "different-build"},
      {"pinned name, other size, not GGUF", kChatFile, "garbage", "damaged", "wrong-size"},
      {"pinned name, other size, a projector", kChatFile, gguf_projector("gemma3").b, "damaged", "wrong-size"},
      {"another quantisation", "gemma-4-E2B_q8_0-it.gguf", model, "variant", ""},
      {"another name at the pinned size", "gemma-4-E2B-other.gguf", pinned, "variant", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases reuse the pinned path, two of them at the same 20000 bytes, so a shared cache
    // could answer for the previous content.
    HealthCache fresh;
    fs::path p = home.models() / c.file;
    write_file(p, c.bytes);
    // Two deaths allow the digest, which is what tells "ok" from "different-content" when name and
    // size both match.
    auto h = model_file_health_check_with(row, p, 2, 0, fresh, digest);
    EXPECT_EQ(h.verdict, c.verdict);
    EXPECT_EQ(h.reason, c.reason);
    EXPECT_EQ(h.bytes, c.bytes.size());
    fs::remove(p);
  }
}

TEST_F(HealthTest, NoDigestResultMeansUnverified) {
  write_file(file(), pinned);
  FileDigest failing = [this](const fs::path&, uint64_t) -> std::expected<std::string, std::string> {
    ++digests;
    return std::unexpected("read: Input/output error");
  };
  EXPECT_EQ(model_file_health_check_with(row, file(), 2, 0, cache, failing).verdict, "unverified");
  // A failed read is not remembered, so a later check is free to try the digest again.
  EXPECT_FALSE(cache.entry);
  // A row without a pinned digest is never called damaged.
  row.sha256.clear();
  // Nine deaths are well past the threshold, yet the count stays at 1: with no pinned digest to
  // compare against, the file is not read.
  EXPECT_EQ(check(file(), 9).verdict, "unverified");
  EXPECT_EQ(digests, 1);
}

TEST_F(HealthTest, OnlyADamagedFileIsSetAside) {
  // Looks at the disk on every call, so once the file has been moved it reports none, which the
  // last checks of this test rely on.
  auto find = [this]() -> std::optional<fs::path> {
    if (fs::exists(file())) return file();
    return std::nullopt;
  };
  write_file(file(), pinned);
  auto healthy = quarantine_damaged_model_with(row, find, {2, 0}, cache, digest);
  ASSERT_FALSE(healthy);
  EXPECT_EQ(app_error_text(healthy.error()),
            "local-model: the model file on this computer is not measurably damaged. Nothing was moved");
  EXPECT_EQ(read_file_bytes(file()), pinned);

  HealthCache fresh;
  // Same name and length as the pinned file, so only the digest can show the damage.
  write_file(file(), test_bytes(20000, 43));
  // An earlier set-aside file already holds the target name. The move replaces it, as the content
  // read back below shows.
  write_file(home.models() / "gemma-4-E2B_q4_0-it.damaged", "an older one");
  auto moved = quarantine_damaged_model_with(row, find, {2, 1}, fresh, digest);
  ASSERT_TRUE(moved) << app_error_text(moved.error());
  EXPECT_EQ(*moved, (home.models() / "gemma-4-E2B_q4_0-it.damaged").string());
  EXPECT_EQ(read_file_bytes(*moved), test_bytes(20000, 43));
  EXPECT_FALSE(fs::exists(file()));
  // The remembered verdict goes with the moved file, so it can't be applied to a new download at
  // the same path.
  EXPECT_FALSE(fresh.entry);
  EXPECT_EQ(model_file_health_check_with(row, find(), 2, 1, fresh, digest).verdict, "missing");

  auto nothing = quarantine_damaged_model_with(row, find, {2, 0}, fresh, digest);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "the model file on this computer is not measurably damaged. Nothing was moved");
}

// A file under the chat model's name that is no usable model is reported
// damaged by the health check and by the server start, and can be set aside;
// it was "missing" to one and a file to download to the other.
TEST(HealthOfTheInstalledFile, ANonModelUnderTheModelsNameIsDamagedEverywhere) {
  PrivateHome home;
  // This cache is shared by the whole process and may hold a result from an earlier test.
  model_health_cache_clear();
  fs::path junk = home.models() / kChatFile;
  write_file(junk, "<html>not a model</html>");

  auto h = model_file_health();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->verdict, "damaged");
  EXPECT_EQ(h->reason, "wrong-size");
  EXPECT_TRUE(h->is_pinned_name);

  LocalServerState state;
  auto started = local_server_start(state);
  ASSERT_FALSE(started);
  EXPECT_EQ(app_error_text(started.error()),
            "local-model: the model file gemma-4-E2B_q4_0-it.gguf is damaged (wrong-size). Set it aside, then download "
            "it again.");

  auto moved = quarantine_damaged_model();
  ASSERT_TRUE(moved) << app_error_text(moved.error());
  EXPECT_EQ(*moved, (home.models() / "gemma-4-E2B_q4_0-it.damaged").string());
  EXPECT_FALSE(fs::exists(junk));
  EXPECT_EQ(model_file_health()->verdict, "missing");
  started = local_server_start(state);
  ASSERT_FALSE(started);
  EXPECT_EQ(app_error_text(started.error()),
            "local-model: model file not found on disk: gemma-4-E2B_q4_0-it.gguf. Download it first.");
}

TEST(HealthCounts, DeathsLeaveOutGovernorStops) {
  Kitchen& k = chat_kitchen();
  // Deaths are exits less governor stops: 3 - 2 = 1.
  k.exits = 3;
  k.governor_stops = 2;
  auto c = chat_death_counts();
  EXPECT_EQ(c.deaths, 1u);
  EXPECT_EQ(c.memory_stops, 2u);
  // The stops are still 2, so 1 - 2 would go below zero. The result is held at 0 and does not wrap
  // round to a huge unsigned number.
  k.exits = 1;
  EXPECT_EQ(chat_death_counts().deaths, 0u);
}

}  // namespace
}  // namespace korvane::test
