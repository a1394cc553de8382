// Built with -ffp-contract=off and without fast-math (see CMakeLists.txt):
// a fused multiply-add or a reordered sum changes scores near the callers'
// thresholds.
#include "memory/cosine.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace korvane {

// Blob bytes are copied straight into floats with no swapping, so a big-endian build would read
// wrong numbers.
static_assert(std::endian::native == std::endian::little, "blobs are little-endian floats");

namespace {
inline float load(const uint8_t* p, size_t i) {
  float f;
  std::memcpy(&f, p + 4 * i, 4);
  return f;
}
}  // namespace

float cosine_finish(float dot, float sa, float sb) {
  if (sa == 0.0f || sb == 0.0f) return -1.0f;
  // Two roots instead of the root of the product: with both sums at 1e30 the product would
  // overflow a 32-bit float, while the roots multiply to about 1e30.
  float den = std::sqrt(sb) * std::sqrt(sa);
  float r = dot / den;
  if (!std::isfinite(r)) return -1.0f;
  return r;
}

float memory_cosine(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  if (na == 0 || na % 4 != 0 || na != nb) return -1.0f;
  size_t n = na / 4;
  float dot = 0.0f, sa = 0.0f, sb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float x = load(a, i), y = load(b, i);
    dot += x * y;
    sa += x * x;
    sb += y * y;
  }
  return cosine_finish(dot, sa, sb);
}

float vector_square_sum(const float* v, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

void blob_floats(const uint8_t* p, size_t n_floats, float* out) { std::memcpy(out, p, n_floats * 4); }

typedef float Lanes __attribute__((vector_size(kScanLanes * sizeof(float))));

// The loader picks the clone that suits the processor. Contraction has to stay off here, since the
// avx512f clone could otherwise fuse multiply and add and no longer match memory_cosine. out needs
// room for kScanLanes floats.
__attribute__((target_clones("avx512f", "avx2", "default"))) void dot_block(const float* q, const float* block,
                                                                              size_t dim, float* out) {
  Lanes acc = {};
  for (size_t d = 0; d < dim; ++d) {
    Lanes row;
    std::memcpy(&row, block + d * kScanLanes, sizeof row);
    acc = acc + row * q[d];
  }
  std::memcpy(out, &acc, sizeof acc);
}

}  // namespace korvane
