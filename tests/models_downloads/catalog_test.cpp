// The catalog's small operations and the first-run checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "models/catalog.h"
#include "models/unit/gguf_writer.h"
#include "models_downloads/fixture.h"

namespace korvane::test {
namespace {

// A sparse file of the given length (no disk used).
void sparse_file(const fs::path& p, uint64_t size) {
  // Opening with O_CREAT makes the file but not the folders above it, so a test can name a path
  // under a models folder that does not exist yet.
  fs::create_directories(p.parent_path());
  // O_TRUNC empties a file left from an earlier step, so the length set below is the whole length.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing an empty file this way leaves a hole that reads as zeros, which lets a test claim
  // 3349516256 bytes at once. The ASSERT macros need a function returning void, which this helper
  // is.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Other tests reach the rows by position, 0 for the text model and 1 for the embedding model, and
// the "base" scope answers in the same order. A reordering therefore has to be made in all of
// them.
TEST(Catalog, HoldsTheTwoRowsInOrder) {
  const auto& c = model_catalog();
  // This has to be an ASSERT: with fewer rows the indexing below would read past the end of the
  // vector.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].id, "gemma-4-e2b");
  EXPECT_EQ(c[0].display_name, "Gemma 4 E2B (the local router)");
  EXPECT_EQ(c[0].role, "text");
  EXPECT_EQ(c[0].file, "gemma-4-E2B_q4_0-it.gguf");
  // The sizes are exact byte counts, because the disk sums elsewhere are built on them: 3349516256
  // + 84106624 + a reserve of 268435456 gives the 3702058336 that a fresh machine must have free.
  EXPECT_EQ(c[0].size, 3349516256ull);
  EXPECT_EQ(c[0].family, "gemma-4-E2B");
  EXPECT_EQ(c[1].id, "nomic-embed");
  EXPECT_EQ(c[1].display_name, "Nomic Embed v1.5 (long-term memory)");
  EXPECT_EQ(c[1].role, "embedding");
  EXPECT_EQ(c[1].file, "nomic-embed-text-v1.5.Q4_K_M.gguf");
  EXPECT_EQ(c[1].size, 84106624ull);
  // With no family, the embedding row can be satisfied only by its exact file name. The chat row
  // has one and so accepts other quantisations, as RequiredAssetsPresence shows.
  EXPECT_FALSE(c[1].family);
  // Pinned to the public hub's exact files: a row without a digest could
  // never be fetched or adopted.
  EXPECT_EQ(c[0].sha256, "fa401b55b07ee70a54c6dae3903c783a6e65064312529ea57175cb5f8dec6634");
  EXPECT_EQ(c[0].urls, std::vector<std::string>{
                           "https://huggingface.co/google/gemma-4-E2B-it-qat-q4_0-gguf/resolve/"
                           "675cff42a74c774d6cb76f76d8eacb49b48c9b93/gemma-4-E2B_q4_0-it.gguf"});
  EXPECT_EQ(c[1].sha256, "d4e388894e09cf3816e8b0896d81d265b55e7a9fff9ab03fe8bf4ef5e11295ac");
  EXPECT_EQ(c[1].urls, std::vector<std::string>{"https://huggingface.co/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/"
                                                "main/nomic-embed-text-v1.5.Q4_K_M.gguf"});
  // The base flag is what puts both rows into the "base" scope. With no pack, neither can be
  // reached through a pack name.
  for (const auto& r : c) {
    EXPECT_TRUE(r.base);
    EXPECT_FALSE(r.pack);
    EXPECT_FALSE(r.subdir);
  }
  // The four parts are host, repository, revision and file. They are joined with "/resolve/"
  // between repository and revision, the same shape as the pinned addresses above.
  EXPECT_EQ(catalog_download_url("h.example", "o/r", "abc", "f.gguf"), "https://h.example/o/r/resolve/abc/f.gguf");
}

// A scope may be the word "base", a pack name or a single row id. The added row is outside the
// base set and inside a pack, so "base" has to leave it out while "voice-pack" and "voice" both
// find it.
TEST(Catalog, DownloadScopes) {
  ModelAsset packed = test_row("voice", "voice.bin", "v");
  packed.base = false;
  packed.pack = "voice-pack";
  // A copy, so that the extra row does not reach the shared catalog the other tests read.
  std::vector<ModelAsset> cat = model_catalog();
  cat.push_back(packed);
  struct Case {
    std::string scope;
    std::vector<std::string> ids;  // empty: refused
  };
  // Matching is by exact case, so "Base" and "GEMMA-4-E2B" are refused although their lower-case
  // forms work. An empty scope is refused too and does not mean everything.
  for (const auto& c : std::vector<Case>{{"base", {"gemma-4-e2b", "nomic-embed"}},
                                         {"gemma-4-e2b", {"gemma-4-e2b"}},
                                         {"nomic-embed", {"nomic-embed"}},
                                         {"voice-pack", {"voice"}},
                                         {"voice", {"voice"}},
                                         {"Base", {}},
                                         {"GEMMA-4-E2B", {}},
                                         {"", {}}}) {
    SCOPED_TRACE(c.scope);
    auto r = resolve_download_scope(cat, c.scope);
    if (c.ids.empty()) {
      ASSERT_FALSE(r);
      // The scope is quoted back as it was given, so for the empty scope the text simply ends
      // after the colon and space.
      EXPECT_EQ(app_error_text(r.error()), "download: unknown download scope: " + c.scope);
      continue;
    }
    ASSERT_TRUE(r);
    std::vector<std::string> ids;
    for (const auto& row : *r) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids);
  }
}

// The status, the offset asked for and the two optional lengths together decide whether the body
// is a whole file, a continuation, a reason to try again or the end of the download.
TEST(Catalog, StatusClasses) {
  using K = DownloadStatusClass;
  struct Case {
    long status;
    uint64_t offset;
    std::optional<uint64_t> length, range_total;
    K::Kind kind;
    uint64_t total;
    std::string message;
  };
  // For a 206 the total comes from the range header if there is one. Otherwise it is offset plus
  // length, 100 + 900 = 1000, and with no length either it is just the offset, 100. A 200 at
  // offset 50 is still Full, since the server sent the file from its start, and an unknown total
  // is 0. Of the 5xx answers listed, 501 alone is fatal.
  const std::vector<Case> cases = {
      {200, 0, 1000, std::nullopt, K::Full, 1000, ""},
      {200, 50, std::nullopt, std::nullopt, K::Full, 0, ""},
      {206, 100, 900, 1000, K::Partial, 1000, ""},
      {206, 100, 900, std::nullopt, K::Partial, 1000, ""},
      {206, 100, std::nullopt, std::nullopt, K::Partial, 100, ""},
      {416, 100, std::nullopt, std::nullopt, K::RangeNotSatisfiable, 0, ""},
      {408, 0, {}, {}, K::Retry, 0, "server answered HTTP 408. Will retry"},
      {425, 0, {}, {}, K::Retry, 0, "server answered HTTP 425. Will retry"},
      {429, 0, {}, {}, K::Retry, 0, "server answered HTTP 429. Will retry"},
      {500, 0, {}, {}, K::Retry, 0, "server answered HTTP 500. Will retry"},
      {502, 0, {}, {}, K::Retry, 0, "server answered HTTP 502. Will retry"},
      {503, 0, {}, {}, K::Retry, 0, "server answered HTTP 503. Will retry"},
      {504, 0, {}, {}, K::Retry, 0, "server answered HTTP 504. Will retry"},
      {501, 0, {}, {}, K::Fatal, 0, "download returned HTTP 501"},
      {404, 0, {}, {}, K::Fatal, 0, "download returned HTTP 404"},
      {302, 0, {}, {}, K::Fatal, 0, "download returned HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto got = classify_download_status(c.status, c.offset, c.length, c.range_total);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.message, c.message);
    // The start offset is compared only for Partial, where the new bytes have to join on at the
    // offset that was asked for.
    if (c.kind == K::Partial) {
      EXPECT_EQ(got.start, c.offset);
    }
  }
}

// The total is the number after the slash. Blanks around it and a leading plus are accepted, while
// a star, a minus, trailing letters or no digits give no value. The largest 64-bit number is read,
// and one more gives no value instead of wrapping to 0. A bare "100" has no slash and so no total.
TEST(Catalog, ContentRangeTotal) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"bytes 0-9/100", 100},
      {"bytes */100", 100},
      {"bytes 0-9/ 42 ", 42},
      {"bytes 0-9/+5", 5},
      {"bytes 0-9/*", std::nullopt},
      {"bytes 0-9/", std::nullopt},
      {"bytes 0-9/+", std::nullopt},
      {"bytes 0-9/4x", std::nullopt},
      {"bytes 0-9/-4", std::nullopt},
      {"bytes 0-9/18446744073709551615", 18446744073709551615ull},
      {"bytes 0-9/18446744073709551616", std::nullopt},
      {"100", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(content_range_total(value), want);
  }
}

// Below 1000000000 bytes the text is in decimal megabytes rounded up: 84106624 is 84.1, shown as
// 85, and a single byte shows as 1 MB. That is also why 999999999 reads 1000 MB. From 1000000000
// on it is gigabytes with one decimal.
TEST(Catalog, ApproxSizeText) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {84106624, "85 MB"},       {999999999, "1000 MB"}, {1000000000, "1.0 GB"},
      {3349516256ull, "3.3 GB"}, {0, "0 MB"},            {1, "1 MB"},
      {3702058336ull, "3.7 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(approx_size_text(bytes), text) << bytes;
}

TEST(Catalog, FileDigestsAndQuarantine) {
  PrivateHome home;
  fs::path dir = home.root() / "files";
  write_file(dir / "a.gguf.part", "hello ");
  // A running digest seeded from a file goes on over later bytes.
  Sha256 sha;
  // The result is the number of bytes fed, here the 6 of "hello ", and the caller's digest object
  // keeps its state. The update below can then finish the hash of "hello world" without rereading
  // the file.
  auto n = feed_file_sha256(dir / "a.gguf.part", sha);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  sha.update("world", 5);
  EXPECT_EQ(sha.hex(), sha256_hex("hello world"));
  Sha256 none;
  auto missing = feed_file_sha256(dir / "nothing", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open for hash: No such file or directory");

  // The hex digits compare equal whatever their case. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  EXPECT_TRUE(digest_equal(sha256_hex("x"), [] {
    std::string up = sha256_hex("x");
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  }()));
  // A digest that is only the beginning of the other one does not match.
  EXPECT_FALSE(digest_equal("abc", "abcd"));

  // Quarantine replaces an older quarantined copy of the same name.
  write_file(dir / "a.gguf.quarantine", "older");
  // The last extension is replaced, not added to: a.gguf.part becomes a.gguf.quarantine. The
  // original is moved, so it is gone from its old name afterwards.
  auto q = quarantine_model_file(dir / "a.gguf.part");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, dir / "a.gguf.quarantine");
  EXPECT_EQ(read_file_bytes(*q), "hello ");
  EXPECT_FALSE(fs::exists(dir / "a.gguf.part"));
  write_file(dir / "noext", "n");
  // A name without an extension simply gains the suffix.
  EXPECT_EQ(quarantine_model_file(dir / "noext").value(), dir / "noext.quarantine");
  auto gone = quarantine_model_file(dir / "missing.part");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("quarantine rename: "));
}

