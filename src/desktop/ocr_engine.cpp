#include "desktop/ocr_engine.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

#ifndef KORVANE_NO_ONNXRUNTIME
#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>
#endif

namespace korvane {

#ifdef KORVANE_NO_ONNXRUNTIME

std::expected<std::unique_ptr<OcrEngine>, std::string> build_ocr_engine(const std::string&, const std::string&,
                                                                        const std::string&) {
  return std::unexpected(std::string("ONNX Runtime is not installed (run scripts/setup and rebuild)"));
}

#else

namespace {

// Detection settings: probabilities above kBinaryThreshold form text; a
// candidate box needs a mean probability of kBoxThreshold; boxes grow by
// kUnclipRatio (area * ratio / perimeter) to cover whole glyphs.
constexpr float kBinaryThreshold = 0.3f;
constexpr float kBoxThreshold = 0.6f;
constexpr double kUnclipRatio = 1.5;
constexpr int kMaxCandidates = 1000;
constexpr int kMaxDetSide = 4000;
constexpr int kRecHeight = 48;
constexpr int kRecMinWidth = 320;

struct OrtModel {
  Ort::Session session{nullptr};
  std::string in_name, out_name;
  std::vector<int64_t> out_shape;  // as declared by the model (-1 for dynamic)
};

OrtModel load_model(Ort::Env& env, const std::string& path, const Ort::SessionOptions& so) {
  OrtModel m;
  m.session = Ort::Session(env, path.c_str(), so);
  Ort::AllocatorWithDefaultOptions alloc;
  m.in_name = m.session.GetInputNameAllocated(0, alloc).get();
  m.out_name = m.session.GetOutputNameAllocated(0, alloc).get();
  Ort::TypeInfo info = m.session.GetOutputTypeInfo(0);  // kept alive: the shape view borrows from it
  m.out_shape = info.GetTensorTypeAndShapeInfo().GetShape();
  return m;
}

Ort::Value run(OrtModel& m, std::vector<float>& input, const std::vector<int64_t>& shape, std::vector<int64_t>& out_shape) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
  const char* in_names[] = {m.in_name.c_str()};
  const char* out_names[] = {m.out_name.c_str()};
  auto outs = m.session.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
  out_shape = outs[0].GetTensorTypeAndShapeInfo().GetShape();
  return std::move(outs[0]);
}

// Four corners of a rotated rectangle ordered top-left, top-right,
// bottom-right, bottom-left.
std::array<cv::Point2f, 4> ordered_corners(const cv::RotatedRect& r) {
  std::array<cv::Point2f, 4> p;
  r.points(p.data());
  std::sort(p.begin(), p.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  cv::Point2f tl = p[0].y <= p[1].y ? p[0] : p[1], bl = p[0].y <= p[1].y ? p[1] : p[0];
  cv::Point2f tr = p[2].y <= p[3].y ? p[2] : p[3], br = p[2].y <= p[3].y ? p[3] : p[2];
  return {tl, tr, br, bl};
}

float box_score(const cv::Mat& prob, const std::array<cv::Point2f, 4>& box) {
  int w = prob.cols, h = prob.rows;
  float xmin = w, xmax = 0, ymin = h, ymax = 0;
  for (auto& p : box) {
    xmin = std::min(xmin, p.x), xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
  }
  int x0 = std::clamp(static_cast<int>(std::floor(xmin)), 0, w - 1);
  int x1 = std::clamp(static_cast<int>(std::ceil(xmax)), 0, w - 1);
  int y0 = std::clamp(static_cast<int>(std::floor(ymin)), 0, h - 1);
  int y1 = std::clamp(static_cast<int>(std::ceil(ymax)), 0, h - 1);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
  std::vector<cv::Point> poly;
  for (auto& p : box) poly.emplace_back(static_cast<int>(p.x) - x0, static_cast<int>(p.y) - y0);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(1));
  return static_cast<float>(cv::mean(prob(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0]);
}

// Grows the box outward by area * ratio / perimeter, with round corners.
std::vector<cv::Point> unclip(const std::array<cv::Point2f, 4>& box) {
  double area = 0, perimeter = 0;
  for (size_t i = 0; i < 4; ++i) {
    const auto& a = box[i];
    const auto& b = box[(i + 1) % 4];
    area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    perimeter += std::hypot(b.x - a.x, b.y - a.y);
  }
  area = std::abs(area) / 2;
  if (perimeter <= 0) return {};
  ClipperLib::Path path;
  for (auto& p : box) path.emplace_back(static_cast<ClipperLib::cInt>(std::lround(p.x)), static_cast<ClipperLib::cInt>(std::lround(p.y)));
  ClipperLib::ClipperOffset off;
  off.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths out;
  off.Execute(out, area * kUnclipRatio / perimeter);
  if (out.empty()) return {};
  std::vector<cv::Point> pts;
  for (auto& p : out.front()) pts.emplace_back(static_cast<int>(p.X), static_cast<int>(p.Y));
  return pts;
}

class PaddleStyleEngine : public OcrEngine {
 public:
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "korvane-ocr"};
  OrtModel det, rec;
  std::vector<std::string> dict;  // class i (1-based) is dict[i-1]; the class after the dictionary is a blank

  std::expected<std::vector<std::vector<OcrRegion>>, std::string> predict(const std::vector<RgbImage>& images) override {
    std::vector<std::vector<OcrRegion>> all;
    try {
      for (const auto& img : images) all.push_back(read_image(img));
    } catch (const Ort::Exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (const cv::Exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return all;
  }

 private:
  std::vector<OcrRegion> read_image(const RgbImage& img) {
    if (img.width <= 0 || img.height <= 0) return {};
    cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<uint8_t*>(img.rgb.data()));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<std::array<cv::Point2f, 4>> boxes = detect(bgr);
    std::vector<OcrRegion> out;
    for (const auto& box : boxes) {
      OcrRegion r;
      for (auto& p : box) r.outline.push_back({p.x, p.y});
      auto [text, score] = recognise(crop(bgr, box));
      r.text = std::move(text);
      r.score = score;
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<std::array<cv::Point2f, 4>> detect(const cv::Mat& bgr) {
    // The detector wants sides that are multiples of 32; very large images
    // are brought down to a side of kMaxDetSide.
    double scale = std::min(1.0, static_cast<double>(kMaxDetSide) / std::max(bgr.cols, bgr.rows));
    auto round32 = [](double v) { return std::max(32, static_cast<int>(std::lround(v / 32.0)) * 32); };
    int rw = round32(bgr.cols * scale), rh = round32(bgr.rows * scale);
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(rw, rh));
    std::vector<float> input(static_cast<size_t>(3) * rw * rh);
    const float mean[3] = {0.485f, 0.456f, 0.406f}, stdv[3] = {0.229f, 0.224f, 0.225f};
    for (int y = 0; y < rh; ++y) {
      const uint8_t* row = resized.ptr<uint8_t>(y);
      for (int x = 0; x < rw; ++x)
        for (int c = 0; c < 3; ++c)
          input[static_cast<size_t>(c) * rw * rh + static_cast<size_t>(y) * rw + x] =
              (row[x * 3 + c] / 255.0f - mean[c]) / stdv[c];
    }
    std::vector<int64_t> shape;
    Ort::Value out = run(det, input, {1, 3, rh, rw}, shape);
    if (shape.size() != 4 || shape[2] != rh || shape[3] != rw) throw cv::Exception(0, "unexpected detection output shape", "detect", __FILE__, __LINE__);
    cv::Mat prob(rh, rw, CV_32FC1, out.GetTensorMutableData<float>());
    cv::Mat bitmap = prob > kBinaryThreshold;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    double sx = static_cast<double>(bgr.cols) / rw, sy = static_cast<double>(bgr.rows) / rh;
    std::vector<std::array<cv::Point2f, 4>> boxes;
    for (size_t i = 0; i < contours.size() && static_cast<int>(i) < kMaxCandidates; ++i) {
      if (contours[i].size() < 3) continue;
      cv::RotatedRect rr = cv::minAreaRect(contours[i]);
      if (std::min(rr.size.width, rr.size.height) < 3) continue;
      auto box = ordered_corners(rr);
      if (box_score(prob, box) < kBoxThreshold) continue;
      auto grown = unclip(box);
      if (grown.size() < 3) continue;
      cv::RotatedRect big = cv::minAreaRect(grown);
      if (std::min(big.size.width, big.size.height) < 5) continue;
      auto corners = ordered_corners(big);
      for (auto& p : corners) {
        p.x = std::clamp(static_cast<float>(std::round(p.x * sx)), 0.0f, static_cast<float>(bgr.cols));
        p.y = std::clamp(static_cast<float>(std::round(p.y * sy)), 0.0f, static_cast<float>(bgr.rows));
      }
      float w = std::hypot(corners[1].x - corners[0].x, corners[1].y - corners[0].y);
      float h = std::hypot(corners[3].x - corners[0].x, corners[3].y - corners[0].y);
      if (w <= 3 || h <= 3) continue;
      boxes.push_back(corners);
    }
    // Reading order: top to bottom; boxes within 10 pixels of height count as one line, left to right.
    std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) {
      return a[0].y < b[0].y || (a[0].y == b[0].y && a[0].x < b[0].x);
    });
    for (size_t i = 1; i < boxes.size(); ++i)
      for (size_t j = i; j > 0 && std::abs(boxes[j][0].y - boxes[j - 1][0].y) < 10 && boxes[j][0].x < boxes[j - 1][0].x; --j)
        std::swap(boxes[j], boxes[j - 1]);
    return boxes;
  }

  static cv::Mat crop(const cv::Mat& bgr, const std::array<cv::Point2f, 4>& box) {
    int w = static_cast<int>(std::max(cv::norm(box[0] - box[1]), cv::norm(box[2] - box[3])));
    int h = static_cast<int>(std::max(cv::norm(box[0] - box[3]), cv::norm(box[1] - box[2])));
    w = std::max(w, 1), h = std::max(h, 1);
    cv::Point2f dst[4] = {{0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)}, {0, static_cast<float>(h)}};
    cv::Mat m = cv::getPerspectiveTransform(box.data(), dst);
    cv::Mat out;
    cv::warpPerspective(bgr, out, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    if (static_cast<double>(out.rows) / out.cols >= 1.5) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
    return out;
  }

  std::pair<std::string, float> recognise(const cv::Mat& line) {
    double ratio = static_cast<double>(line.cols) / std::max(line.rows, 1);
    int rw = std::max(1, static_cast<int>(std::ceil(kRecHeight * ratio)));
    int width = std::max(kRecMinWidth, rw);
    cv::Mat resized;
    cv::resize(line, resized, cv::Size(rw, kRecHeight));
    std::vector<float> input(static_cast<size_t>(3) * kRecHeight * width, 0.0f);  // padding reads as mid-grey
    for (int y = 0; y < kRecHeight; ++y) {
      const uint8_t* row = resized.ptr<uint8_t>(y);
      for (int x = 0; x < rw; ++x)
        for (int c = 0; c < 3; ++c)
          input[static_cast<size_t>(c) * kRecHeight * width + static_cast<size_t>(y) * width + x] =
              (row[x * 3 + c] / 255.0f - 0.5f) / 0.5f;
    }
    std::vector<int64_t> shape;
    Ort::Value out = run(rec, input, {1, 3, kRecHeight, width}, shape);
    if (shape.size() != 3) throw cv::Exception(0, "unexpected recognition output shape", "recognise", __FILE__, __LINE__);
    const float* p = out.GetTensorMutableData<float>();
    int64_t steps = shape[1], classes = shape[2];
    std::string text;
    double sum = 0;
    int kept = 0;
    int64_t prev = -1;
    for (int64_t t = 0; t < steps; ++t) {
      const float* row = p + t * classes;
      int64_t best = std::max_element(row, row + classes) - row;
      if (best != 0 && best != prev) {
        size_t idx = static_cast<size_t>(best - 1);
        text += idx < dict.size() ? dict[idx] : " ";
        sum += row[best];
        ++kept;
      }
      prev = best;
    }
    return {text, kept ? static_cast<float>(sum / kept) : 0.0f};
  }
};

}  // namespace

