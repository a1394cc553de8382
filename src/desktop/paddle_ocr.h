// Reading the text in pictures of windows: the process-wide engine, built on
// first use from model files found in a fixed list of folders, and the two
// commands that decode an image and answer its text lines.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop/ocr_engine.h"
#include "kernel/app_error.h"

namespace korvane {

struct OcrBox {
  std::string text;
  float x = 0, y = 0, w = 0, h = 0;
  float conf = 0;
};
void to_json(Json& j, const OcrBox& b);

struct OcrRecognition {
  std::string text;
  uint32_t region_count = 0;
  float avg_confidence = 0;
  uint64_t elapsed_ms = 0;
};
void to_json(Json& j, const OcrRecognition& r);

// The folders searched for the model files, in order: beside the program
// ("ocr", "resources/ocr") and the user's data ("Korvane AI/models/paddleocr").
std::vector<std::filesystem::path> ocr_candidate_folders();
// Tests search their own folders instead (nothing restores the real list).
void paddle_ocr_set_folders_for_tests(std::vector<std::filesystem::path> folders);

// Tests watch the engine's turns: `queued` runs when a reading step has its
// place in the queue, `taken` when it has the engine (both on the reading's
// own thread, outside any lock).
struct OcrTurnHooks {
  std::function<void()> queued;
  std::function<void()> taken;
};
void paddle_ocr_set_turn_hooks_for_tests(OcrTurnHooks hooks);

// The shared engine, built on the first successful call.
Result<OcrEngine*> ocr_engine();

// Decodes image file bytes to 8-bit RGB, refusing images above the pixel cap.
Result<RgbImage> ocr_decode_image(const std::vector<uint8_t>& bytes);

Result<std::vector<OcrBox>> pp_ocr_boxes(const std::vector<uint8_t>& png);
Result<OcrRecognition> pp_ocr_recognize(const std::vector<uint8_t>& png);

// The command shapes of one engine result (exposed for tests of the rules).
std::vector<OcrBox> ocr_boxes_of(const std::vector<OcrRegion>& regions);
OcrRecognition ocr_recognition_of(const std::vector<OcrRegion>& regions);

}  // namespace korvane
