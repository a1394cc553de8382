/*
 * Runs one task of the coding-agent tool from the check of its input to the reply.
 * provider_task_validate turns away unfit or duplicate tasks and holds the session entry while
 * provider_run_task finds workspace and tool, opens the bridge for a write task, starts the child
 * and reads its lines. Frames go to the interface as lines arrive, and the last "done" frame
 * becomes the result. Failures up to the start of the child are returned as errors; a stop, and
 * trouble once the child runs, are returned as a result after a "trouble" frame.
 */
#include "agent/provider_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "agent/provider_command.h"
#include "cards/kill_switch.h"
#include "common/utf8.h"
#include "store/mods.h"

namespace korvane {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

AppError provider_error(std::string m) { return AppError::of(ErrorKind::Provider, std::move(m)); }

void send_frame(const FrameSink& sink, const ProviderFrame& f) {
  if (!sink) return;
  try {
    sink(provider_frame_json(f));
  } catch (const std::exception&) {
    // The interface has gone; the task carries on.
  }
}

// How much of the tool's standard error is kept while it runs: far more
// than the 400 characters the reply shows, so trimming still works.
constexpr size_t kErrKeepBytes = 64 * 1024;

// Milliseconds to wait until a moment, 0 when it has passed or is less than one away. The cast
// cuts 7.6 ms to 7, so one is added to avoid waking early; the cap keeps the value within an int.
int poll_ms(Clock::time_point until, Clock::time_point now = Clock::now()) {
  auto left = std::chrono::duration_cast<milliseconds>(until - now).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)) + 1;
}

// Counts characters, not bytes, so the cut never falls inside a UTF-8 sequence: of 1000 characters
// with n = 400, the first 600 are stepped over.
std::string last_chars(std::string_view s, size_t n) {
  size_t count = utf8_count(s);
  size_t i = 0;
  for (size_t skip = count > n ? count - n : 0; skip > 0; --skip) utf8_next(s, i);
  return std::string(s.substr(i));
}