// The runtime reads the process's command line recursively when its
// environment is first made; a long command line (tools pass whole images as
// arguments) overflows an ordinary thread's stack. The environment is made on
// a thread whose stack grows with the command line.
static size_t command_line_bytes() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  size_t n = 0;
  char buf[4096];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) n += static_cast<size_t>(f.gcount());
  return n;
}

static void run_with_stack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t th;
  auto* job = new std::function<void()>(fn);
  auto entry = [](void* p) -> void* {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
    (*f)();
    return nullptr;
  };
  if (pthread_create(&th, &attr, entry, job) == 0) {
    pthread_join(th, nullptr);
  } else {
    delete job;
    fn();
  }
  pthread_attr_destroy(&attr);
}

std::expected<std::unique_ptr<OcrEngine>, std::string> build_ocr_engine(const std::string& det_path,
                                                                        const std::string& rec_path,
                                                                        const std::string& dict_path) {
  std::unique_ptr<PaddleStyleEngine> engine;
  std::string made_error;
  run_with_stack(std::min<size_t>((16u << 20) + command_line_bytes() * 1024, 512u << 20), [&] {
    try {
      engine = std::make_unique<PaddleStyleEngine>();
    } catch (const std::exception& e) {
      made_error = e.what();
    }
  });
  if (!engine) return std::unexpected(made_error);
  std::ifstream f(dict_path, std::ios::binary);
  if (!f) return std::unexpected("cannot read the dictionary " + dict_path);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    engine->dict.push_back(line);
  }
  try {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(2);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    engine->det = load_model(engine->env, det_path, so);
    engine->rec = load_model(engine->env, rec_path, so);
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The recogniser's classes are a blank, the dictionary and a space.
  int64_t classes = engine->rec.out_shape.size() == 3 ? engine->rec.out_shape[2] : -1;
  if (classes > 0 && classes != static_cast<int64_t>(engine->dict.size()) + 2 &&
      classes != static_cast<int64_t>(engine->dict.size()) + 1)
    return std::unexpected("the recognition model has " + std::to_string(classes) + " classes but the dictionary has " +
                           std::to_string(engine->dict.size()) + " characters");
  return engine;
}

#endif

}  // namespace korvane
