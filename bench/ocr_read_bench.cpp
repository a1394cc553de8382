// What one screen reading costs once the engine is built, against the first
// call that also loads the models. The image is a PNG of a window (or any
// picture with text); the models are looked for where the program looks.
//
//   bench_ocr_read IMAGE.png [rounds=10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "desktop/paddle_ocr.h"
#include "kernel/app_error.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ocr_read IMAGE.png [rounds=10]\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<uint8_t> png{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  auto t0 = Clock::now();
  auto first = pp_ocr_recognize(png);
  double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!first) {
    std::fprintf(stderr, "%s\n", app_error_text(first.error()).c_str());
    return 1;
  }
  std::vector<double> later;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    if (!pp_ocr_recognize(png)) return 1;
    later.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(later.begin(), later.end());
  double median = later[later.size() / 2];
  std::printf("regions %u, first call %.1f ms (models loaded), later calls median %.1f ms, first/later %.2f\n",
              first->region_count, first_ms, median, first_ms / median);
  return 0;
}
