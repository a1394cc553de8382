// Typing latency: from a real key press (sent through the X server) to the
// frame that shows the character, in a text field of the program's window
// and in the text box of a bare WebKitGTK window (bench_bare_webview
// --typing, its own process: the floor). Each round types a block of keys
// into the bare box and a block into each field of the program, in turn,
// the order flipping every round; keys go at a typist's pace. It prints the
// medians, their ratio, the 90th percentiles and how many keys never
// showed, then where the time goes (see typing_probe.h).
//
//   bench_typing [rounds=8] [keys_per_block=12] [gap_ms=120]   (inside scripts/test-env.sh)
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "typing_probe.h"
#include "window_bench.h"

// Last: the X11 headers define macros (Status, None) that our headers name.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace korvane;
namespace fs = std::filesystem;

namespace {

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A page the benchmark types into: script runs as an async function body.
struct Target {
  std::string name;
  std::string window;  // X window id
  std::function<std::string(const std::string&)> eval;
  int x = 0, y = 0;  // where the field is, in window coordinates
};

// The bare window in a process of its own, driven through its input and output.
class BareWindow {
 public:
  bool start(const std::string& program) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(program.c_str(), program.c_str(), "--typing", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::string first = line();
    if (first.rfind("window ", 0) != 0) return false;
    window_ = first.substr(7);
    return true;
  }
  ~BareWindow() {
    if (to_) std::fclose(to_);  // it ends when its input closes
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  std::string eval(const std::string& script) {
    std::string one = script;
    std::replace(one.begin(), one.end(), '\n', ' ');
    std::fprintf(to_, "%s\n", one.c_str());
    std::fflush(to_);
    return line();
  }
  const std::string& window() const { return window_; }

 private:
  std::string line() {
    std::string s;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) s.push_back(static_cast<char>(c));
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string window_;
};

// A field of the program: the view it is on, the script that opens it (run
// after the view shows, true once the field is there) and its selector.
struct Field {
  const char* name;
  const char* view;
  const char* open;
  const char* selector;
};

std::string js(const std::string& s) { return json_dump(Json(s)); }

// Empties the field the way the page hears typing, then forgets the times
// noted so far once that change has been drawn.
std::string clear_script(const std::string& selector) {
  return "const el = document.querySelector(" + js(selector) + ");"
         "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '');"
         "el.dispatchEvent(new Event('input', { bubbles: true }));"
         "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));"
         "window.__typed = []; return true";
}

std::vector<double> centre(const std::string& answer) {
  auto j = json_parse(answer);
  if (!j || !j->is_array() || j->size() != 2) return {};
  return {(*j)[0].get<double>(), (*j)[1].get<double>()};
}

// Per key that showed: press to drawn, and the stretches it is made of.
struct Parts {
  std::vector<double> total, to_page, to_input, handling, to_frame, drawing;
  void add(const Parts& o) {
    for (auto [to, from] : {std::pair{&total, &o.total}, {&to_page, &o.to_page}, {&to_input, &o.to_input},
                            {&handling, &o.handling}, {&to_frame, &o.to_frame}, {&drawing, &o.drawing}})
      to->insert(to->end(), from->begin(), from->end());
  }
};

struct Block {
  Parts ms;
  int missing = 0;
};

// Clicks into the target's field, types `keys` letters `gap_ms` apart and
// takes each key's time from the press to the frame that showed it.
Block type_block(Display* dpy, Target& t, const std::string& selector, int keys, int gap_ms) {
  const Window win = std::stoul(t.window);
  // No window manager: the window on top under the pointer, with the focus set by hand.
  XRaiseWindow(dpy, win);
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  XWarpPointer(dpy, 0, win, 0, 0, 0, 0, t.x, t.y);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  t.eval(clear_script(selector));
  std::vector<double> pressed;
  for (int i = 0; i < keys; ++i) {
    KeyCode code = XKeysymToKeycode(dpy, XK_a + i % 26);
    pressed.push_back(epoch_ms());
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  // A slow page trails: wait for every key, within reason.
  Json drawn = Json::array();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto j = json_parse(t.eval("return window.__typed"));
    if (j && j->is_array()) drawn = *j;
    if (static_cast<int>(drawn.size()) >= keys) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Block b;
  for (size_t i = 0; i < pressed.size(); ++i) {
    if (i < drawn.size() && drawn[i].is_array() && drawn[i].size() == 5) {
      const Json& e = drawn[i];
      const double key = e[0].get<double>(), input = e[1].get<double>(), handled = e[2].get<double>(),
                   frame = e[3].get<double>(), shown = e[4].get<double>();
      b.ms.total.push_back(shown - pressed[i]);
      b.ms.to_page.push_back(key - pressed[i]);
      b.ms.to_input.push_back(input - key);
      b.ms.handling.push_back((handled > 0 ? handled : input) - input);
      b.ms.to_frame.push_back(frame - (handled > 0 ? handled : input));
      b.ms.drawing.push_back(shown - frame);
    } else {
      ++b.missing;
    }
  }
  return b;
}

std::string field_eval(bench::Window& w, const std::string& script) {
  std::promise<std::string> done;
  w.shell->post_main([&] { w.shell->evaluate(script, [&](std::string r) { done.set_value(std::move(r)); }); });
  return done.get_future().get();
}

// Opens the field's view and the field; its centre in window coordinates.
bool open_field(bench::Window& w, const Field& f, Target& t) {
  auto wait = [&](const std::string& cond) {
    for (int i = 0; i < 300; ++i) {
      if (field_eval(w, "return !!(" + cond + ")") == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  field_eval(w, "document.querySelector('.rail-item[data-view=\"" + std::string(f.view) + "\"]').click(); return true");
  if (!wait("document.querySelector('.rail-item[data-view=\"" + std::string(f.view) +
            "\"]').getAttribute('aria-current') === 'page'"))
    return false;
  if (f.open[0] && !wait(std::string("(() => {") + f.open + "})()")) return false;
  if (!wait("document.querySelector(" + js(f.selector) + ")")) return false;
  auto c = centre(field_eval(w, "const r = document.querySelector(" + js(f.selector) +
                                    ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]"));
  if (c.empty()) return false;
  t.x = static_cast<int>(c[0]);
  t.y = static_cast<int>(c[1]);
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::arg_or(argc, argv, 1, 8);
  const int keys = bench::arg_or(argc, argv, 2, 12);
  const int gap_ms = bench::arg_or(argc, argv, 3, 120);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run it inside scripts/test-env.sh\n");
    return 1;
  }
  const fs::path root = bench::temp_root();
  if (root.empty()) return 1;
  setenv("XDG_DATA_HOME", root.c_str(), 1);

  BareWindow bare;
  const std::string bare_program = (fs::canonical("/proc/self/exe").parent_path() / "bench_bare_webview").string();
  if (!bare.start(bare_program)) {
    std::fprintf(stderr, "the bare window did not start (%s)\n", bare_program.c_str());
    return 1;
  }
  bench::Window w;
  if (!w.open((root / "webview").string())) return 1;
  if (!w.page_ready()) {
    std::fprintf(stderr, "the page did not load (is the interface built into this binary?)\n");
    return 1;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;

  // Each field as the operator meets it; the sheet is a new one with a few lines worked out.
  const Field fields[] = {
      {"Today: task box", "today", "", ".view form.row input.input"},
      {"Calculator: sheet name", "calc",
       "const body = document.querySelector('textarea[name=\"body\"]');"
       " if (!body) { document.querySelector('[data-new=\"sheet\"]')?.click(); return false; }"
       " if (!body.value) { Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(body,"
       " 'price = 40\\nhours = 3\\nprice * hours\\n+ materials 12.5\\ntax = 9\\ntotal');"
       " body.dispatchEvent(new Event('input', { bubbles: true })); }"
       " return document.querySelectorAll('[data-calc-results] .calc-line').length > 1",
       "input[name=\"name\"]"},
  };
  struct Row {
    Parts field, floor;
    int missing = 0, floor_missing = 0;
  };
  std::vector<Row> rows(std::size(fields));
  std::vector<bool> shown(std::size(fields), false);
  Target floor{"bare", bare.window(), [&](const std::string& s) { return bare.eval(s); }, 170, 35};
  floor.eval(bench::kTypingProbe);

  w.run_while([&] {
    for (size_t f = 0; f < std::size(fields); ++f) {
      Target prog{fields[f].name, std::to_string(w.shell->native_window_id()),
                  [&](const std::string& s) { return field_eval(w, s); }};
      if (!open_field(w, fields[f], prog)) {
        std::fprintf(stderr, "%s: the field did not show\n", fields[f].name);
        continue;
      }
      shown[f] = true;
      field_eval(w, bench::kTypingProbe);
      for (int r = 0; r < rounds; ++r) {
        // A/B in turn, the order flipped each round.
        for (int side = 0; side < 2; ++side) {
          const bool program_turn = (side == 0) == (r % 2 == 0);
          Block b = program_turn ? type_block(dpy, prog, fields[f].selector, keys, gap_ms)
                                 : type_block(dpy, floor, "input", keys, gap_ms);
          (program_turn ? rows[f].field : rows[f].floor).add(b.ms);
          (program_turn ? rows[f].missing : rows[f].floor_missing) += b.missing;
        }
      }
    }
  });

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("key press to the frame that shows it: %d rounds of %d keys %d ms apart, A/B in turn, load %.1f\n",
              rounds, keys, gap_ms, load[0]);
  std::printf("%-26s %10s %10s %8s %10s %10s %8s\n", "field", "median ms", "bare ms", "ratio", "p90 ms", "bare p90",
              "missing");
  // A field that never showed, or keys that never reached the screen, make the
  // figures meaningless: the run fails instead of printing a ratio.
  bool failed = false;
  for (size_t f = 0; f < std::size(fields); ++f) {
    const Row& r = rows[f];
    if (!shown[f] || r.missing > 0 || r.floor_missing > 0 || r.field.total.empty() || r.floor.total.empty()) {
      std::printf("%-26s failed: %s\n", fields[f].name,
                  !shown[f] ? "the field did not show"
                            : ("keys never shown: " + std::to_string(r.missing) + " in the field, " +
                               std::to_string(r.floor_missing) + " in the bare box")
                                  .c_str());
      failed = true;
      continue;
    }
    const double m = bench::median(r.field.total), b = bench::median(r.floor.total);
    std::printf("%-26s %10.1f %10.1f %8.2f %10.1f %10.1f %5d/%d\n", fields[f].name, m, b, m / b,
                percentile(r.field.total, 0.9), percentile(r.floor.total, 0.9), r.missing, r.floor_missing);
  }
  std::printf("\nwhere the time goes, medians in ms (field / bare): press to keydown in the page (the window's\n"
              "loop and the web view), keydown to input, the page's handling of the input event, to the next\n"
              "animation frame, and that frame's drawing\n");
  for (size_t f = 0; f < std::size(fields); ++f) {
    const Row& r = rows[f];
    auto pair = [](const std::vector<double>& a, const std::vector<double>& b) {
      char s[48];
      std::snprintf(s, sizeof s, "%6.1f / %-6.1f", bench::median(a), bench::median(b));
      return std::string(s);
    };
    std::printf("%-26s %s %s %s %s %s\n", fields[f].name, pair(r.field.to_page, r.floor.to_page).c_str(),
                pair(r.field.to_input, r.floor.to_input).c_str(), pair(r.field.handling, r.floor.handling).c_str(),
                pair(r.field.to_frame, r.floor.to_frame).c_str(), pair(r.field.drawing, r.floor.drawing).c_str());
  }
  std::fflush(stdout);
  XCloseDisplay(dpy);
  fs::remove_all(root);
  std::_Exit(failed ? 1 : 0);  // the runtime's background threads live for the process
}
