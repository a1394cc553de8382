// The program's entry point.
#include "app/app_run.h"

int main(int argc, char** argv) { return korvane::app_run(argc, argv); }
