// Embedding blobs (32-bit little-endian floats, no header) and the one cosine
// similarity every search, supersession and de-duplication uses. The
// arithmetic lives in cosine.cpp, which is built without floating-point
// contraction so that every score is the same sequence of 32-bit operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {

inline constexpr const char* kEmbedVersion = "nomic1.5-raw2";

using Blob = std::vector<uint8_t>;

// Cosine of two blobs in 32-bit floats: products rounded, summed in index
// order; -1 when undefined (empty, ragged, different lengths, zero norm,
// non-finite quotient). Never allocates; the blobs may be unaligned.
float memory_cosine(const uint8_t* a, size_t na, const uint8_t* b, size_t nb);
inline float memory_cosine(const Blob& a, const Blob& b) {
  return memory_cosine(a.data(), a.size(), b.data(), b.size());
}

// The pieces of the same computation, for scans that keep rows as floats:
// a vector's sum of squares (sequential), and the quotient with its -1 rules.
float vector_square_sum(const float* v, size_t n);
float cosine_finish(float dot, float sa, float sb);

// Rows are kept in blocks of kScanLanes, element-interleaved: element d of
// lane l at block[d * kScanLanes + l]. Writes the sequential dot product of
// q with each lane's row to out (one independent sum per lane, so each equals
// the scalar loop bit for bit).
inline constexpr size_t kScanLanes = 16;
void dot_block(const float* q, const float* block, size_t dim, float* out);

// Little-endian floats of a blob (memcpy, so any alignment is fine).
void blob_floats(const uint8_t* p, size_t n_floats, float* out);

}  // namespace korvane
