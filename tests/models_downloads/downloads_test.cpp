// The downloads driver against a loopback range server and a test catalog
// of small files with their real digests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "approvals/desktop_peers.h"
#include "models/downloads.h"
#include "models_downloads/fixture.h"
#include "support/range_server.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;
using Step = RangeServer::Step;

// Large enough that a cut at 100000 leaves 200000 bytes to fetch by range, and small enough to
// compare in memory.
constexpr size_t kSize = 300000;
const char* kUrlPath = "/models/abc/tiny.gguf";

// Every test gets its own home, server and recorder. Members are destroyed in reverse order, so
// the server and recorder go before the home whose files the download uses.
class DownloadsTest : public ::testing::Test {
 protected:
  PrivateHome home;
  RangeServer server;
  RecordingApp app;
  // Stands in for the clock, the sleep, the free disk space and the request limit. The waits that
  // were asked for are kept, and tests read them back through slept().
  TestHooks th;
  KillSwitchState ks;
  std::string body = test_bytes(kSize, 7);
  ModelAsset row;

  // The row needs the server's address, which is known only once the server exists, so it is built
  // here. Its digest comes from the same body the server sends.
  void SetUp() override {
    server.add_file(kUrlPath, body);
    row = test_row("tiny", "tiny.gguf", body, {server.url(kUrlPath)});
  }
  fs::path final_path() const { return home.models() / "tiny.gguf"; }
  fs::path part() const { return home.models() / "tiny.gguf.part"; }
  fs::path lock_file() const { return home.models() / "tiny.gguf.fetch-lock"; }
  // The cancel counter is read right at the call. A cancel made earlier is already in that number
  // and does not stop this run, while a later one changes the counter and does.
  Status run(RecordingApp& to) { return model_download_run(row, ks, download_cancel_counter().load(), to.channel(), th.hooks()); }
  Status run() { return run(app); }
  // A missing file reads as 0, so tests can poll this before the download has created anything.
  uint64_t part_size() const { return regular_file_size(part()).value_or(0); }
  // One entry per request in order of arrival. An empty string means the request asked for no
  // range.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.range);
    return out;
  }
};

TEST_F(DownloadsTest, FullDownloadVerifiesAndPutsTheFileInPlace) {
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file_bytes(final_path()), body);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(lock_file()));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "");
  EXPECT_EQ(reqs[0].user_agent, "Korvane/0.5.0");
  auto msgs = app.messages();
  ASSERT_FALSE(msgs.empty());
  // The done record carries zeros for both counts and gives the path instead. Parsing and dumping
  // the expected text puts both sides into the same form.
  EXPECT_EQ(json_dump(msgs.back()), json_dump(Json::parse(R"({"id":"tiny","phase":"done","downloaded":0,"total":0,"path":")" +
                                                          final_path().string() + R"(","message":null})")));
  auto progress = of_phase(msgs, "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["downloaded"], kSize);
  EXPECT_EQ(progress.back()["total"], kSize);

  // Present now: a second run sends done without asking the server.
  RecordingApp again;
  ASSERT_TRUE(run(again));
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_EQ(again.messages().size(), 1u);
  EXPECT_EQ(again.messages()[0]["phase"], "done");
}

TEST_F(DownloadsTest, ABodyCutShortIsResumedByRangeAndVerified) {
  // The script covers the first request only, and later ones are answered normally. The first ends
  // after 100000 bytes, so the second asks from there after one backoff of 500 ms.
  server.script(kUrlPath, {Step{.cut_after = 100000}});
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file_bytes(final_path()), body);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=100000-"}));
  EXPECT_EQ(th.slept(), (std::vector<milliseconds>{milliseconds(500)}));
}

TEST_F(DownloadsTest, APartialFileFromAnEarlierRunIsContinued) {
  // These are the file's true first bytes. The digest must cover them as well as the new ones, or
  // the finished file would not pass.
  write_file(part(), body.substr(0, 123456));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file_bytes(final_path()), body);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=123456-"}));
  // Continuing is the first attempt of this run and not a retry, so there is no wait.
  EXPECT_TRUE(th.slept().empty());
}

