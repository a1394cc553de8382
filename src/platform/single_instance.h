// One running instance per user: a lock file held for the process's life and
// a local socket on which a second launch asks the first to show its window.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace korvane {

class SingleInstance {
 public:
  // HandedOverStarting: the running instance has no window yet; the new
  // launch tells the operator so, since the starting one cannot draw a box.
  enum class Outcome { Primary, HandedOver, HandedOverStarting, Failed };
  // Takes the instance lock. When another instance holds it, asks that one to
  // come to the front and returns HandedOver. on_focus runs on a listener
  // thread of the primary for each accepted request from the same user and
  // answers whether a window was there to bring forward. wait_ms: how long to
  // wait for a holder to let go first (a restart waits for the copy it
  // replaces, which may still be ending).
  static std::unique_ptr<SingleInstance> acquire(Outcome* outcome, std::function<bool()> on_focus,
                                                 std::string* error, int wait_ms = 0);
  ~SingleInstance();
  // The folder holding the lock and the socket.
  static std::string runtime_dir();

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace korvane
