// From the entry point to a running window and back out.
#pragma once

namespace korvane {

int app_run(int argc, char** argv);

// A second launch found the running one still without its window: says so in
// a box (and on standard error), and returns once the operator dismisses it.
void already_starting_notice();

}  // namespace korvane
