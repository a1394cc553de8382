#include "desktop/ocr_engine.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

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
// The detector sees every picture at three quarters of its scale: screen
// text (11 px and up) is still found whole there, at little more than half
// the work; smaller scales lose, split or merge the lines of small print, so
// no picture is shrunk further, however wide. Its memory grows with the area
// it sees at once, some 500 MB for a full-HD screen: a larger picture is seen
// in bands of at most that area, which overlap by kDetOverlap rows so that a
// line on the border is whole in one.
constexpr double kDetScale = 0.75;
constexpr double kMaxDetPixels = 1920.0 * 1280.0;
constexpr int kDetOverlap = 48;
// A wide picture is also seen in columns, at most this many wide at the
// detector's scale (a 4K screen's width fits in one), which overlap by
// kDetOverlap as the bands do: without them a picture of one row of pixels
// and tens of thousands of columns costs the detector more than a full
// screen. A line that crosses the border of two columns is found in both,
// and the parts are joined.
constexpr int kMaxDetColumns = 3072;
// Text that touches the edge of the picture is missed or cut: the detector
// gets the picture on a margin of its own background colour.
constexpr int kDetMargin = 16;
constexpr int kRecHeight = 48;
// Lines are cut out and recognised a batch at a time, each batch one step of
// at most about this many columns of line picture (some 9 MB, about a second
// of work): the cut-out lines of a dense wide capture would take a gigabyte
// at once, and one step for them all would keep other readings waiting.
constexpr size_t kRecBatchColumns = 64 * 1024;
// The recogniser's memory grows with the width of the line picture it reads
// at once: a line wider than this is read in pieces cut at word gaps (where
// a line has none, at this width), so a line across a very wide capture costs
// what its pieces cost one after another.
constexpr int kRecMaxColumns = 2400;
// A blank band between letters at least this share of the line's ink
// height wide is a space between words (letters sit closer than that).
constexpr float kWordGap = 0.25f;
// It must also be at least this share of the line's letter pitch: a word
// space leaves well over half a pitch blank, two narrow figures (a 1 beside
// a 1) about a third, which in small print can reach a quarter of the ink
// height and draw a stray space weight from the recogniser.
constexpr float kWordGapOfPitch = 0.5f;
// The least weight the recogniser gives a space inside such a gap for it to
// count as one (between letters of one word it stays below a thousandth).
constexpr float kSpaceHint = 0.003f;
// A weight this high marks a space even where the picture shows no gap.
constexpr float kSpaceAlone = 0.3f;

using Quad = std::array<cv::Point2f, 4>;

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

// Writes an 8-bit BGR picture into planes c * plane + y * stride + x of a
// float tensor, each channel through its own table of 256 values.
void to_planes(const cv::Mat& bgr, const std::array<std::array<float, 256>, 3>& lut, float* out, size_t plane,
               size_t stride) {
  for (int y = 0; y < bgr.rows; ++y) {
    const uint8_t* row = bgr.ptr<uint8_t>(y);
    float* p0 = out + static_cast<size_t>(y) * stride;
    float* p1 = p0 + plane;
    float* p2 = p1 + plane;
    for (int x = 0; x < bgr.cols; ++x) {
      p0[x] = lut[0][row[3 * x]];
      p1[x] = lut[1][row[3 * x + 1]];
      p2[x] = lut[2][row[3 * x + 2]];
    }
  }
}

std::array<std::array<float, 256>, 3> make_lut(const float mean[3], const float stdv[3]) {
  std::array<std::array<float, 256>, 3> lut;
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) lut[c][v] = (v / 255.0f - mean[c]) / stdv[c];
  return lut;
}

// The median colour of the picture's outermost rows and columns.
cv::Vec3b border_colour(const cv::Mat& bgr) {
  std::array<std::array<uint32_t, 256>, 3> hist{};
  uint32_t n = 0;
  auto add = [&](int y, int x) {
    const cv::Vec3b& p = bgr.at<cv::Vec3b>(y, x);
    for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
    ++n;
  };
  for (int x = 0; x < bgr.cols; ++x) add(0, x), add(bgr.rows - 1, x);
  for (int y = 0; y < bgr.rows; ++y) add(y, 0), add(y, bgr.cols - 1);
  cv::Vec3b out;
  for (int c = 0; c < 3; ++c) {
    uint32_t seen = 0;
    int v = 0;
    while (v < 255 && (seen += hist[c][v]) * 2 < n) ++v;
    out[c] = static_cast<uint8_t>(v);
  }
  return out;
}

