// Each subsystem's rows of the command table (defined in its commands.cpp).
#pragma once
#include <vector>

#include "app/command.h"

namespace korvane {


}  // namespace korvane