TEST_F(DownloadsTest, AWholeFileAnswerToARangeStartsThePartialFileAfresh) {
  write_file(part(), std::string(5000, 'x'));  // not the file's first bytes
  // The server answers the range with the whole file. Adding that to the 5000 bytes on disk would
  // make 305000 bytes and fail the digest, so the part has to be emptied first.
  server.script(kUrlPath, {Step{.ignore_range = true}});
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file_bytes(final_path()), body);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=5000-"}));
}

TEST_F(DownloadsTest, RangeNotSatisfiable) {
  struct Case {
    const char* name;
    std::string part;
    std::vector<std::string> ranges;
    std::vector<milliseconds> sleeps;
  };
  // Both parts reach or pass the end of the file, whose last byte is 299999, so neither range can
  // be served. Size alone cannot tell a finished part from a foreign one, so the digest decides.
  const std::vector<Case> cases = {
      // The partial file already is the whole pinned file: done, no transfer.
      {"complete part", body, {"bytes=300000-"}, {}},
      // Longer than the file and not it: removed, then fetched from the start.
      {"foreign part", std::string(kSize + 10, 'z'), {"bytes=300010-", ""}, {milliseconds(500)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh home and server, so that a file finished by one case is not found
    // present by the next.
    PrivateHome h2;
    RangeServer srv;
    srv.add_file(kUrlPath, body);
    TestHooks hooks;
    RecordingApp rec;
    ModelAsset r = test_row("tiny", "tiny.gguf", body, {srv.url(kUrlPath)});
    write_file(h2.models() / "tiny.gguf.part", c.part);
    ASSERT_TRUE(model_download_run(r, ks, download_cancel_counter().load(), rec.channel(), hooks.hooks()));
    EXPECT_EQ(read_file_bytes(h2.models() / "tiny.gguf"), body);
    std::vector<std::string> got;
    for (const auto& q : srv.requests()) got.push_back(q.range);
    EXPECT_EQ(got, c.ranges);
    EXPECT_EQ(hooks.slept(), c.sleeps);
    // No wait means the part was accepted as it stood. Listeners still get one full progress
    // record before done, although nothing was transferred.
    if (c.sleeps.empty()) {
      auto msgs = rec.messages();
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[0]["phase"], "progress");
      EXPECT_EQ(msgs[0]["downloaded"], kSize);
      EXPECT_EQ(msgs[0]["total"], kSize);
      EXPECT_EQ(msgs[1]["phase"], "done");
    }
  }
}

TEST_F(DownloadsTest, AFileThatFailsItsDigestIsQuarantined) {
  // Changing the pinned digest makes a perfectly transferred body wrong, so the mismatch shows up
  // only after the last byte.
  row.sha256 = sha256_hex("something else");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Integrity);
  fs::path q = home.models() / "tiny.gguf.quarantine";
  EXPECT_EQ(r.error().message,
            "integrity check failed. The downloaded file did not match its pinned fingerprint and was quarantined (" +
                q.string() + "), never loaded");
  // All the bytes are kept under the quarantine name, and neither the part nor the final name
  // remains. A later run could otherwise resume or load them.
  EXPECT_EQ(read_file_bytes(q), body);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(final_path()));
  auto msgs = app.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["phase"], "error");
  // The listener is given the same text as the caller.
  EXPECT_EQ(msgs.back()["message"], r.error().message);
}