TEST(Catalog, AnUnresumablePartIsKeptOnlyWhenItIsThePinnedFile) {
  PrivateHome home;
  fs::path part = home.root() / "m.gguf.part";
  std::string body = test_bytes(5000, 3);
  write_file(part, body);
  // The digest decides. A match means the bytes on disk are already the whole file, and the part
  // is left in place, which the next check relies on.
  auto whole = check_unresumable_part(part, sha256_hex(body), 5000);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.bytes, 5000u);

  // Same file, different digest: now the part is deleted, so that the next attempt starts from
  // byte 0. The message carries both the offset asked for and the size found.
  auto other = check_unresumable_part(part, sha256_hex("else"), 5000);
  EXPECT_FALSE(other.complete);
  EXPECT_EQ(other.message,
            "the server would not resume from byte 5000 and the partial file (5000 bytes) is not the pinned file. "
            "Starting it again");
  EXPECT_FALSE(fs::exists(part));

  write_file(part, "");  // an empty file is never complete, even against the empty file's digest
  EXPECT_FALSE(check_unresumable_part(part, sha256_hex(""), 0).complete);
  auto unreadable = check_unresumable_part(home.root() / "absent.part", sha256_hex(""), 7);
  EXPECT_EQ(unreadable.message, "open for hash: No such file or directory");
}

