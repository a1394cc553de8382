// The image side of window captures: grey conversion, the 64-bit difference
// hash, the 8 by 6 tile signature, thumbnails and PNG data URLs. The
// interface compares hashes and tiles of successive captures to notice change.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/x11_windows.h"

namespace korvane {

struct GreyImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// (1063 R + 3576 G + 361 B) / 5000 per pixel; alpha ignored.
GreyImage grey_of(const RgbaImage& img);
// Triangle-filter resize to exactly w by h (source must not be empty).
GreyImage grey_resize(const GreyImage& img, uint32_t w, uint32_t h);
RgbaImage rgba_resize(const RgbaImage& img, uint32_t w, uint32_t h);
GreyImage grey_crop(const GreyImage& img, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// Of a 9 by 8 grey image: bit 63 compares the two leftmost pixels of row 0,
// bit 0 the two rightmost of row 7; a bit is 1 when the right pixel is darker.
uint64_t image_dhash(const GreyImage& nine_by_eight);
// The hash of any grey image: resized to 9 by 8 first.
uint64_t grey_dhash(const GreyImage& img);
std::string hex16(uint64_t v);
// "8x6:" and 48 tiles of hash and mean grey, or empty below 16 by 12.
std::string tile_signature(const GreyImage& img);

// The thumbnail's size: 96 wide, height scaled in single precision, at least 1.
void thumbnail_size(uint32_t width, uint32_t height, uint32_t& tw, uint32_t& th);

// "data:image/png;base64," and the encoded image; the error is the encoder's text.
std::expected<std::string, std::string> png_data_url(const RgbaImage& img);

}  // namespace korvane
