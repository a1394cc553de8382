// korvane-a11y: the process that reads and writes other programs' controls
// for the program (see atspi_tree.h). It never opens a window of its own.
#include <iostream>

#include "platform/atspi_tree.h"

int main() { return korvane::a11y_helper_serve(std::cin, std::cout); }