// Both attempts come from the same process, so a lock belonging to the process as a whole would
// let the second one through. The first outcome has to stay alive meanwhile, as it holds the lock.
TEST(Catalog, TheFetchLockIsExclusiveAndGoneOnceReleased) {
  PrivateHome home;
  fs::path lock = home.root() / "m.gguf.fetch-lock";
  auto first = acquire_fetch_lock(lock);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, FetchLockOutcome::Acquired);
  EXPECT_TRUE(fs::exists(lock));
  auto second = acquire_fetch_lock(lock);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, FetchLockOutcome::Busy);
  // Releasing also removes the file, so the next caller creates a new one.
  first->lock.release();
  EXPECT_FALSE(fs::exists(lock));
  auto third = acquire_fetch_lock(lock);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind, FetchLockOutcome::Acquired);

  // A lock file left by a holder that died (file there, no lock) is taken.
  third->lock.release();
  write_file(lock, "");
  auto after_crash = acquire_fetch_lock(lock);
  ASSERT_TRUE(after_crash);
  EXPECT_EQ(after_crash->kind, FetchLockOutcome::Acquired);

  fs::create_directories(home.root() / "dir.fetch-lock");
  // A folder under the lock's name is an outcome of its own, Refused, which the downloader retries
  // a few times. A missing parent folder is a plain error instead.
  EXPECT_EQ(acquire_fetch_lock(home.root() / "dir.fetch-lock")->kind, FetchLockOutcome::Refused);
  auto nowhere = acquire_fetch_lock(home.root() / "no-such-folder" / "x.fetch-lock");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(app_error_text(nowhere.error()),
            "download: fetch lock " + (home.root() / "no-such-folder" / "x.fetch-lock").string() +
                ": No such file or directory");
}