// Parses the "done" line a second time, because ProviderFrame has no field for the denials. A
// missing or non-array member counts as 0.
uint64_t denial_count(std::string_view line) {
  Json v = provider_parse_line_json(line);
  if (!v.is_object()) return 0;
  auto it = v.find("permission_denials");
  return it != v.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

Json provider_task_result_json(const ProviderTaskResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["stopped"] = r.stopped;
  j["answer"] = json_or_null(r.answer);
  j["detail"] = json_or_null(r.detail);
  j["durationMs"] = json_or_null(r.duration_ms);
  j["costUsd"] = r.cost_usd && std::isfinite(*r.cost_usd) ? Json(*r.cost_usd) : Json(nullptr);
  j["outputTokens"] = json_or_null(r.output_tokens);
  j["permissionDenials"] = r.permission_denials;
  return j;
}

ProviderWorkspace provider_resolve_workspace(const std::string& aim) {
  // The record starts out as the error and only a known aim replaces it, so an unknown aim needs
  // no branch of its own.
  ProviderWorkspace w{fail(provider_error("unknown task aim '" + aim + "'. No task was started.")), std::nullopt};
  if (aim == "automations") w.workspace = mods_dir_ensure();
  w.tool = provider_locate_cli();
  return w;
}

// The same message goes out as a frame and comes back in the reply, so the live view and the
// result agree.
ProviderTaskResult provider_trouble_reply(const FrameSink& sink, const std::string& message, bool stopped) {
  ProviderFrame f{.kind = "trouble"};
  f.detail = message;
  send_frame(sink, f);
  ProviderTaskResult r;
  r.stopped = stopped;
  r.detail = message;
  return r;
}

Result<ProviderTaskResult> provider_run_task(const ProviderTaskInput& in, const std::shared_ptr<StopSignal>& stop) {
  // A paused_check is what makes this a write task. The flag then decides the bridge, the
  // arguments, the allowed tools and the wording of a refusal.
  const bool write = static_cast<bool>(in.paused_check);
  auto paused = [&] { return in.ks && kill_switch_is_paused(*in.ks); };

  // Start: workspace and tool, version, stop, bridge, process.
  ProviderWorkspace ws{fail(provider_error("")), std::nullopt};
  try {
    ws = provider_resolve_workspace(in.aim);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[provider_session] detection task failed: %s\n", e.what());
    return fail(provider_error("the task could not start."));
  }
  if (!ws.workspace) return fail(ws.workspace.error());
  if (!ws.tool) return fail(provider_error("Claude Code was not found on this computer."));
  if (!ws.tool->runnable) return fail(provider_error("the Claude Code on this computer is a kind this app cannot start."));
  const std::optional<std::string> version = provider_probe_version(ws.tool->path, in.limits.probe);
  if (!provider_version_supported(version)) {
    return fail(provider_error("this Claude Code (" + version.value_or("version unreadable") +
                               ") is too old to run tasks. Version 2 or newer is needed."));
  }
  // The version probe can take as long as limits.probe, and a stop may have fired meanwhile. At
  // this point no bridge is open and no child of the task exists.
  if (stop->fired()) return provider_trouble_reply(in.on_frame, "stopped", true);

  std::optional<WriteTaskBridge> bridge;
  // Holds a reference, so it sees the bridge assigned later and releases it on every way out.
  // Being declared before the files and the child, it is destroyed after them: the bridge stays
  // open until both are gone.
  struct ReleaseGuard {
    std::optional<WriteTaskBridge>& b;
    ~ReleaseGuard() {
      if (b && b->release) b->release();
    }
  } guard{bridge};
  if (write) {
    if (!in.bridge_open) return fail(provider_error("the approval listener could not start: no card bridge"));
    auto opened = in.bridge_open(in.task_id, *ws.workspace, in.on_frame, in.paused_check);
    if (!opened) return fail(opened.error());
    bridge = std::move(*opened);
  }

  // The bridge must be open by now, since the configuration carries its port and token. The
  // arguments hold only paths into these files, so `files` has to outlive the child.
  auto files = ProviderTaskFiles::create(
      provider_task_settings(provider_hard_linked_files(*ws.workspace)),
      write ? std::optional<std::string>(provider_mcp_config(bridge->port, bridge->token)) : std::nullopt, in.prompt);
  if (!files) return fail(provider_error("Claude Code could not be started: " + files.error()));
  auto args = write ? provider_args_write(files->mcp_config(), files->settings())
                    : provider_args_read_only(files->settings());
  auto started = provider_spawn_piped(provider_command_env(ws.tool->path, std::move(args), *ws.workspace, files->bin()),
                                      files->prompt());
  if (!started) return fail(provider_error("Claude Code could not be started: " + started.error()));
  PipedChild& pc = *started;
  job_assign_handle(pc.child);

  // The output loop.
  enum class Mark { None, Stopped, Paused, TimeLimit } mark = Mark::None;
  std::optional<std::string> refusal;
  std::optional<ProviderFrame> last;
  uint64_t denials = 0;
  std::string err_tail;
  std::string outbuf;
  // The part of outbuf already known to hold no newline. The search resumes there, so a long line
  // arriving in pieces is not scanned again; it must go back to 0 whenever outbuf loses its front.
  size_t scanned = 0;
  bool out_end = false;
  bool cutting = false;  // inside a line too long to keep
  const auto& allowed = provider_allowed_tools(write);
  // Drives the time limit and the ticks, and can be replaced through the limits. The waits after
  // the loop use the real clock.
  auto clock = [&] { return in.limits.clock ? in.limits.clock() : Clock::now(); };
  // The time limit counts the tool's own time: while a step waits for the
  // operator (who was promised 5 minutes for it) the task's clock stands.
  auto deadline = clock() + in.limits.task;
  bool was_waiting = false;
  auto seen = clock();
  auto next_tick = clock();

  // Standard error is read all along: a tool that fills the pipe would
  // otherwise block until the time limit.
  auto read_err = [&] {
    if (pc.err < 0) return;
    PipeRead r = pipe_read_some(pc.err, err_tail, kErrKeepBytes);
    if (r == PipeRead::End || r == PipeRead::Error) pc.close_err();
  };

  // Each round tests stop, time limit and tick, then handles one buffered line or waits. Every
  // handled line goes back to the top, so a burst of output cannot hold off a stop, and poll is
  // reached only when no complete line is left in outbuf.
  for (;;) {
    if (stop->fired()) {
      pc.end();
      mark = Mark::Stopped;
      break;
    }
    auto now = clock();
    if (bridge && bridge->asks_waiting) {
      // Sampled once a wake-up: time around an ask's start or end counts as
      // waiting, in the operator's favour.
      const bool waiting = bridge->asks_waiting();
      // With wake-ups at 10, 12 and 14 s and an ask seen waiting only at 12 s, both gaps count and
      // the deadline moves by 4 s. This has to come before the limit test, or a long wait would
      // end the task.
      if (was_waiting || waiting) deadline += now - seen;
      was_waiting = waiting;
      seen = now;
    }
    if (now >= deadline) {
      pc.end();
      mark = Mark::TimeLimit;
      break;
    }
    if (now >= next_tick) {
      // The first tick is due at once, so a pause is noticed before any output is handled.
      // limits.tick must be above zero, or the loop would not get past this block.
      next_tick = now + in.limits.tick;
      if (paused()) {
        pc.end();
        mark = Mark::Paused;
        break;
      }
      continue;
    }
    std::optional<std::string> line;
    if (size_t nl = outbuf.find('\n', scanned); nl != std::string::npos) {
      // While cutting, this newline ends the overlong line: its remainder is dropped instead of
      // being parsed as a line of its own.
      if (!cutting) line = outbuf.substr(0, nl);
      cutting = false;
      outbuf.erase(0, nl + 1);
      scanned = 0;
      if (!line) continue;
    } else {
      scanned = outbuf.size();
      if (outbuf.size() > kProviderLineMax) {
        // Kept whole, one endless line would take all memory.
        if (!cutting) {
          ProviderFrame f{.kind = "trouble"};
          f.detail = kProviderLineCut;
          send_frame(in.on_frame, f);
        }
        // Stays set while more of the same line arrives, so the line is reported once however
        // often the buffer is emptied.
        cutting = true;
        outbuf.clear();
        scanned = 0;
      }
      if (out_end) {
        // A last line without a newline is still handled; the next round then finds the buffer
        // empty and ends the loop.
        if (outbuf.empty() || cutting) break;  // end of output
        line = std::move(outbuf);
        outbuf.clear();
        scanned = 0;
      }
    }
    if (line) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (!utf8_valid(*line)) {
        std::fprintf(stderr, "[provider_session] stdout read failed: stream did not contain valid UTF-8\n");
        // No mark is set here, nor when poll or a read fails below. The reply then depends on
        // whether a "done" frame came earlier, and the child is left to the exit wait.
        break;
      }
      // Asked again for each line, since a pause may fall between two ticks; nothing of this line
      // is sent once it is seen.
      if (paused()) {
        pc.end();
        mark = Mark::Paused;
        break;
      }
      for (const ProviderFrame& f : provider_parse_stream_line(*line)) {
        if (f.kind == "hook") {
          refusal = "a workspace hook";
        } else if (f.kind == "init") {
          // The frame does not carry the tool list, so the line is parsed again to compare it with
          // the allowed names.
          Json v = provider_parse_line_json(*line);
          if (!v.is_discarded()) {
            if (auto outside = provider_init_tool_outside(v, allowed)) refusal = "the tool '" + *outside + "'";
          }
        } else if (f.kind == "done") {
          // A later "done" line replaces an earlier one, and reading goes on until the output
          // ends.
          last = f;
          denials = denial_count(*line);
        }
        // Comes before the sending, so the frame that caused the refusal, such as any "hook"
        // frame, never reaches the interface.
        if (refusal) break;
        send_frame(in.on_frame, f);
      }
      if (refusal) {
        pc.end();
        break;
      }
      continue;
    }
    // The stop descriptor is here only to end the wait early; fired() at the top of the loop
    // decides. A closed error pipe has a negative descriptor, which poll ignores.
    pollfd p[3] = {{stop->fd(), POLLIN, 0}, {pc.out, POLLIN, 0}, {pc.err, POLLIN, 0}};
    int r = poll(p, 3, poll_ms(std::min(next_tick, deadline), now));
    if (r < 0 && errno != EINTR) {
      std::fprintf(stderr, "[provider_session] stdout read failed: %s\n", std::strerror(errno));
      break;
    }
    if (p[2].revents) read_err();
    if (p[1].revents) {
      PipeRead rr = pipe_read_some(pc.out, outbuf);
      if (rr == PipeRead::End) out_end = true;
      if (rr == PipeRead::Error) {
        std::fprintf(stderr, "[provider_session] stdout read failed: %s\n", std::strerror(errno));
        break;
      }
    }
  }

  // The end, in this order: output, standard error, exit, reply.
  pc.close_out();
  // A process started by the tool can keep the error pipe open after the tool has ended, so this
  // reading has a limit of its own.
  const auto err_until = Clock::now() + in.limits.stderr_read;
  while (pc.err >= 0) {
    pollfd p{pc.err, POLLIN, 0};
    int ms = poll_ms(err_until);
    if (ms == 0 || poll(&p, 1, ms) == 0) break;
    read_err();
  }
  pc.close_err();
  // Repair comes first because the kept tail may begin in the middle of a character. The repaired
  // temporary lives until the end of this statement, and last_chars returns a copy.
  std::string tail = last_chars(trim_unicode_space(utf8_repair(err_tail)), 400);

  std::optional<int> exit_code;
  if (pc.child.valid()) {
    const auto exit_until = Clock::now() + in.limits.exit_wait;
    for (;;) {
      auto st = pc.child.try_wait();
      if (!st) break;
      if (*st) {
        if (!(*st)->signaled) exit_code = (*st)->code;
        break;
      }
      if (Clock::now() >= exit_until) {
        // The wait has no limit, so it follows only a kill that could be sent; otherwise a child
        // that stays alive would hang the task. An end by signal leaves exit_code absent.
        if (pc.child.kill_group()) {
          if (auto w = pc.child.wait(); w && !w->signaled) exit_code = w->code;
        }
        break;
      }
      usleep(5000);
    }
  }

  std::string trouble;
  bool stopped = false;
  // The order matters: a stop, pause or time limit outranks a "done" frame that had already
  // arrived, and so does a refusal. The time limit, unlike stop and pause, does not set stopped.
  if (mark == Mark::Stopped) {
    trouble = "stopped";
    stopped = true;
  } else if (mark == Mark::Paused) {
    trouble = "paused (panic-stop)";
    stopped = true;
  } else if (mark == Mark::TimeLimit) {
    trouble = "the task ran past 5 minutes and was stopped.";
  } else if (refusal) {
    trouble = "refused: " + *refusal +
              (write ? " appeared outside what this task is allowed to use." : " appeared in a read-only task.");
  } else if (last) {
    ProviderTaskResult r;
    r.ok = last->ok == true;
    r.answer = last->answer;
    r.detail = last->detail;
    r.duration_ms = last->duration_ms;
    if (last->cost_usd && std::isfinite(*last->cost_usd)) r.cost_usd = last->cost_usd;
    r.output_tokens = last->output_tokens;
    r.permission_denials = denials;
    return r;
  } else {
    std::string code = exit_code ? "Some(" + std::to_string(*exit_code) + ")" : "None";
    std::fprintf(stderr, "[provider_session] child ended without a result frame (exit %s): %s\n", code.c_str(),
                 tail.c_str());
    // The tool's own error text is preferred; the exit code is shown only when that text is empty.
    if (!tail.empty())
      trouble = "Claude Code ended without an answer: " + tail;
    else if (exit_code)
      trouble = "Claude Code ended without an answer (exit " + std::to_string(*exit_code) + ").";
    else
      trouble = "Claude Code ended without an answer.";
  }
  return provider_trouble_reply(in.on_frame, trouble, stopped);
}

