// From the entry point to a running window and back out.
#pragma once
#include <functional>

namespace korvane {

class WindowShell;

// on_window runs once the window and the start-up are in place, just before
// the event loop starts (test tools drive the page from there).
int app_run(int argc, char** argv, const std::function<void(WindowShell&)>& on_window = {});

// A second launch found the running one still without its window: says so in
// a box (and on standard error), and returns once the operator dismisses it.
void already_starting_notice();

}  // namespace korvane