// Four corners of a rotated rectangle ordered top-left, top-right,
// bottom-right, bottom-left.
Quad ordered_corners(const cv::RotatedRect& r) {
  Quad p;
  r.points(p.data());
  std::sort(p.begin(), p.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  cv::Point2f tl = p[0].y <= p[1].y ? p[0] : p[1], bl = p[0].y <= p[1].y ? p[1] : p[0];
  cv::Point2f tr = p[2].y <= p[3].y ? p[2] : p[3], br = p[2].y <= p[3].y ? p[3] : p[2];
  return {tl, tr, br, bl};
}

float box_score(const cv::Mat& prob, const Quad& box) {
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
std::vector<cv::Point> unclip(const Quad& box) {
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

bool closes(const std::string& g) {
  static const std::array<std::string_view, 10> marks = {",", ".", ":", ";", "!", "?", ")", "]", "}", "%"};
  return std::find(marks.begin(), marks.end(), g) != marks.end();
}

bool opens(const std::string& g) { return g == "(" || g == "[" || g == "{"; }

bool is_digit(const std::string& g) { return g.size() == 1 && g[0] >= '0' && g[0] <= '9'; }
bool is_alnum(const std::string& g) {
  return g.size() == 1 && ((g[0] >= '0' && g[0] <= '9') || ((g[0] | 0x20) >= 'a' && (g[0] | 0x20) <= 'z'));
}

// Whether a separator at `at` sits inside one number (24,095.68, 11:30) or
// one code (2026-03-31, INV-2026-101): in monospaced type such a mark stands
// alone in a full-width cell, and the blank beside it is as wide as a space.
bool inside_token(const std::vector<std::string>& g, size_t at) {
  if (at == 0 || at + 1 >= g.size()) return false;
  const std::string &before = g[at - 1], &mark = g[at], &after = g[at + 1];
  if (mark == "," || mark == "." || mark == ":") return is_digit(before) && is_digit(after);
  if (mark == "-" || mark == "/") return is_alnum(before) && is_alnum(after);
  return false;
}

// The blank bands between words of a line picture, as [from, to) columns.
// Ink is what differs from the line's background by a good part of its
// strongest contrast, so light text on dark works as dark on light; rows
// inked nearly across the whole line (a frame or an underline) are passed over.
// A band narrower than `at_least` columns is no word gap.
std::vector<std::pair<int, int>> word_gaps(const cv::Mat& line, float at_least) {
  cv::Mat gray;
  cv::cvtColor(line, gray, cv::COLOR_BGR2GRAY);
  int w = gray.cols, h = gray.rows;
  if (w < 4 || h < 4) return {};
  std::vector<uint8_t> edge;
  for (int x = 0; x < w; ++x) edge.push_back(gray.at<uint8_t>(0, x)), edge.push_back(gray.at<uint8_t>(h - 1, x));
  std::nth_element(edge.begin(), edge.begin() + edge.size() / 2, edge.end());
  int bg = edge[edge.size() / 2];
  cv::Mat diff;
  cv::absdiff(gray, cv::Scalar(bg), diff);
  double strongest = 0;
  cv::minMaxLoc(diff, nullptr, &strongest);
  if (strongest < 32) return {};
  cv::Mat ink = diff > std::max(16.0, 0.4 * strongest);
  std::vector<int> per_row(h, 0);
  for (int y = 0; y < h; ++y) {
    int n = cv::countNonZero(ink.row(y));
    per_row[y] = n > w * 9 / 10 ? 0 : n;
  }
  // In tightly set text the picture of a line also holds the descenders of
  // the line above and the ascenders of the line below, which fill the gaps
  // between its words. Only the line's own rows count: its body (the rows
  // most inked, around the middle) and, for ascenders and descenders, up to
  // three quarters of the body's height above and below it, ending at the
  // first blank row.
  int peak = h / 4;
  for (int y = h / 4; y < h - h / 4; ++y)
    if (per_row[y] > per_row[peak]) peak = y;
  if (per_row[peak] == 0) return {};
  int body_top = peak, body_bottom = peak;
  while (body_top > 0 && per_row[body_top - 1] * 5 >= per_row[peak] * 2) --body_top;
  while (body_bottom + 1 < h && per_row[body_bottom + 1] * 5 >= per_row[peak] * 2) ++body_bottom;
  int reach = (body_bottom - body_top + 1) * 3 / 4 + 1;
  int top = body_top, bottom = body_bottom;
  while (top > 0 && body_top - top < reach && per_row[top - 1] > 0) --top;
  while (bottom + 1 < h && bottom - body_bottom < reach && per_row[bottom + 1] > 0) ++bottom;
  std::vector<int> cols(w, 0);
  for (int y = top; y <= bottom; ++y) {
    const uint8_t* row = ink.ptr<uint8_t>(y);
    if (per_row[y] == 0) continue;
    for (int x = 0; x < w; ++x) cols[x] += row[x] != 0;
  }
  if (bottom - top < 3) return {};
  int wide = std::max(2, static_cast<int>(std::lround(kWordGap * (bottom - top + 1))));
  std::vector<std::pair<int, int>> gaps;
  int x = 0;
  while (x < w && cols[x] == 0) ++x;
  while (x < w) {
    int from = x;
    while (x < w && cols[x] == 0) ++x;
    if (x < w && x - from >= wide && static_cast<float>(x - from) >= at_least) gaps.emplace_back(from, x);
    while (x < w && cols[x] != 0) ++x;
  }
  return gaps;
}

class PaddleStyleEngine : public OcrEngine {
 public:
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "korvane-ocr"};
  // rec runs one line per thread, several lines at once; rec_wide runs one
  // line across all the threads, for pictures with fewer lines than threads.
  OrtModel det, rec, rec_wide;
  std::vector<std::string> dict;  // class i (1-based) is dict[i-1]; class 0 is the blank
  int64_t space_class = -1;       // the class that writes a space, if the model has one
  size_t threads = 1;             // lines recognised at once

  using OcrEngine::predict;
  std::expected<std::vector<std::vector<OcrRegion>>, std::string> predict(const std::vector<RgbImage>& images,
                                                                          const OcrStep& step) override {
    std::vector<std::vector<OcrRegion>> all;
    try {
      for (const auto& img : images) all.push_back(read_image(img, step));
    } catch (const Ort::Exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (const cv::Exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return all;
  }

 private:
  const float det_mean_[3] = {0.485f, 0.456f, 0.406f}, det_std_[3] = {0.229f, 0.224f, 0.225f};
  const float rec_mean_[3] = {0.5f, 0.5f, 0.5f}, rec_std_[3] = {0.5f, 0.5f, 0.5f};
  const std::array<std::array<float, 256>, 3> det_lut_ = make_lut(det_mean_, det_std_);
  const std::array<std::array<float, 256>, 3> rec_lut_ = make_lut(rec_mean_, rec_std_);
  std::vector<float> det_input_;  // kept between pictures: a full-HD one needs 30 MB

  std::vector<OcrRegion> read_image(const RgbImage& img, const OcrStep& step) {
    if (img.width <= 0 || img.height <= 0) return {};
    cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<uint8_t*>(img.rgb.data()));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<Quad> boxes = detect(bgr, step);
    // Batches of lines, the longest first. Which model reads a line depends
    // on the count of all lines, never on a batch's, so batching leaves each
    // text as it was.
    const bool lone = boxes.size() < threads;
    std::vector<size_t> columns(boxes.size()), order(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) columns[i] = line_columns(boxes[i]), order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return columns[a] > columns[b]; });
    std::vector<std::pair<std::string, float>> texts(boxes.size());
    for (size_t at = 0; at < order.size();) {
      std::vector<size_t> batch;
      size_t taken = 0;
      for (; at < order.size() && (batch.empty() || taken + columns[order[at]] <= kRecBatchColumns); ++at) {
        batch.push_back(order[at]);
        taken += columns[order[at]];
      }
      std::vector<cv::Mat> lines;
      for (size_t i : batch) lines.push_back(crop(bgr, boxes[i]));
      std::vector<std::pair<std::string, float>> read;
      step([&] { read = recognise(lines, lone); });
      for (size_t k = 0; k < batch.size(); ++k) texts[batch[k]] = std::move(read[k]);
    }
    std::vector<OcrRegion> out;
    for (size_t i = 0; i < boxes.size(); ++i) {
      OcrRegion r;
      for (auto& p : boxes[i]) r.outline.push_back({p.x, p.y});
      r.text = std::move(texts[i].first);
      r.score = texts[i].second;
      out.push_back(std::move(r));
    }
    return out;
  }

  static int up32(int v) { return (v + 31) / 32 * 32; }

  // The text boxes in rows [top, bottom) of the picture, in pixels of the
  // picture with y counted from top.
  std::vector<Quad> detect_band(const cv::Mat& picture, const cv::Scalar& background, int top, int bottom, int cw) {
    int rows = bottom - top;
    int ch = up32(rows + 2 * kDetMargin);
    cv::Mat canvas(ch, cw, CV_8UC3, background);
    picture.rowRange(top, bottom).copyTo(canvas(cv::Rect(kDetMargin, kDetMargin, picture.cols, rows)));
    det_input_.resize(static_cast<size_t>(3) * cw * ch);
    to_planes(canvas, det_lut_, det_input_.data(), static_cast<size_t>(cw) * ch, static_cast<size_t>(cw));
    std::vector<int64_t> shape;
    Ort::Value out = run(det, det_input_, {1, 3, ch, cw}, shape);
    if (shape.size() != 4 || shape[2] != ch || shape[3] != cw) throw cv::Exception(0, "unexpected detection output shape", "detect", __FILE__, __LINE__);
    cv::Mat prob(ch, cw, CV_32FC1, out.GetTensorMutableData<float>());
    cv::Mat bitmap = prob > kBinaryThreshold;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    std::vector<Quad> boxes;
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
      for (auto& p : corners) p.x -= kDetMargin, p.y -= kDetMargin;
      boxes.push_back(corners);
    }
    return boxes;
  }

  std::vector<Quad> detect(const cv::Mat& bgr, const OcrStep& step) {
    // The picture keeps its proportions: scaled down, set on a margin of its
    // background and padded to the multiples of 32 the detector needs
    // (stretching it there distorts short lines of text).
    const double scale = kDetScale;
    cv::Mat scaled = bgr;
    if (scale < 1) {
      cv::Size size(std::max(1, static_cast<int>(std::lround(bgr.cols * scale))),
                    std::max(1, static_cast<int>(std::lround(bgr.rows * scale))));
      cv::resize(bgr, scaled, size, 0, 0, cv::INTER_AREA);
    }
    cv::Scalar background(border_colour(bgr));
    // Columns of the picture, each with some columns of its neighbours.
    int own_cols = scaled.cols;
    if (scaled.cols + 2 * kDetMargin > kMaxDetColumns) own_cols = kMaxDetColumns - 2 * kDetMargin - 2 * kDetOverlap;
    std::vector<Quad> boxes;
    std::vector<int> column_of;
    int column = 0;
    for (int x0 = 0; x0 < scaled.cols; x0 += own_cols, ++column) {
      int x1 = std::min(scaled.cols, x0 + own_cols);
      int left = x0 == 0 ? 0 : x0 - kDetOverlap, right = std::min(scaled.cols, x1 + kDetOverlap);
      cv::Mat part = scaled.colRange(left, right);
      for (Quad q : detect_columns(part, background, step)) {
        for (auto& p : q) {
          p.x = std::clamp(static_cast<float>(std::round((p.x + static_cast<float>(left)) / scale)), 0.0f,
                           static_cast<float>(bgr.cols));
          p.y = std::clamp(static_cast<float>(std::round(p.y / scale)), 0.0f, static_cast<float>(bgr.rows));
        }
        float w = std::hypot(q[1].x - q[0].x, q[1].y - q[0].y);
        float h = std::hypot(q[3].x - q[0].x, q[3].y - q[0].y);
        if (w <= 3 || h <= 3) continue;
        boxes.push_back(q);
        column_of.push_back(column);
      }
    }
    if (column > 1) boxes = join_across_columns(boxes, column_of);
    // Reading order: top to bottom; boxes within 10 pixels of height count as one line, left to right.
    std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) {
      return a[0].y < b[0].y || (a[0].y == b[0].y && a[0].x < b[0].x);
    });
    for (size_t i = 1; i < boxes.size(); ++i)
      for (size_t j = i; j > 0 && std::abs(boxes[j][0].y - boxes[j - 1][0].y) < 10 && boxes[j][0].x < boxes[j - 1][0].x; --j)
        std::swap(boxes[j], boxes[j - 1]);
    return boxes;
  }

  // The text boxes of one column of the scaled picture, in its pixels. A tall
  // column is read in bands of its full width, each with some rows of its
  // neighbours; a band keeps the boxes whose middle lies in its own rows.
  std::vector<Quad> detect_columns(const cv::Mat& part, const cv::Scalar& background, const OcrStep& step) {
    int cw = up32(part.cols + 2 * kDetMargin);
    int own = part.rows;
    if (static_cast<double>(cw) * up32(part.rows + 2 * kDetMargin) > kMaxDetPixels) {
      int fit = static_cast<int>(kMaxDetPixels / cw) / 32 * 32;
      own = std::max(32, fit - 2 * kDetMargin - 2 * kDetOverlap);
    }
    std::vector<Quad> boxes;
    for (int y0 = 0; y0 < part.rows; y0 += own) {
      int y1 = std::min(part.rows, y0 + own);
      int top = y0 == 0 ? 0 : y0 - kDetOverlap, bottom = std::min(part.rows, y1 + kDetOverlap);
      std::vector<Quad> band;
      step([&] { band = detect_band(part, background, top, bottom, cw); });
      for (Quad q : band) {
        float mid = (q[0].y + q[1].y + q[2].y + q[3].y) / 4 + static_cast<float>(top);
        if (mid < static_cast<float>(y0) || mid >= static_cast<float>(y1)) continue;
        for (auto& p : q) p.y += static_cast<float>(top);
        boxes.push_back(q);
      }
    }
    return boxes;
  }

  // Boxes of neighbouring columns that overlap, side by side on one line,
  // are the parts of one line (or one box seen twice): each group becomes the
  // upright box around it. Boxes of one column are never joined.
  static std::vector<Quad> join_across_columns(const std::vector<Quad>& boxes, const std::vector<int>& column_of) {
    struct Bounds {
      float x0, y0, x1, y1;
    };
    std::vector<Bounds> b;
    for (const auto& q : boxes) {
      Bounds r{q[0].x, q[0].y, q[0].x, q[0].y};
      for (const auto& p : q) r.x0 = std::min(r.x0, p.x), r.y0 = std::min(r.y0, p.y), r.x1 = std::max(r.x1, p.x), r.y1 = std::max(r.y1, p.y);
      b.push_back(r);
    }
    std::vector<size_t> parent(boxes.size());
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto root = [&](size_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    };
    for (size_t i = 0; i < boxes.size(); ++i) {
      for (size_t j = i + 1; j < boxes.size(); ++j) {
        if (std::abs(column_of[i] - column_of[j]) != 1) continue;
        if (std::min(b[i].x1, b[j].x1) < std::max(b[i].x0, b[j].x0)) continue;
        float shared = std::min(b[i].y1, b[j].y1) - std::max(b[i].y0, b[j].y0);
        if (shared < 0.5f * std::min(b[i].y1 - b[i].y0, b[j].y1 - b[j].y0)) continue;
        parent[root(i)] = root(j);
      }
    }
    std::vector<Quad> out;
    std::vector<Bounds> group(boxes.size(), Bounds{0, 0, -1, -1});
    std::vector<size_t> members(boxes.size(), 0);
    for (size_t i = 0; i < boxes.size(); ++i) {
      size_t r = root(i);
      Bounds& g = group[r];
      if (members[r]++ == 0) {
        g = b[i];
      } else {
        g.x0 = std::min(g.x0, b[i].x0), g.y0 = std::min(g.y0, b[i].y0);
        g.x1 = std::max(g.x1, b[i].x1), g.y1 = std::max(g.y1, b[i].y1);
      }
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (members[i] == 0) continue;
      if (members[i] == 1) {
        out.push_back(boxes[i]);
        continue;
      }
      const Bounds& g = group[i];
      out.push_back({cv::Point2f(g.x0, g.y0), cv::Point2f(g.x1, g.y0), cv::Point2f(g.x1, g.y1), cv::Point2f(g.x0, g.y1)});
    }
    return out;
  }

  // The width of the box's picture as crop makes it.
  static size_t line_columns(const Quad& box) {
    double w = std::max(1.0, std::floor(std::max(cv::norm(box[0] - box[1]), cv::norm(box[2] - box[3]))));
    double h = std::max(1.0, std::floor(std::max(cv::norm(box[0] - box[3]), cv::norm(box[1] - box[2]))));
    if (h / w >= 1.5) std::swap(w, h);
    return static_cast<size_t>(std::max(1.0, std::ceil(kRecHeight * w / h)));
  }

  // The box's picture, upright and kRecHeight pixels high.
  static cv::Mat crop(const cv::Mat& bgr, const Quad& box) {
    int w = static_cast<int>(std::max(cv::norm(box[0] - box[1]), cv::norm(box[2] - box[3])));
    int h = static_cast<int>(std::max(cv::norm(box[0] - box[3]), cv::norm(box[1] - box[2])));
    w = std::max(w, 1), h = std::max(h, 1);
    cv::Point2f dst[4] = {{0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)}, {0, static_cast<float>(h)}};
    cv::Mat m = cv::getPerspectiveTransform(box.data(), dst);
    cv::Mat out;
    cv::warpPerspective(bgr, out, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    if (static_cast<double>(out.rows) / out.cols >= 1.5) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
    double ratio = static_cast<double>(out.cols) / std::max(out.rows, 1);
    int rw = std::max(1, static_cast<int>(std::ceil(kRecHeight * ratio)));
    cv::Mat line;
    cv::resize(out, line, cv::Size(rw, kRecHeight), 0, 0, out.rows > kRecHeight ? cv::INTER_AREA : cv::INTER_LINEAR);
    return line;
  }

  // Texts and scores of the lines, in their order. The lines are shared out
  // to worker threads, longest first so that they finish together; one line
  // per run (batches padded to a common width cost more than they save).
  // With `lone` (fewer lines in the picture than threads), each line is
  // spread over the threads.
  std::vector<std::pair<std::string, float>> recognise(const std::vector<cv::Mat>& lines, bool lone) {
    std::vector<std::pair<std::string, float>> out(lines.size());
    if (lone) {
      for (size_t i = 0; i < lines.size(); ++i) out[i] = recognise_line(rec_wide, lines[i]);
      return out;
    }
    std::vector<size_t> order(lines.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lines[a].cols > lines[b].cols; });
    std::atomic<size_t> next{0};
    std::mutex failed_mu;
    std::exception_ptr failed;
    auto work = [&] {
      try {
        for (size_t k; (k = next++) < order.size();) out[order[k]] = recognise_line(rec, lines[order[k]]);
      } catch (...) {
        std::lock_guard lk(failed_mu);
        if (!failed) failed = std::current_exception();
        next = order.size();
      }
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < std::min(threads, order.size()); ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers: the lines still get read
      }
    }
    work();
    for (auto& t : helpers) t.join();
    if (failed) std::rethrow_exception(failed);
    return out;
  }

  // A line wider than kRecMaxColumns is read in pieces, cut in the middle of
  // a word gap that leaves each piece at most that wide (or, with no gap
  // there, at that width); the texts of pieces cut at a gap are joined with
  // a space. The score weighs each piece by the length of its text.
  std::pair<std::string, float> recognise_line(OrtModel& model, const cv::Mat& line) {
    if (line.cols <= kRecMaxColumns) return recognise_piece(model, line);
    const std::vector<std::pair<int, int>> gaps = word_gaps(line, 0);
    std::string text;
    double weighted = 0;
    size_t weight = 0;
    bool after_gap = false;
    for (int start = 0; start < line.cols;) {
      int end = line.cols;
      bool at_gap = false;
      if (line.cols - start > kRecMaxColumns) {
        end = start + kRecMaxColumns;
        for (const auto& [from, to] : gaps) {
          int mid = (from + to) / 2;
          if (mid > start + kRecMaxColumns / 2 && mid <= start + kRecMaxColumns) end = mid, at_gap = true;
        }
      }
      auto [piece, score] = recognise_piece(model, line.colRange(start, end).clone());
      if (!piece.empty()) {
        if (!text.empty() && after_gap) text += ' ';
        text += piece;
        weighted += static_cast<double>(score) * static_cast<double>(piece.size());
        weight += piece.size();
      }
      after_gap = at_gap;
      start = end;
    }
    return {text, weight ? static_cast<float>(weighted / static_cast<double>(weight)) : 0.0f};
  }

  std::pair<std::string, float> recognise_piece(OrtModel& model, const cv::Mat& line) {
    int width = (line.cols + 7) / 8 * 8;
    size_t plane = static_cast<size_t>(kRecHeight) * width;
    std::vector<float> input(3 * plane, 0.0f);  // padding reads as mid-grey
    to_planes(line, rec_lut_, input.data(), plane, static_cast<size_t>(width));
    std::vector<int64_t> shape;
    Ort::Value res = run(model, input, {1, 3, kRecHeight, width}, shape);
    if (shape.size() != 3 || shape[0] != 1 || shape[1] <= 0)
      throw cv::Exception(0, "unexpected recognition output shape", "recognise", __FILE__, __LINE__);
    return decode(res.GetTensorMutableData<float>(), shape[1], shape[2],
                  static_cast<float>(width) / static_cast<float>(shape[1]), line);
  }

  // Greedy CTC decoding; a space goes between two letters where the line's
  // picture shows a word gap between them, whether or not the model wrote one.
  std::pair<std::string, float> decode(const float* p, int64_t steps, int64_t classes, float px_per_step,
                                       const cv::Mat& line) {
    struct Glyph {
      std::string text;
      float x;  // middle, in pixels of the line picture
      bool space;
      int64_t first = 0, last = 0;  // its run of steps
    };
    std::vector<Glyph> glyphs;
    double sum = 0;
    int kept = 0;
    int64_t prev = -1, run_from = 0;
    for (int64_t t = 0; t < steps; ++t) {
      const float* row = p + t * classes;
      int64_t best = std::max_element(row, row + classes) - row;
      if (best != prev) run_from = t;
      if (best != 0 && best != prev) {
        size_t idx = static_cast<size_t>(best - 1);
        std::string ch = idx < dict.size() ? dict[idx] : " ";
        bool space = ch == " ";
        glyphs.push_back({std::move(ch), 0, space, t, t});
        sum += row[best];
        ++kept;
      }
      if (best != 0 && !glyphs.empty()) {
        glyphs.back().x = (static_cast<float>(run_from + t) / 2 + 0.5f) * px_per_step;
        glyphs.back().last = t;
      }
      prev = best;
    }
    // The line's letter pitch: the (lower) median distance between
    // neighbouring letters, most of which sit inside words.
    std::vector<float> pitches;
    for (size_t i = 0; i + 1 < glyphs.size(); ++i)
      if (!glyphs[i].space && !glyphs[i + 1].space) pitches.push_back(glyphs[i + 1].x - glyphs[i].x);
    float pitch = 0;
    if (!pitches.empty()) {
      auto mid = pitches.begin() + (pitches.size() - 1) / 2;
      std::nth_element(pitches.begin(), mid, pitches.end());
      pitch = *mid;
    }
    std::vector<std::pair<int, int>> gaps = word_gaps(line, kWordGapOfPitch * pitch);
    std::vector<std::string> texts;
    for (const auto& g : glyphs) texts.push_back(g.text);
    std::string text;
    for (size_t i = 0; i < glyphs.size(); ++i) {
      text += glyphs[i].text;
      if (i + 1 == glyphs.size() || glyphs[i].space || glyphs[i + 1].space) continue;
      // Punctuation that closes a phrase sits after its word, brackets open
      // before theirs: a gap there is the letter's own side bearing.
      if (closes(glyphs[i + 1].text) || opens(glyphs[i].text)) continue;
      if (inside_token(texts, i) || inside_token(texts, i + 1)) continue;
      float from = glyphs[i].x, to = glyphs[i + 1].x;
      bool gap = std::any_of(gaps.begin(), gaps.end(), [&](const auto& g) {
        float mid = (g.first + g.second) / 2.0f;
        return mid > from && mid < to;
      });
      // Letters with wide side bearings (a tabular 1, a colon) leave gaps as
      // wide as a word space; the model, even where it writes no space, gives
      // one some weight between words and next to none inside a word. In
      // tightly set small print a narrow space may show no blank band at
      // all, but the model still gives it a weight no letter pair gets.
      if (space_class >= 0) {
        float most = 0;
        int64_t t1 = std::min<int64_t>(steps - 1, static_cast<int64_t>(std::ceil(to / px_per_step)));
        for (int64_t t = static_cast<int64_t>(from / px_per_step); t <= t1; ++t) most = std::max(most, p[t * classes + space_class]);
        float between = 0;
        for (int64_t t = glyphs[i].last + 1; t < glyphs[i + 1].first; ++t) between = std::max(between, p[t * classes + space_class]);
        gap = (gap && most >= kSpaceHint) || between >= kSpaceAlone;
      }
      if (gap) text += ' ';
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
  // Half the cores, at most four: a reading is quick, and the operator's
  // other programs keep the rest.
  engine->threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  try {
    // The detector runs one large picture across the threads; the
    // recogniser runs one line per thread, several lines at once, or a lone
    // line across the threads.
    Ort::SessionOptions det_so, rec_so, rec_wide_so;
    for (Ort::SessionOptions* so : {&det_so, &rec_so, &rec_wide_so}) {
      so->SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
      // Threads wait for the next step of a model by spinning, and sleep as
      // soon as the reading ends: waking sleeping threads for each of a
      // model's hundreds of steps cost a small picture a third of its time,
      // and spinning on between readings would take cores the operator's
      // other programs need.
      so->AddConfigEntry("session.intra_op.allow_spinning", "1");
      so->AddConfigEntry("session.force_spinning_stop", "1");
    }
    det_so.SetIntraOpNumThreads(static_cast<int>(engine->threads));
    // A large picture needs hundreds of megabytes inside the detector;
    // planning them ahead (memory pattern) raises the peak by half again.
    det_so.DisableMemPattern();
    rec_so.SetIntraOpNumThreads(1);
    rec_wide_so.SetIntraOpNumThreads(static_cast<int>(engine->threads));
    engine->det = load_model(engine->env, det_path, det_so);
    engine->rec = load_model(engine->env, rec_path, rec_so);
    if (engine->threads > 1) engine->rec_wide = load_model(engine->env, rec_path, rec_wide_so);
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The recogniser's classes are a blank, the dictionary and a space.
  int64_t classes = engine->rec.out_shape.size() == 3 ? engine->rec.out_shape[2] : -1;
  int64_t listed = static_cast<int64_t>(engine->dict.size());
  if (classes > 0 && classes != listed + 2 && classes != listed + 1)
    return std::unexpected("the recognition model has " + std::to_string(classes) + " classes but the dictionary has " +
                           std::to_string(engine->dict.size()) + " characters");
  if (classes == listed + 2) engine->space_class = listed + 1;
  for (size_t i = 0; i < engine->dict.size() && engine->space_class < 0; ++i)
    if (engine->dict[i] == " ") engine->space_class = static_cast<int64_t>(i) + 1;
  return engine;
}

#endif

}  // namespace korvane