Result<ProviderTaskResult> provider_task_validate(const ProviderTaskInput& in, ProviderSessions& sessions) {
  if (in.ks && kill_switch_is_paused(*in.ks)) return fail(provider_error("paused (panic-stop)"));
  const std::string_view question = trim_unicode_space(in.prompt);
  if (trim_unicode_space(in.task_id).empty() || question.empty())
    return fail(provider_error("a task needs an id and a question. No task was started."));
  // Tested on the trimmed text, so leading spaces do not hide the dash. The prompt itself is
  // passed on untrimmed.
  if (question.front() == '-')
    return fail(provider_error("a task can't start with '-'. Write it as a plain sentence."));
  // A question longer than this is no question an operator typed.
  if (in.prompt.size() > kProviderPromptMaxBytes)
    return fail(provider_error("a task's question can be at most 128 KiB long. Shorten it; no task was started."));
  // Inserting is also the test for a duplicate id. It comes after the other checks, so a task
  // turned away by them leaves no entry behind.
  auto entry = provider_sessions_insert(sessions, in.task_id);
  if (!entry) return fail(provider_error("a task with this id is already running."));
  // Removes the entry on every way out, exceptions included. provider_run_task returns only when
  // the task is over, so the id stays taken for its whole run.
  struct Leave {
    ProviderSessions& s;
    const std::string& id;
    uint64_t generation;
    ~Leave() { provider_sessions_remove(s, id, generation); }
  } leave{sessions, in.task_id, entry->generation};
  return provider_run_task(in, entry->stop);
}

}  // namespace korvane
