#include "app/app_run.h"

#include <cstdio>

namespace korvane {

int app_run(int, char**) {
  std::fprintf(stderr, "[korvane-harness] the window shell is not built yet\n");
  return 1;
}

}  // namespace korvane
