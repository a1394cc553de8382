// The command layer under faults and load: handlers that throw, long waits
// that would hold every worker, and synchronous commands kept off the calling
// (window) thread without changing their replies or their order.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

#include "app/runtime.h"
#include "store/store_fixture.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// Long enough never to be reached by a working build; it only keeps a broken
// one from hanging the test run.
constexpr auto kNeverReached = 120s;

void throw_json_type_error() { (void)Json(5).get<std::string>(); }
void throw_filesystem_error() { (void)std::filesystem::file_size("/nonexistent-korvane-test/file"); }

CommandEntry with_kind(CommandEntry e, ErrorKind kind) {
  e.kind = kind;
  return e;
}

class CommandLayer : public test::OpenStore {
 protected:
  // A runtime over the given rows with the open store as its state.
  void start(std::vector<CommandEntry> rows) {
    rt = make_runtime_with(&sink, std::move(rows));
    rt->states.manage(std::shared_ptr<DbState>(&state, [](DbState*) {}), "dbs");
  }
  std::future<Reply> call(const std::string& name, const Json& args = Json::object()) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    dispatch_call(*rt, name, args, [p](Reply r) { p->set_value(std::move(r)); });
    return f;
  }
  Reply answer(const std::string& name, const Json& args = Json::object()) {
    auto f = call(name, args);
    if (f.wait_for(kNeverReached) != std::future_status::ready) return Reply::reject("no reply");
    return f.get();
  }

  // The report filed last (reports of one millisecond share their time).
  std::tuple<std::string, std::string, std::string> last_report() {
    std::lock_guard lk(state.mu);
    auto st = state.conn->prepare("SELECT source, kind, message FROM error_reports ORDER BY rowid DESC LIMIT 1");
    if (!st || !st->step().value_or(false)) return {};
    return {st->text(0), st->text(1), st->text(2)};
  }

  test::EventSink sink;
  std::unique_ptr<Runtime> rt;
};

}  // namespace

TEST_F(CommandLayer, ThrowingHandlerAnswersAnInternalErrorAndFilesOneReport) {
  start({
      with_kind(sync_cmd("throw_json_sync", [] { throw_json_type_error(); }), ErrorKind::Db),
      with_kind(async_cmd("throw_json_async", [] { throw_json_type_error(); }), ErrorKind::Web),
      with_kind(sync_cmd("throw_files_sync", [] { throw_filesystem_error(); }), ErrorKind::Restore),
      with_kind(async_cmd("throw_files_async", [] { throw_filesystem_error(); }), ErrorKind::LocalModel),
      with_kind(sync_cmd("throw_memory_sync", [] { throw std::bad_alloc(); }), ErrorKind::Download),
      with_kind(async_cmd("throw_memory_async", [] { throw std::bad_alloc(); }), ErrorKind::Embedding),
      with_kind(async_cmd("throw_other_async", [] { throw 42; }), ErrorKind::Mail),
      sync_cmd("still_answers", [] { return std::string("yes"); }),
  });
  struct Row {
    const char* cmd;
    const char* want;
    const char* kind_word;
  };
  const Row rows[] = {
      {"throw_json_sync", "db: internal error", "db"},
      {"throw_json_async", "web: internal error", "web"},
      {"throw_files_sync", "restore: internal error", "restore"},
      {"throw_files_async", "local-model: internal error", "local-model"},
      {"throw_memory_sync", "download: internal error", "download"},
      {"throw_memory_async", "embedding: internal error", "embedding"},
      {"throw_other_async", "mail: internal error", "mail"},
  };
  for (const auto& r : rows) {
    int64_t before = count("SELECT COUNT(*) FROM error_reports");
    Reply reply = answer(r.cmd);
    EXPECT_FALSE(reply.ok) << r.cmd;
    EXPECT_EQ(reply.text(), r.want) << r.cmd;
    EXPECT_EQ(count("SELECT COUNT(*) FROM error_reports"), before + 1) << r.cmd;
    auto [source, kind, message] = last_report();
    EXPECT_EQ(source, "command") << r.cmd;
    EXPECT_EQ(kind, r.kind_word) << r.cmd;
    EXPECT_EQ(message.rfind(std::string(r.cmd) + ": internal error", 0), 0u) << message;
    // The program goes on answering.
    EXPECT_EQ(answer("still_answers").json, "\"yes\"") << "after " << r.cmd;
  }
}

// More long waits than the pool keeps threads for: a short command still
// answers while every one of them is still waiting.
TEST_F(CommandLayer, LongWaitsDoNotStarveShortCommands) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> finished{0};
  start({
      async_cmd("long_wait", [open, &finished] {
        open.wait_for(kNeverReached);
        ++finished;
      }),
      async_cmd("short_one", [] { return std::string("quick"); }),
  });
  const size_t waits = runtime_base_threads() + 4;
  std::vector<std::future<Reply>> long_replies;
  for (size_t i = 0; i < waits; ++i) long_replies.push_back(call("long_wait"));

  auto quick = call("short_one");
  ASSERT_EQ(quick.wait_for(kNeverReached), std::future_status::ready);
  EXPECT_EQ(quick.get().json, "\"quick\"");
  EXPECT_EQ(finished.load(), 0) << "the short command answered only after a long wait ended";

  gate.set_value();
  for (auto& f : long_replies) {
    ASSERT_EQ(f.wait_for(kNeverReached), std::future_status::ready);
    EXPECT_TRUE(f.get().ok);
  }
}

// A synchronous command that takes long leaves the caller's thread free (the
// window keeps painting), and the replies keep the order of the calls.
TEST_F(CommandLayer, SyncCommandsRunOffTheCallersThreadInOrder) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  start({
      sync_cmd("sync_long", [open] {
        return std::string(open.wait_for(kNeverReached) == std::future_status::ready ? "released" : "timed out");
      }),
      sync_cmd("sync_numbered", [](int64_t n) { return n; }, Arg<int64_t>{"n"}),
      sync_cmd("sync_fails", []() -> Status { return fail(AppError::db("refused")); }),
  });
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> all_in;
  constexpr int kCalls = 30;
  auto record = [&](Reply r) {
    std::lock_guard lk(mu);
    order.push_back((r.ok ? "" : "!") + r.json);
    if (order.size() == kCalls + 2) all_in.set_value();
  };
  // Returns at once although the command waits for the gate below.
  dispatch_call(*rt, "sync_long", Json::object(), record);
  for (int i = 0; i < kCalls; ++i) {
    if (i == kCalls / 2) dispatch_call(*rt, "sync_fails", Json::object(), record);
    dispatch_call(*rt, "sync_numbered", Json{{"n", i}}, record);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty()) << "a later call overtook the one still running";
  }
  gate.set_value();
  ASSERT_EQ(all_in.get_future().wait_for(kNeverReached), std::future_status::ready);
  std::vector<std::string> want{"\"released\""};
  for (int i = 0; i < kCalls; ++i) {
    if (i == kCalls / 2) want.push_back("!\"db: refused\"");
    want.push_back(std::to_string(i));
  }
  EXPECT_EQ(order, want);
}
