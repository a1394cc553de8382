// The text reading engine: detection of text lines and recognition of their
// text with two ONNX models (a DB-style detector and a CTC recogniser) and a
// character dictionary. Built once from three files, then used for images.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3, row by row
};

struct OcrPoint {
  float x = 0;
  float y = 0;
};

struct OcrRegion {
  std::vector<OcrPoint> outline;  // in pixels of the image, clockwise from top left
  std::optional<std::string> text;
  std::optional<float> score;
};

// Runs one step of a reading that uses the models (a detection band, a batch
// of lines). A caller sharing the engine takes it for each step only, so
// other readings run between the steps of a long one.
using OcrStep = std::function<void(const std::function<void()>&)>;

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  // One result per image, regions top to bottom, then left to right.
  virtual std::expected<std::vector<std::vector<OcrRegion>>, std::string> predict(const std::vector<RgbImage>& images,
                                                                                  const OcrStep& step) = 0;
  // The same, every step run at once (an engine nothing else uses).
  std::expected<std::vector<std::vector<OcrRegion>>, std::string> predict(const std::vector<RgbImage>& images) {
    return predict(images, [](const std::function<void()>& fn) { fn(); });
  }
};

// Builds the engine from the detection model, the recognition model and the
// dictionary (one character per line); the class count comes from the
// recognition model and must match the dictionary.
std::expected<std::unique_ptr<OcrEngine>, std::string> build_ocr_engine(const std::string& det_path,
                                                                        const std::string& rec_path,
                                                                        const std::string& dict_path);

}  // namespace korvane
