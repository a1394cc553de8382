// The clock of the memory commands: the process clock, replaceable by tests
// that need exact boundaries (retention cut-offs, the turn recency window).
#pragma once
#include <cstdint>
#include <functional>

namespace korvane {

int64_t memory_now_ms();
// Tests set a fixed clock; an empty function restores the process clock.
void set_memory_clock(std::function<int64_t()> clock);

}  // namespace korvane
