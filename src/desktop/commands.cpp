// Desktop automation: rows of the command table.
#include <exception>

#include "desktop/uia.h"
#include "desktop/uia_fill.h"
#include "desktop/uia_pick.h"
#include "desktop/windows.h"
#include "kernel/command.h"

namespace korvane {

namespace {

// An asynchronous body that throws ends as the blocking task's failure.
template <class F>
Result<Json> joined(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(AppError::of(ErrorKind::Uia, std::string("join: ") + e.what()));
  }
}

}  // namespace

std::vector<CommandEntry> desktop_commands() {
  using Text = std::string;
  State<KillSwitchState> ks{"ks"};
  State<DbState> db{"state"};
  State<ActionTokenStore> tokens{"tokens"};
  return {
      // top-level windows
      sync_cmd("list_os_windows", list_os_windows),
      sync_cmd("find_window", find_window, Arg<Text>{"appName"}, Arg<Text>{"title"}),
      // Captures run as tasks: a large window takes seconds to copy and
      // encode, and must not hold up the commands queued behind it.
      async_cmd("capture_window", capture_window, Arg<uint32_t>{"id"}, Opt<Text>{"title"}),
      async_cmd("window_thumbnail", window_thumbnail, Arg<uint32_t>{"id"}),
      // picking a window by click
      async_cmd("uia_pick_window", [](uint32_t timeout_ms) { return joined([&] { return uia_pick_window(timeout_ms); }); },
                Arg<uint32_t>{"timeoutMs"}),
      // reading other programs' controls
      async_cmd("uia_probe", [](uint32_t id) { return joined([&] { return uia_probe(id); }); }, Arg<uint32_t>{"windowId"}),
      async_cmd("uia_read_tree", [](uint32_t id) { return joined([&] { return uia_read_tree(id); }); },
                Arg<uint32_t>{"windowId"}),
      // filling them on an approval
      async_cmd("uia_fill_apply", uia_fill_apply, ks, db, tokens, Arg<Text>{"appName"}, Arg<Text>{"title"},
                Arg<std::vector<FillField>>{"fields"}, Arg<Text>{"cardId"}, Arg<Text>{"token"},
                Arg<uint32_t>{"windowId"}),
      async_cmd("uia_fill_clear", uia_fill_clear, ks, db, tokens, Arg<Text>{"appName"}, Arg<Text>{"title"},
                Arg<std::vector<Text>>{"labels"}, Arg<Text>{"cardId"}, Arg<Text>{"token"}, Arg<uint32_t>{"windowId"}),
  };
}

}  // namespace korvane
