// A system-wide hotkey: a passive key grab on the X root window, so the key
// reaches us while another program has the focus. A thread with its own X
// connection waits for the presses.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace korvane {

class GlobalHotkey {
 public:
  virtual ~GlobalHotkey() = default;  // releases the grab and ends the thread
};

struct HotkeyError {
  bool no_display = false;  // no X server to talk to (Wayland, headless)
  std::string cause;        // the grab itself failed (e.g. another program holds the key)
};

// Grabs Ctrl+Alt+<key> (an X keysym name such as "p") on the default
// display's root window, for every combination of the Caps Lock and Num Lock
// modifiers. on_press runs on the hotkey's thread for each press; releases
// are ignored. Call it from the thread that owns the program's other X
// connection (the main thread), since Xlib's error handler is process-wide.
std::expected<std::unique_ptr<GlobalHotkey>, HotkeyError> hotkey_grab_ctrl_alt(const std::string& key,
                                                                               std::function<void()> on_press);

}  // namespace korvane