TEST_F(DownloadsTest, StatusAnswersRetryOrEndTheDownload) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ok;
    size_t requests;
    std::vector<milliseconds> sleeps;
    std::string error;
  };
  // Four attempts have three gaps between them, each wait twice the one before. There is no wait
  // after the last attempt.
  const std::vector<milliseconds> all_backoffs = {milliseconds(500), milliseconds(1000), milliseconds(2000)};
  // Steps are used up one per request, after which the file is served: three 503 answers still
  // succeed on the fourth attempt, and a fourth exhausts them. Fatal answers cost a single request
  // and no wait.
  const std::vector<Case> cases = {
      {"503 then 200", {Step{.status = 503}}, true, 2, {milliseconds(500)}, ""},
      {"three 503 then 200", {Step{.status = 503}, Step{.status = 503}, Step{.status = 503}}, true, 4, all_backoffs, ""},
      {"four 503",
       {Step{.status = 503}, Step{.status = 503}, Step{.status = 503}, Step{.status = 503}},
       false,
       4,
       all_backoffs,
       "download: server answered HTTP 503. Will retry (attempts exhausted, the partial file is kept and resumes next "
       "time)"},
      {"429 then 200", {Step{.status = 429}}, true, 2, {milliseconds(500)}, ""},
      {"404", {Step{.status = 404}}, false, 1, {}, "download: download returned HTTP 404"},
      {"501", {Step{.status = 501}}, false, 1, {}, "download: download returned HTTP 501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome h2;
    RangeServer srv;
    srv.add_file(kUrlPath, body);
    srv.script(kUrlPath, c.steps);
    TestHooks hooks;
    RecordingApp rec;
    ModelAsset r = test_row("tiny", "tiny.gguf", body, {srv.url(kUrlPath)});
    auto out = model_download_run(r, ks, download_cancel_counter().load(), rec.channel(), hooks.hooks());
    EXPECT_EQ(out.has_value(), c.ok);
    EXPECT_EQ(srv.requests().size(), c.requests);
    EXPECT_EQ(hooks.slept(), c.sleeps);
    if (c.ok) {
      EXPECT_EQ(read_file_bytes(h2.models() / "tiny.gguf"), body);
    } else {
      EXPECT_EQ(app_error_text(out.error()), c.error);
      auto msgs = rec.messages();
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.back()["phase"], "error");
      // A failed run leaves nothing under the final name, since presence there is taken as
      // installed.
      EXPECT_FALSE(fs::exists(h2.models() / "tiny.gguf"));
    }
  }
}

TEST_F(DownloadsTest, AStalledBodyEndsAtTheRequestLimitAndIsResumed) {
  // The server holds the connection open without sending, so only this limit can end the request.
  // One second keeps the test short.
  th.request_timeout_s = 1;
  server.script(kUrlPath, {Step{.cut_after = 100000, .stall = true}});
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file_bytes(final_path()), body);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=100000-"}));
}

TEST_F(DownloadsTest, TheAddressesAreUsedInRotation) {
  server.add_file("/second/tiny.gguf", body);
  row.urls.push_back(server.url("/second/tiny.gguf"));
  // Two 503 answers are queued on the first address although one is used. A retry that went back
  // there would get the second one and need a third request.
  server.script(kUrlPath, {Step{.status = 503}, Step{.status = 503}});
  ASSERT_TRUE(run());
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{kUrlPath, "/second/tiny.gguf"}));
}

TEST_F(DownloadsTest, ProgressRecordsAreAtLeast400msApart) {
  th.step = milliseconds(100);  // each clock reading moves 100 ms on
  // Records are stamped with the last reading of the fake clock, so the gaps measured below do not
  // depend on how fast the machine is.
  app.stamp = [this] { return th.last_reading(); };
  // 300000 bytes in pieces of 4096 make 74 pieces, many more than the records that the spacing
  // allows.
  server.script(kUrlPath, {Step{.piece = 4096, .piece_pause_ms = 1}});
  ASSERT_TRUE(run());
  auto msgs = app.messages();
  auto stamps = app.stamps();
  std::vector<std::chrono::steady_clock::time_point> during;  // all but the end-of-body record
  // The last two messages are the end-of-body record, which is not held to the spacing, and done.
  // Adding 2 to i avoids subtracting from an unsigned size that might be smaller.
  for (size_t i = 0; i + 2 < msgs.size(); ++i) {
    if (msgs[i]["phase"] == "progress") during.push_back(stamps[i]);
  }
  ASSERT_GE(during.size(), 3u);
  for (size_t i = 1; i < during.size(); ++i) EXPECT_GE(during[i] - during[i - 1], milliseconds(400));
  // Fewer records than pieces read: the spacing, not the pieces, sets the pace.
  EXPECT_LT(during.size() * 3, th.readings.size());
  EXPECT_EQ(msgs[msgs.size() - 2]["downloaded"], kSize);  // the end-of-body record
}

