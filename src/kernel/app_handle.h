// The running application as code without a window of its own sees it:
// where events and channel messages to the page go, and how work reaches the
// main thread. The GUI shell and the headless invoker each provide one.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"

namespace korvane {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event to the page. Events and channel messages arrive in
  // the order they were sent, from whatever thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void channel_send(uint64_t channel_id, const Json& message) = 0;
  // Runs fn on the main thread, later.
  virtual void post_main(std::function<void()> fn) = 0;
  // Ends the event loop; the process exits with code.
  virtual void exit(int code) = 0;
};

// The process-wide cell, filled once by start-up. Before it is filled,
// emit_global() drops the event.
void set_global_app_handle(AppHandle* app);  // a second fill is ignored
AppHandle* global_app_handle();
void emit_global(const std::string& event, const Json& payload);

// Test hook: empties the cell.
void reset_global_app_handle_for_tests();

}  // namespace korvane
