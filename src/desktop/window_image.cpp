/*
 * Turns captured pixels into the forms used to compare and show windows. For comparison, colour
 * becomes grey, grey is shrunk to 9 by 8, and neighbouring pixels give a 64-bit hash, either for
 * the whole image or for each tile of a grid. For display, the colour image can be resized and
 * encoded as a PNG data URL. The functions share no state, and pixel buffers are packed row by row
 * without padding.
 */
#include "desktop/window_image.h"

#include <openssl/evp.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstdio>

namespace korvane {

namespace {

// Linear colour space: the grey values are compared as numbers, not light.
bool resize(const uint8_t* in, uint32_t w, uint32_t h, uint8_t* out, uint32_t ow, uint32_t oh, int channels) {
  // Zero strides tell the library that rows are packed. With four channels, channel 3 is named as
  // alpha, so colours are weighted by it and transparent pixels do not bleed into their
  // neighbours.
  return stbir_resize_uint8_generic(in, static_cast<int>(w), static_cast<int>(h), 0, out, static_cast<int>(ow),
                                    static_cast<int>(oh), 0, channels, channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE,
                                    0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR,
                                    nullptr) != 0;
}

// Writes the highest digit first and pads with zeros: the value 10 with two digits gives "0a".
void append_hex(std::string& s, uint64_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) s.push_back(kHex[(v >> (i * 4)) & 0xf]);
}

}  // namespace

GreyImage grey_of(const RgbaImage& img) {
  GreyImage g;
  g.width = img.width;
  g.height = img.height;
  size_t n = static_cast<size_t>(img.width) * img.height;
  g.pixels.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = img.pixels[i * 4], gr = img.pixels[i * 4 + 1], b = img.pixels[i * 4 + 2];
    // The weights add up to 5000, so white stays 255, and the largest sum, 1,275,000, fits in 32
    // bits. The division truncates: pure red gives 271,065 / 5000 = 54.
    g.pixels[i] = static_cast<uint8_t>((1063 * r + 3576 * gr + 361 * b) / 5000);
  }
  return g;
}

GreyImage grey_resize(const GreyImage& img, uint32_t w, uint32_t h) {
  GreyImage out;
  out.width = w;
  out.height = h;
  out.pixels.assign(static_cast<size_t>(w) * h, 0);
  // An empty source skips the resize and leaves the output all zero, which is black.
  if (img.width > 0 && img.height > 0) resize(img.pixels.data(), img.width, img.height, out.pixels.data(), w, h, 1);
  return out;
}

RgbaImage rgba_resize(const RgbaImage& img, uint32_t w, uint32_t h) {
  RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.assign(static_cast<size_t>(w) * h * 4, 0);
  if (img.width > 0 && img.height > 0) resize(img.pixels.data(), img.width, img.height, out.pixels.data(), w, h, 4);
  return out;
}

// The rectangle must lie inside the image, as nothing is clamped here. In an image 100 wide, x =
// 10 and y = 2 start copying at offset 210.
GreyImage grey_crop(const GreyImage& img, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  GreyImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h);
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* src = img.pixels.data() + static_cast<size_t>(y + r) * img.width + x;
    std::copy(src, src + w, out.pixels.data() + static_cast<size_t>(r) * w);
  }
  return out;
}

// Needs at least 72 pixels, since the last comparison reads index 71. Equal neighbours give 0, so
// a flat image of any brightness hashes to 0.
uint64_t image_dhash(const GreyImage& g) {
  uint64_t h = 0;
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      h <<= 1;
      if (g.pixels[y * 9 + x + 1] < g.pixels[y * 9 + x]) h |= 1;
    }
  }
  return h;
}

uint64_t grey_dhash(const GreyImage& img) { return image_dhash(grey_resize(img, 9, 8)); }

std::string hex16(uint64_t v) {
  std::string s;
  append_hex(s, v, 16);
  return s;
}

std::string tile_signature(const GreyImage& img) {
  const uint32_t W = img.width, H = img.height;
  // From this size on every tile is at least 2 by 2 pixels.
  if (W < 16 || H < 12) return "";
  // The division drops the remainder: at width 100 tiles are 12 wide and cover 96 columns, so a
  // change in the last 4 does not show in the signature.
  const uint32_t tw = W / 8, th = H / 6;
  std::string s = "8x6:";
  // Four characters of header plus 48 tiles of 16 hash and 2 mean digits make 868.
  s.reserve(868);
  for (uint32_t r = 0; r < 6; ++r) {
    for (uint32_t c = 0; c < 8; ++c) {
      uint32_t x = std::min(W, c * tw), y = std::min(H, r * th);
      uint32_t w = std::min(W - x, tw), h = std::min(H - y, th);
      GreyImage small = grey_resize(grey_crop(img, x, y, w, h), 9, 8);
      uint32_t sum = 0;
      for (uint8_t p : small.pixels) sum += p;
      append_hex(s, image_dhash(small), 16);
      // The shrunken tile has 72 pixels, so this is their mean, truncated.
      append_hex(s, std::min<uint32_t>(sum / 72, 255), 2);
    }
  }
  return s;
}

// The width must not be zero. 1920 by 1080 gives 96 by 54; 1000 by 5 gives 0.48, raised to 1.
void thumbnail_size(uint32_t width, uint32_t height, uint32_t& tw, uint32_t& th) {
  tw = 96;
  float h = static_cast<float>(height) * 96.0f / static_cast<float>(width);
  th = static_cast<uint32_t>(std::max(h, 1.0f));
}

std::expected<std::string, std::string> png_data_url(const RgbaImage& img) {
  if (img.width == 0 || img.height == 0) return std::unexpected(std::string("an empty image has no PNG form"));
  std::vector<uint8_t> png;
  auto sink = [](void* ctx, void* data, int size) {
    auto* v = static_cast<std::vector<uint8_t>*>(ctx);
    auto* p = static_cast<uint8_t*>(data);
    v->insert(v->end(), p, p + size);
  };
  if (!stbi_write_png_to_func(sink, &png, static_cast<int>(img.width), static_cast<int>(img.height), 4,
                              img.pixels.data(), static_cast<int>(img.width * 4)) ||
      png.empty()) {
    return std::unexpected(std::string("the PNG encoder failed"));
  }
  std::string out = "data:image/png;base64,";
  size_t head = out.size();
  // Base64 takes four characters for each started group of three bytes, and the encoder also
  // writes a closing NUL, hence the extra byte. Ten PNG bytes reserve 17 characters, of which the
  // final resize keeps 16.
  out.resize(head + 4 * ((png.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + head), png.data(), static_cast<int>(png.size()));
  out.resize(head + static_cast<size_t>(n));
  return out;
}

}  // namespace korvane