TEST_F(DownloadsTest, TheDiskCheckKeepsA256MiBReserve) {
  write_file(part(), body.substr(0, 100000));
  // Bytes already in the part are not asked for again: 200000 + 268435456 = 268635456. One byte
  // less is refused, and exactly this much passes.
  const uint64_t need = (kSize - 100000) + 268435456ull;
  th.free = need - 1;
  auto r = run();
  ASSERT_FALSE(r);
  // Both figures are rounded up to whole megabytes, so they read the same although one is a byte
  // short.
  EXPECT_EQ(app_error_text(r.error()),
            "download: Not enough disk space for Test model tiny: need ~269 MB free, have ~269 MB.");
  // The check comes before any request, and the refusal leaves the part alone for the next run.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(part_size(), 100000u);
  EXPECT_EQ(app.messages().back()["phase"], "error");

  th.free = need;
  ASSERT_TRUE(run());
  th.free = std::nullopt;  // unknown: no check
  // Without this the next run would find the model present and end before reaching the disk check.
  fs::remove(final_path());
  ASSERT_TRUE(run());
}

TEST_F(DownloadsTest, ARowWithoutAPinnedDigestIsRefusedBeforeAnything) {
  // A digest of blanks counts as none.
  row.sha256 = "  ";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()),
            "download: download refused for tiny: no integrity fingerprint is pinned for this file yet. Fail closed "
            "(nothing was fetched)");
  // This refusal comes back only as the returned error. Unlike a full disk, it sends the listener
  // no record.
  EXPECT_TRUE(app.messages().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadsTest, ASecondDownloaderWaitsOnTheLockAndShowsTheFirstOnesProgress) {
  // The second downloader has to wait in real time while the first one works.
  th.real_sleep = true;
  server.script(kUrlPath, {Step{.cut_after = 100000, .stall = true}});
  // The async policy matters: a deferred call would not start until get(), and the wait below
  // would see no file.
  auto first = std::async(std::launch::async, [&] { return run(); });
  // Once 100000 bytes are on disk the first run holds the lock and is stalled, so the second is
  // sure to find it taken.
  ASSERT_TRUE(wait_for([&] { return part_size() == 100000; }));

  RecordingApp second_app;
  auto second = std::async(std::launch::async, [&] { return run(second_app); });
  ASSERT_TRUE(wait_for([&] {
    // The second run has made no request, so these numbers can come only from the size of the
    // first one's partial file and the total in the row.
    for (const auto& m : of_phase(second_app.messages(), "progress")) {
      if (m["downloaded"] == 100000u && m["total"] == kSize) return true;
    }
    return false;
  }));
  server.release_stalls();  // the first resumes and finishes

  ASSERT_TRUE(first.get());
  // When the lock comes free the second finds the finished file and reports done without fetching.
  ASSERT_TRUE(second.get());
  EXPECT_EQ(read_file_bytes(final_path()), body);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=100000-"}));  // both the first's
  EXPECT_EQ(second_app.messages().back()["phase"], "done");
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(DownloadsTest, TheLockRefusedSevenTimesInARowEndsTheWait) {
  // Nobody holds a lock here. The path itself cannot be opened as a file, which is the Refused
  // outcome and not Busy.
  fs::create_directories(lock_file());  // a folder in the way
  auto r = run();
  ASSERT_FALSE(r);
  std::string text =
      "download: the shared model store refuses the download lock at " + lock_file().string() +
      ". Nothing is downloading it, the path itself is denying access (a read-only file or a folder under that name, "
      "or permissions on the models directory). Nothing was fetched.";
  EXPECT_EQ(app_error_text(r.error()), text);
  EXPECT_EQ(app.messages().back()["message"], text);
  // Seven attempts with a wait between each pair make six waits. The seventh refusal ends the run
  // without another.
  EXPECT_EQ(th.slept().size(), 6u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadsTest, ThePanicStopHaltsAStalledDownloadAndKeepsThePartialFile) {
  server.script(kUrlPath, {Step{.cut_after = 100000, .stall = true}});
  auto first = std::async(std::launch::async, [&] { return run(); });
  // Pausing earlier could stop the run before it had written anything, and the partial size
  // checked below would not be fixed.
  ASSERT_TRUE(wait_for([&] { return part_size() == 100000; }));
  // The running download sees this object itself, so the flag reaches it from another thread in
  // the middle of a request.
  ks.paused = true;
  auto r = first.get();  // ends without the server sending another byte
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()),
            "download: paused (panic-stop). Download halted; the partial file is kept and resumes after you resume");
  EXPECT_EQ(app.messages().back()["message"], r.error().message);
  EXPECT_EQ(part_size(), 100000u);
  // The lock is given up on this way out as well, or the run after the resume would find it taken.
  EXPECT_FALSE(fs::exists(lock_file()));

  // While paused nothing starts, and nothing is sent.
  RecordingApp paused_app;
  auto refused = download_assets_from({row}, "tiny", ks, paused_app.channel(), th.hooks());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kDownloadPausedText);
  EXPECT_TRUE(paused_app.messages().empty());

  ks.paused = false;
  // The server may still be sitting in the stalled answer, so it is let go before the next
  // request.
  server.release_stalls();
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file_bytes(final_path()), body);
  // The new run picks up at the byte where the pause struck.
  EXPECT_EQ(server.requests().back().range, "bytes=100000-");
}

