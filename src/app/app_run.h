// From the entry point to a running window and back out.
#pragma once

namespace korvane {

int app_run(int argc, char** argv);

}  // namespace korvane