// The inputs are free memory in bytes, the estimated stack in MB, free disk bytes if known, and
// the bytes still to fetch. Memory is judged first, then the budget, then the disk, so a machine
// failing several gets the earliest verdict.
TEST(Catalog, FitVerdicts) {
  const uint64_t gib4 = 4294967296ull;
  struct Case {
    const char* name;
    FitInputs in;
    std::string verdict;
  };
  // The disk must hold the missing bytes plus 268435456 in reserve. With 100 missing, 268435556 is
  // enough and one byte less is "low-disk". With nothing missing the reserve is dropped, so even 0
  // free bytes fit, and an unknown disk never counts against the machine.
  const std::vector<Case> cases = {
      {"4 GiB exactly", {gib4, 3050, 1ull << 40, 100}, "fits"},
      {"one byte less", {gib4 - 1, 3050, 1ull << 40, 100}, "low-ram"},
      {"low ram wins over the budget", {gib4 - 1, 7000, 0, 100}, "low-ram"},
      {"over budget", {gib4, 6145, 1ull << 40, 100}, "over-budget"},
      {"budget exactly", {gib4, 6144, 1ull << 40, 0}, "fits"},
      {"disk one byte short", {gib4, 3050, 100 + 268435456ull - 1, 100}, "low-disk"},
      {"disk exactly enough", {gib4, 3050, 100 + 268435456ull, 100}, "fits"},
      {"disk unknown", {gib4, 3050, std::nullopt, 100}, "fits"},
      {"nothing missing", {gib4, 3050, 0, 0}, "fits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = hardware_fit_from(c.in);
    EXPECT_EQ(f.verdict, c.verdict);
    EXPECT_EQ(f.min_ram_mb, 4096u);
    EXPECT_EQ(f.stack_budget_mb, 6144u);
  }
  // 1048575 is one byte short of another MiB, so free memory is rounded down to 4096.
  auto f = hardware_fit_from({gib4 + 1048575, 3050, std::nullopt, 0});
  EXPECT_EQ(f.free_ram_mb, 4096u);
  EXPECT_FALSE(f.disk_known);
  EXPECT_EQ(f.need_bytes, 0u);
  // The whole text is compared, which fixes the key order too. An unknown disk is written as 0,
  // and only disk_known tells it from a full one.
  EXPECT_EQ(json_dump(Json(f)),
            R"({"verdict":"fits","free_ram_mb":4096,"min_ram_mb":4096,"stack_est_mb":3050,"stack_budget_mb":6144,)"
            R"("free_disk_bytes":0,"disk_known":false,"need_bytes":0})");
}

TEST(Catalog, HardwareFitCountsTheBytesStillMissing) {
  PrivateHome home;
  auto empty = hardware_fit();
  // With an empty models folder both files are missing in full, and the reserve is added once, not
  // per file.
  EXPECT_EQ(empty.need_bytes, 3349516256ull + 84106624ull + 268435456ull);
  EXPECT_EQ(empty.stack_est_mb, 3050u);
  EXPECT_TRUE(empty.disk_known);

  // A partial file longer than the pinned size counts as nothing missing.
  sparse_file(home.models() / "nomic-embed-text-v1.5.Q4_K_M.gguf.part", 84106624ull + 10);
  sparse_file(home.models() / "gemma-4-E2B_q4_0-it.gguf.part", 1000);
  // The chat model's 1000 bytes are subtracted, giving 3617950712. The other part is 10 bytes too
  // long, and unsigned subtraction would wrap to a huge number if it were not held at zero.
  EXPECT_EQ(hardware_fit().need_bytes, 3349516256ull - 1000 + 268435456ull);

  // Both files in place: nothing to fetch, never "low-disk".
  sparse_file(home.models() / "nomic-embed-text-v1.5.Q4_K_M.gguf", 84106624ull);
  sparse_file(home.models() / "gemma-4-E2B_q4_0-it.gguf", 3349516256ull);
  // The partial files are still there, but a finished file settles its row, and the reserve goes
  // when nothing is missing.
  auto full = hardware_fit();
  EXPECT_EQ(full.need_bytes, 0u);
  // The rest of the verdict depends on the memory of the machine running the test, so only this
  // value is ruled out.
  EXPECT_NE(full.verdict, "low-disk");
}

TEST(Catalog, RequiredAssetsPresence) {
  PrivateHome home;
  auto rows = check_required_assets();
  ASSERT_EQ(rows.size(), 2u);
  // approx_bytes is the pinned size, while on_disk_bytes is measured. The url is the row's first
  // address.
  EXPECT_EQ(json_dump(Json(rows[0])),
            R"j({"id":"gemma-4-e2b","display_name":"Gemma 4 E2B (the local router)","role":"text","base":true,)j"
            R"("pack":null,"present":false,"on_disk_bytes":0,"approx_bytes":3349516256,"part_bytes":0,)"
            R"("file":"gemma-4-E2B_q4_0-it.gguf","url":")" + model_catalog()[0].urls.at(0) + R"(","path":")" +
                (home.models() / "gemma-4-E2B_q4_0-it.gguf").string() + R"("})");

  // An empty file or a folder of the right name is not present; a partial file is counted.
  write_file(home.models() / "gemma-4-E2B_q4_0-it.gguf", "");
  fs::create_directories(home.models() / "nomic-embed-text-v1.5.Q4_K_M.gguf");
  write_file(home.models() / "gemma-4-E2B_q4_0-it.gguf.part", "12345");
  rows = check_required_assets();
  EXPECT_FALSE(rows[0].present);
  EXPECT_EQ(rows[0].part_bytes, 5u);
  EXPECT_FALSE(rows[1].present);

  // Another quantisation of the chat family counts, with its own size; the
  // embedding model only under its exact name.
  fs::remove(home.models() / "gemma-4-E2B_q4_0-it.gguf");
  // This one is written as a real GGUF model under a name from the same family. Its size is read
  // from the disk, since the pinned size belongs to another file.
  gguf_model("gemma4", "variant").write(home.models() / "gemma-4-E2B_q8_0-it.gguf");
  write_file(home.models() / "nomic-embed-other.gguf", "GGUF");
  rows = check_required_assets();
  EXPECT_TRUE(rows[0].present);
  EXPECT_EQ(rows[0].on_disk_bytes, fs::file_size(home.models() / "gemma-4-E2B_q8_0-it.gguf"));
  // The 5-byte partial file is still in the folder, but it is no longer reported once the row is
  // present.
  EXPECT_EQ(rows[0].part_bytes, 0u);
  EXPECT_FALSE(rows[1].present);
}

TEST(Catalog, FreeBytesOfTheVolumeHoldingAPath) {
  PrivateHome home;
  EXPECT_TRUE(volume_free_bytes(home.root()));
  // None of these three folders exists, yet the free space is still found, so the question can be
  // asked before the models folder is made.
  EXPECT_TRUE(volume_free_bytes(home.root() / "not" / "yet" / "made"));
  // The suffix goes after the whole name. Replacing the extension would give a.part and lose the
  // .gguf.
  EXPECT_EQ(path_with_suffix("/m/a.gguf", ".part"), fs::path("/m/a.gguf.part"));
}

}  // namespace
}  // namespace korvane::test