TEST_F(DownloadsTest, CancelStopsTheCurrentDownloadAndTheQueuedOnes) {
  std::string other = test_bytes(50000, 9);
  server.add_file("/models/def/other.gguf", other);
  ModelAsset second = test_row("other", "other.gguf", other, {server.url("/models/def/other.gguf")});
  // Thirty pieces with 30 ms between them spread the body over nearly a second, which leaves time
  // to cancel in the middle.
  server.script(kUrlPath, {Step{.piece = 10000, .piece_pause_ms = 30}});
  auto call = std::async(std::launch::async, [&] {
    return download_assets_from({row, second}, "base", ks, app.channel(), th.hooks());
  });
  ASSERT_TRUE(wait_for([&] { return part_size() > 0; }));
  // The call names no download. It acts through the shared counter, so one cancel ends the current
  // file and the rows queued behind it in the same call.
  cancel_download();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "download: download cancelled. The partial file is kept and resumes next time");
  // Some bytes arrived but not all, which shows that the cancel took effect during the transfer
  // and that the part was kept.
  EXPECT_GT(part_size(), 0u);
  EXPECT_LT(part_size(), kSize);
  for (const auto& q : server.requests()) EXPECT_EQ(q.path, kUrlPath);  // the second never asked for

  // A call that starts after the cancel is not affected.
  RecordingApp later;
  // The same two rows again: the first continues from its part and the second is fetched for the
  // first time.
  ASSERT_TRUE(download_assets_from({row, second}, "base", ks, later.channel(), th.hooks()));
  EXPECT_EQ(read_file_bytes(home.models() / "other.gguf"), other);
}

TEST_F(DownloadsTest, ScopesOverTheCatalog) {
  ModelAsset second = test_row("other", "other.gguf", "x");
  // Both present: two done records and no request.
  write_file(final_path(), "installed");
  // Neither text matches its row's digest. Being there and not empty is enough for a row to count
  // as installed, and no hash is taken at this point.
  write_file(home.models() / "other.gguf", "installed");
  ASSERT_TRUE(download_assets_from({row, second}, "base", ks, app.channel(), th.hooks()));
  auto msgs = app.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["id"], "tiny");
  EXPECT_EQ(msgs[1]["id"], "other");
  EXPECT_EQ(msgs[1]["path"], (home.models() / "other.gguf").string());
  EXPECT_TRUE(server.requests().empty());

  // An unknown scope is refused even though everything in the catalog is already installed.
  auto bad = download_assets_from({row, second}, "BASE", ks, app.channel(), th.hooks());
  ASSERT_FALSE(bad);
  EXPECT_EQ(app_error_text(bad.error()), "download: unknown download scope: BASE");
}

}  // namespace
}  // namespace korvane::test
