#include "desktop/paddle_ocr.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "platform/x11_windows.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace korvane {

namespace {

// The largest picture read is the largest window capture. A larger one is
// refused from its header, before it is decoded and before the engine (which
// every screen loop shares) is taken: a small file can claim a huge size,
// and reading one would hold the engine for a long time.
constexpr uint64_t kMaxPixels = kMaxCapturePixels;
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

struct ModelSet {
  std::array<const char*, 3> files;  // det, rec, dict
};
// The current model names first; the earlier generation's files work the same way.
constexpr ModelSet kModelSets[] = {
    {{"pp-ocrv5_mobile_det.onnx", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"}},
    {{"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"}},
};
constexpr std::array<const char*, 3> kLabels = {"det", "rec", "dict"};

AppError ocr_error(std::string m) { return AppError::of(ErrorKind::Ocr, std::move(m)); }

// The engine taken in turns, in the order they were asked for: a reading that
// gives it back between two steps and asks again at once queues behind the
// readings already waiting (a plain mutex lets it take the engine straight
// back, and a small reading could wait out a whole large one).
class Turns {
 public:
  void take(const std::function<void()>& queued) {
    std::unique_lock lk(mu_);
    uint64_t mine = next_++;
    if (queued) {
      lk.unlock();
      queued();
      lk.lock();
    }
    cv_.wait(lk, [&] { return serving_ == mine; });
  }
  void give() {
    {
      std::lock_guard lk(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0, serving_ = 0;
};

struct EnginePoisoned : std::runtime_error {
  EnginePoisoned() : std::runtime_error(kPoisoned) {}
};

struct Holder {
  std::mutex build_mu;
  std::atomic<bool> build_poisoned{false};
  std::atomic<OcrEngine*> engine{nullptr};
  std::unique_ptr<OcrEngine> owned;
  Turns engine_turns;
  std::atomic<bool> engine_poisoned{false};
  std::mutex hooks_mu;
  OcrTurnHooks hooks;
  std::mutex folders_mu;
  std::optional<std::vector<fs::path>> test_folders;
};
Holder& holder() {
  static Holder h;
  return h;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

float finite_min_max(const std::vector<OcrPoint>& pts, bool use_x, float& lo) {
  lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const auto& p : pts) {
    float v = use_x ? p.x : p.y;
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi;
}

std::optional<std::string> kept_text(const OcrRegion& r) {
  if (!r.text || !r.score) return std::nullopt;
  std::string_view t = trim_unicode_space(*r.text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

void to_json(Json& j, const OcrBox& b) {
  j = Json::object();
  j["text"] = b.text;
  j["x"] = json_f32(b.x);
  j["y"] = json_f32(b.y);
  j["w"] = json_f32(b.w);
  j["h"] = json_f32(b.h);
  j["conf"] = json_f32(b.conf);
}

void to_json(Json& j, const OcrRecognition& r) {
  j = Json::object();
  j["text"] = r.text;
  j["region_count"] = r.region_count;
  j["avg_confidence"] = json_f32(r.avg_confidence);
  j["elapsed_ms"] = r.elapsed_ms;
}

std::vector<fs::path> ocr_candidate_folders() {
  {
    std::lock_guard lk(holder().folders_mu);
    if (holder().test_folders) return *holder().test_folders;
  }
  // Only the program's own folders and the user's data folder: never the
  // folders above the program, which anyone may be able to write to.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    out.push_back(exe.parent_path() / "ocr");
    out.push_back(exe.parent_path() / "resources" / "ocr");
  }
  if (auto data = data_dir_path()) out.push_back(data->parent_path() / "models/paddleocr");
  return out;
}

void paddle_ocr_set_turn_hooks_for_tests(OcrTurnHooks hooks) {
  std::lock_guard lk(holder().hooks_mu);
  holder().hooks = std::move(hooks);
}

void paddle_ocr_set_folders_for_tests(std::vector<fs::path> folders) {
  std::lock_guard lk(holder().folders_mu);
  holder().test_folders = std::move(folders);
}

Result<OcrEngine*> ocr_engine() {
  Holder& h = holder();
  if (OcrEngine* e = h.engine.load()) return e;
  std::lock_guard lk(h.build_mu);
  if (h.build_poisoned) return fail(ocr_error(kPoisoned));
  if (OcrEngine* e = h.engine.load()) return e;
  std::vector<fs::path> folders = ocr_candidate_folders();
  if (folders.empty()) return fail(ocr_error("no directory to look for the screen reading files in"));
  const fs::path* chosen = &folders.front();
  const ModelSet* set = &kModelSets[0];
  bool complete = false;
  for (const auto& f : folders) {
    for (const auto& s : kModelSets) {
      if (is_regular(f / s.files[0]) && is_regular(f / s.files[1]) && is_regular(f / s.files[2])) {
        chosen = &f, set = &s, complete = true;
        break;
      }
    }
    if (complete) break;
  }
  for (size_t i = 0; i < 3; ++i) {
    fs::path p = *chosen / set->files[i];
    std::error_code ec;
    if (!fs::exists(p, ec))
      return fail(ocr_error(std::string("screen reading ") + kLabels[i] + " file missing at " + p.string() +
                            ". Reinstall Korvane to put it back in " + chosen->string()));
  }
  try {
    auto built = build_ocr_engine((*chosen / set->files[0]).string(), (*chosen / set->files[1]).string(),
                                  (*chosen / set->files[2]).string());
    if (!built) return fail(ocr_error("building the screen reading engine failed: " + built.error()));
    h.owned = std::move(*built);
  } catch (const std::exception& e) {
    h.build_poisoned = true;
    return fail(ocr_error("building the screen reading engine failed: " + std::string(e.what())));
  }
  h.engine.store(h.owned.get());
  return h.owned.get();
}

namespace {

// The decoder's reason; it gives none when the data simply ends early.
std::string decode_failure() {
  const char* why = stbi_failure_reason();
  if (why && *why) return std::string("png decode failed: ") + why;
  return "png decode failed: the image data ends before its pixels (the file is cut short or damaged)";
}

}  // namespace

Result<RgbImage> ocr_decode_image(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return fail(ocr_error("empty image bytes"));
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return fail(ocr_error("png decode failed: the image file is too large"));
  int w = 0, h = 0, n = 0;
  int len = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &n))
    return fail(ocr_error(decode_failure()));
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels)
    return fail(ocr_error("image too large: it is " + std::to_string(w) + " by " + std::to_string(h) +
                          " pixels; screen reading takes at most " + std::to_string(kMaxPixels) +
                          " pixels, the size of the largest window capture"));
  stbi_uc* px = stbi_load_from_memory(bytes.data(), len, &w, &h, &n, 3);
  if (!px) return fail(ocr_error(decode_failure()));
  RgbImage img{w, h, std::vector<uint8_t>(px, px + static_cast<size_t>(w) * h * 3)};
  stbi_image_free(px);
  return img;
}

std::vector<OcrBox> ocr_boxes_of(const std::vector<OcrRegion>& regions) {
  std::vector<OcrBox> out;
  for (const auto& r : regions) {
    auto text = kept_text(r);
    if (!text || r.outline.empty()) continue;
    OcrBox b;
    b.text = std::move(*text);
    float min_x, min_y;
    float max_x = finite_min_max(r.outline, true, min_x);
    float max_y = finite_min_max(r.outline, false, min_y);
    b.x = min_x, b.y = min_y, b.w = max_x - min_x, b.h = max_y - min_y;
    b.conf = *r.score;
    out.push_back(std::move(b));
  }
  return out;
}

OcrRecognition ocr_recognition_of(const std::vector<OcrRegion>& regions) {
  OcrRecognition out;
  float sum = 0;
  for (const auto& r : regions) {
    auto text = kept_text(r);
    if (!text) continue;
    if (out.region_count) out.text += '\n';
    out.text += *text;
    ++out.region_count;
    sum += *r.score;
  }
  out.avg_confidence = out.region_count ? sum / static_cast<float>(out.region_count) : 0.0f;
  return out;
}

namespace {

// One step of a reading with the engine to itself.
void engine_step(const std::function<void()>& fn) {
  Holder& h = holder();
  OcrTurnHooks hooks;
  {
    std::lock_guard lk(h.hooks_mu);
    hooks = h.hooks;
  }
  h.engine_turns.take(hooks.queued);
  struct Give {
    Turns& t;
    ~Give() { t.give(); }
  } give{h.engine_turns};
  if (h.engine_poisoned) throw EnginePoisoned();
  if (hooks.taken) hooks.taken();
  fn();
}

// Decode, engine, one recognition taking the engine step by step: the regions of the image.
Result<std::vector<OcrRegion>> recognise_bytes(const std::vector<uint8_t>& png) {
  auto img = ocr_decode_image(png);
  if (!img) return fail(img.error());
  auto engine = ocr_engine();
  if (!engine) return fail(engine.error());
  std::expected<std::vector<std::vector<OcrRegion>>, std::string> result;
  try {
    result = (*engine)->predict({std::move(*img)}, engine_step);
  } catch (const EnginePoisoned&) {
    return fail(ocr_error(kPoisoned));
  } catch (const std::exception& e) {
    // The engine's state is unknown after this: every later step is refused.
    holder().engine_poisoned = true;
    return fail(ocr_error(std::string("predict failed: ") + e.what()));
  }
  if (!result) return fail(ocr_error("predict failed: " + result.error()));
  if (result->empty()) return fail(ocr_error("predict returned no results"));
  return std::move(result->front());
}

}  // namespace

Result<std::vector<OcrBox>> pp_ocr_boxes(const std::vector<uint8_t>& png) {
  auto regions = recognise_bytes(png);
  if (!regions) return fail(regions.error());
  return ocr_boxes_of(*regions);
}

Result<OcrRecognition> pp_ocr_recognize(const std::vector<uint8_t>& png) {
  auto start = std::chrono::steady_clock::now();
  auto regions = recognise_bytes(png);
  if (!regions) return fail(regions.error());
  OcrRecognition r = ocr_recognition_of(*regions);
  r.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return r;
}

}  // namespace korvane
