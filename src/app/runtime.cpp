/*
 * Builds the runtime and takes a call from raw text to its handler. dispatch_call_text queues the
 * text on intake, where take_piece joins pieces, the JSON is parsed and dispatch_call passes it
 * on: window operations to the main thread, the rest to the router. The unfinished calls in
 * Runtime are used without a lock here, so take_piece has to stay on intake.
 */
#include "app/runtime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <thread>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "store/error_reports.h"

namespace korvane {

namespace {

// A handler's internal error becomes one error report (source "command") in
// the store, when the call's states hold an open one.
void report_to_store(const CallContext& ctx, const std::string& kind, const std::string& message) {
  if (DbState* db = ctx.states ? ctx.states->get<DbState>() : nullptr) {
    (void)db_report_error(*db, "command", kind, message, 0, now_unix_ms());
  }
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; the clamp turns that, or 2, into 4,
// and 32 into 16.
size_t runtime_base_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16); }

std::unique_ptr<Runtime> make_runtime_with(AppHandle* app, std::vector<CommandEntry> table) {
  auto rt = std::make_unique<Runtime>();
  rt->app = app;
  rt->router = std::make_unique<CommandRouter>(std::move(table), report_to_store);
  rt->pool = std::make_unique<ThreadPool>(runtime_base_threads(), kRuntimeThreadCap);
  rt->sync_lane = std::make_unique<ThreadPool>(1);
  rt->intake = std::make_unique<ThreadPool>(1);
  return rt;
}

std::unique_ptr<Runtime> make_runtime(AppHandle* app) { return make_runtime_with(app, all_commands()); }

void dispatch_call(Runtime& rt, const std::string& cmd, Json args, const Responder& respond) {
  if (cmd.rfind("plugin:", 0) == 0) {
    // Seven is the length of "plugin:". For "plugin:window|close" rest is "window|close", so
    // family becomes "window" and op "close".
    std::string rest = cmd.substr(7);
    auto bar = rest.find('|');
    if (rt.builtins && rt.app && bar != std::string::npos) {
      // The window's operations touch the toolkit: the main thread's work.
      rt.app->post_main([builtins = rt.builtins, family = rest.substr(0, bar), op = rest.substr(bar + 1),
                         args = std::move(args), respond] { builtins(family, op, args, respond); });
      return;
    }
    respond(Reply::reject(command_not_found_text(cmd)));
    return;
  }
  CallContext ctx{cmd, &rt.states, rt.app};
  if (!rt.router->route(cmd, std::move(args), std::move(ctx), respond, *rt.pool, rt.sync_lane.get())) {
    respond(Reply::reject(command_not_found_text(cmd)));
  }
}

namespace {

constexpr std::string_view kPiecePrefix = "#part ";

// "<call> <index> <count>": the place of a piece; nothing when malformed.
std::optional<std::array<uint64_t, 3>> piece_place(std::string_view head) {
  std::array<uint64_t, 3> v{};
  const char* p = head.data();
  const char* end = head.data() + head.size();
  for (size_t i = 0; i < v.size(); ++i) {
    // Exactly one space must separate the numbers: "7 0 3" gives call 7, index 0, count 3, while a
    // double space fails, since from_chars skips none.
    if (i > 0 && (p == end || *p++ != ' ')) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  // The whole head must be used up, and an index below count also rules out a count of 0.
  if (p != end || v[1] >= v[2]) return std::nullopt;
  return v;
}

// Takes one piece of a call sent in pieces. Answers the whole text once its
// last piece is in, else nothing (the piece itself is then already answered).
std::optional<std::string> take_piece(Runtime& rt, const std::string& text, const Responder& respond) {
  // Lowers partial_bytes by what the erased call held, so that it stays the sum of the unfinished
  // texts.
  auto drop = [&](uint64_t id) {
    if (auto it = rt.partial_calls.find(id); it != rt.partial_calls.end()) {
      rt.partial_bytes -= it->second.text.size();
      rt.partial_calls.erase(it);
    }
  };
  auto refuse = [&](uint64_t id, const char* why) -> std::optional<std::string> {
    drop(id);
    respond(Reply::reject(std::string("invalid call: ") + why));
    return std::nullopt;
  };
  const size_t eol = text.find('\n');
  auto place = eol == std::string::npos
                   ? std::nullopt
                   : piece_place(std::string_view(text).substr(kPiecePrefix.size(), eol - kPiecePrefix.size()));
  if (!place) return refuse(0, "a piece of a call without its place");
  const auto [id, index, count] = *place;
  if (index == 0) {
    drop(id);  // a new call under an id that a reloaded page left unfinished
    rt.partial_calls[id] = Runtime::PartialCall{std::string(), 0, count};
  }
  auto it = rt.partial_calls.find(id);
  // Only the index in next is accepted. A repeated or skipped piece drops the call, and its later
  // pieces are refused until index 0 starts it again.
  if (it == rt.partial_calls.end() || it->second.next != index || it->second.count != count) {
    return refuse(id, "the pieces of a call came out of order");
  }
  const size_t piece = text.size() - eol - 1;
  // The limit covers the unfinished calls together and is checked before the append, so a refused
  // piece adds nothing.
  if (rt.partial_bytes + piece > kPartialCallsMaxBytes) return refuse(id, "a call too large to take");
  it->second.text.append(text, eol + 1, std::string::npos);
  rt.partial_bytes += piece;
  // With count 3, pieces 0 and 1 are answered with null; piece 2 raises next to 3 and falls
  // through, leaving respond for the call's own answer.
  if (++it->second.next < count) {
    respond(Reply::value(nullptr));
    return std::nullopt;
  }
  // Has to come before the move, after which the text's size can no longer be relied on.
  rt.partial_bytes -= it->second.text.size();
  std::string whole = std::move(it->second.text);
  rt.partial_calls.erase(it);
  return whole;
}

}  // namespace

void dispatch_call_text(Runtime& rt, std::string text, Responder respond) {
  rt.intake->post([&rt, text = std::move(text), respond = std::move(respond)]() mutable {
    if (std::string_view(text).starts_with(kPiecePrefix)) {
      auto whole = take_piece(rt, text, respond);
      if (!whole) return;
      text = std::move(*whole);
    }
    std::string err;
    auto call = json_parse(text, &err);
    std::string().swap(text);  // the text's memory goes before the call runs
    auto cmd = call && call->is_object() ? call->find("cmd") : Json::iterator();
    if (!call || !call->is_object() || cmd == call->end() || !cmd->is_string()) {
      respond(Reply::reject("invalid call: " + (err.empty() ? std::string("expected {cmd, args}") : clip_echo(err))));
      return;
    }
    std::string name = cmd->get<std::string>();
    Json args = Json::object();
    // Missing or null args reach the handler as an empty object.
    if (auto a = call->find("args"); a != call->end() && !a->is_null()) args = std::move(*a);
    dispatch_call(rt, name, std::move(args), respond);
  });
}

}  // namespace korvane
