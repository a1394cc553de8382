// Our screen reading against tesseract on the same captures, in one run, both
// with their models loaded before the clock starts. For every NAME.png with a
// NAME.truth.json beside it (see ocr_compare_pages.py), each engine's text
// lines are sorted into the capture's panes and read in the engine's own
// order (ours: its boxes as it answers them; tesseract: its lines as its text
// output gives them), and compared with the pane's true rows: the character
// error rate counts every inserted, deleted or changed character, spaces
// included, a line end counting as a space (one row read as several boxes is
// no error; words out of order are). Times are medians of wall-clock
// milliseconds per capture, and of processor milliseconds (all threads),
// which a busy machine disturbs less.
//
//   bench_ocr_compare DIR [rounds=5]
//
// OCR_COMPARE_SHOW=1 prints every text as laid out; OCR_COMPARE_ONLY=ours
// leaves tesseract out (while tuning our reader).
// tesseract is opened at run time (libtesseract.so.5 from Debian's
// tesseract-ocr, bench/ocr_compare_setup.sh), so the program builds without
// it. It runs with its own threading (OpenMP); on a busy machine its threads
// wait on one another and its times balloon, and OMP_THREAD_LIMIT=1 gives its
// single-thread figures. Our reader uses half the cores, at most four.
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "common/json.h"
#include "common/utf8.h"
#include "desktop/paddle_ocr.h"
#include "kernel/app_error.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

using namespace korvane;
using korvane::bench::Clock;
namespace fs = std::filesystem;

namespace {

struct Box {
  std::string text;
  float x, y, w, h;
};

// The few calls of tesseract's C interface the comparison needs.
struct Tesseract {
  void* lib = nullptr;
  void* api = nullptr;
  void* (*create)() = nullptr;
  void (*destroy)(void*) = nullptr;
  int (*init)(void*, const char*, const char*) = nullptr;
  void (*set_image)(void*, const unsigned char*, int, int, int, int) = nullptr;
  int (*recognize)(void*, void*) = nullptr;
  char* (*tsv)(void*, int) = nullptr;
  void (*free_text)(char*) = nullptr;
  const char* (*version)() = nullptr;

  ~Tesseract() {
    if (api) destroy(api);
  }

  bool open(std::string& why) {
    lib = dlopen("libtesseract.so.5", RTLD_NOW);
    if (!lib) {
      why = std::string(dlerror()) + " (install it with bench/ocr_compare_setup.sh)";
      return false;
    }
    auto sym = [&](const char* name) { return dlsym(lib, name); };
    create = reinterpret_cast<decltype(create)>(sym("TessBaseAPICreate"));
    destroy = reinterpret_cast<decltype(destroy)>(sym("TessBaseAPIDelete"));
    init = reinterpret_cast<decltype(init)>(sym("TessBaseAPIInit3"));
    set_image = reinterpret_cast<decltype(set_image)>(sym("TessBaseAPISetImage"));
    recognize = reinterpret_cast<decltype(recognize)>(sym("TessBaseAPIRecognize"));
    tsv = reinterpret_cast<decltype(tsv)>(sym("TessBaseAPIGetTsvText"));
    free_text = reinterpret_cast<decltype(free_text)>(sym("TessDeleteText"));
    version = reinterpret_cast<decltype(version)>(sym("TessVersion"));
    if (!create || !destroy || !init || !set_image || !recognize || !tsv || !free_text || !version) {
      why = "libtesseract.so.5 lacks its C interface";
      return false;
    }
    api = create();
    if (init(api, nullptr, "eng") != 0) {
      why = "tesseract found no English data (tesseract-ocr-eng)";
      return false;
    }
    return true;
  }

  // Decodes like our reader does, then reads the words with their boxes.
  std::vector<Box> read(const std::vector<uint8_t>& png) {
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 3);
    if (!px) return {};
    set_image(api, px, w, h, 3, w * 3);
    std::vector<Box> out;
    if (recognize(api, nullptr) == 0) {
      char* t = tsv(api, 0);
      std::istringstream in(t ? t : "");
      std::string line, at;
      while (std::getline(in, line)) {
        // level page block par line word left top width height conf text
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, '\t')) f.push_back(cell);
        if (f.size() < 12 || f[0] != "5" || trim_unicode_space(f[11]).empty()) continue;
        // Words of one line (block, paragraph, line) become one box, in the
        // order tesseract writes them.
        std::string key = f[2] + "/" + f[3] + "/" + f[4];
        float x = std::stof(f[6]), y = std::stof(f[7]), w = std::stof(f[8]), h = std::stof(f[9]);
        if (out.empty() || key != at) {
          out.push_back({f[11], x, y, w, h});
          at = key;
          continue;
        }
        Box& b = out.back();
        float right = std::max(b.x + b.w, x + w), bottom = std::max(b.y + b.h, y + h);
        b.x = std::min(b.x, x), b.y = std::min(b.y, y), b.w = right - b.x, b.h = bottom - b.y;
        b.text += " " + f[11];
      }
      free_text(t);
    }
    stbi_image_free(px);
    return out;
  }
};

std::vector<Box> ours(const std::vector<uint8_t>& png) {
  std::vector<Box> out;
  auto boxes = pp_ocr_boxes(png);
  if (!boxes) {
    std::fprintf(stderr, "our reader failed: %s\n", app_error_text(boxes.error()).c_str());
    std::exit(1);
  }
  for (const auto& b : *boxes) out.push_back({b.text, b.x, b.y, b.w, b.h});
  return out;
}

// The boxes whose middle lies in the pane, one a line, in the engine's order.
std::string lines_in(const std::vector<Box>& boxes, const Json& rect) {
  float rx = rect[0], ry = rect[1], rw = rect[2], rh = rect[3];
  std::string text;
  for (const auto& b : boxes) {
    float cx = b.x + b.w / 2, cy = b.y + b.h / 2;
    if (cx >= rx && cx < rx + rw && cy >= ry && cy < ry + rh && !trim_unicode_space(b.text).empty())
      text += (text.empty() ? "" : "\n") + std::string(trim_unicode_space(b.text));
  }
  return text;
}

// Runs of white space, line ends among them, become one space.
std::u32string normalised(const std::string& s) {
  std::u32string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8_next(s, i);
    if (c == '\n' || is_unicode_space(c)) {
      space = !out.empty();
    } else {
      if (space) out.push_back(' ');
      space = false;
      out.push_back(c);
    }
  }
  return out;
}

size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

struct Score {
  size_t errors = 0, chars = 0;
  std::string shown;
};

Score score(const std::vector<Box>& boxes, const Json& truth) {
  Score s;
  for (const auto& region : truth["regions"]) {
    std::string want;
    for (const auto& l : region["lines"]) want += (want.empty() ? "" : "\n") + l.get<std::string>();
    std::string got = lines_in(boxes, region["rect"]);
    auto w = normalised(want), g = normalised(got);
    s.errors += edit_distance(w, g);
    s.chars += w.size();
    s.shown += got + "\n--\n";
  }
  return s;
}

// Processor time of the whole process (all its threads) so far: what a reading
// costs whatever else the machine is doing.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ocr_compare DIR [rounds=5]\n");
    return 2;
  }
  fs::path dir = argv[1];
  int rounds = std::max(1, bench::arg_or(argc, argv, 2, 5));
  bool show = std::getenv("OCR_COMPARE_SHOW") != nullptr;
  const char* only = std::getenv("OCR_COMPARE_ONLY");
  bool with_tess = !only || std::string(only) != "ours";

  std::vector<fs::path> captures;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".truth.json") && fs::exists(dir / (name.substr(0, name.size() - 11) + ".png")))
      captures.push_back(dir / name.substr(0, name.size() - 11));
  }
  std::sort(captures.begin(), captures.end());
  if (captures.empty()) {
    std::fprintf(stderr, "no NAME.png with NAME.truth.json in %s\n", dir.c_str());
    return 2;
  }

  Tesseract tess;
  std::string why;
  if (with_tess && !tess.open(why)) {
    std::fprintf(stderr, "tesseract: %s\n", why.c_str());
    return 2;
  }
  auto t0 = Clock::now();
  auto warm = pp_ocr_boxes(read_file(captures.front().string() + ".png"));
  double load_ms = bench::ms_since(t0);
  if (!warm) {
    std::fprintf(stderr, "our reader failed: %s\n", app_error_text(warm.error()).c_str());
    return 1;
  }
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  const char* omp = std::getenv("OMP_THREAD_LIMIT");
  std::printf("our reader (first call, models loaded) %.0f ms; tesseract %s (OMP_THREAD_LIMIT %s); %u cores, load %s; "
              "%d rounds per capture\n",
              load_ms, with_tess ? tess.version() : "left out", omp ? omp : "unset", std::thread::hardware_concurrency(),
              load.substr(0, load.find(' ')).c_str(), rounds);
  std::printf("%-8s %11s %9s %9s %6s %9s %9s %9s %9s\n", "capture", "size", "ours ms", "tess ms", "ratio",
              "ours cpu", "tess cpu", "ours CER", "tess CER");

  double sum_ours = 0, sum_tess = 0, cpu_ours = 0, cpu_tess = 0;
  Score all_ours, all_tess;
  for (const auto& base : captures) {
    auto png = read_file(base.string() + ".png");
    auto truth_bytes = read_file(base.string() + ".truth.json");
    auto truth = json_parse(std::string(truth_bytes.begin(), truth_bytes.end()));
    if (!truth) return 2;
    int w = 0, h = 0, n = 0;
    stbi_info_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n);
    if (w != (*truth)["size"][0] || h != (*truth)["size"][1]) {
      std::fprintf(stderr, "%s: the capture is %dx%d, its truth says %s\n", base.c_str(), w, h,
                   json_dump((*truth)["size"]).c_str());
      return 1;
    }
    std::vector<Box> ob = ours(png), tb;  // one read each before the clock
    if (with_tess) tb = tess.read(png);
    std::vector<double> to, tt, co, ct;
    for (int r = 0; r < rounds; ++r) {
      auto a = Clock::now();
      double c = cpu_ms();
      ob = ours(png);
      to.push_back(bench::ms_since(a));
      co.push_back(cpu_ms() - c);
      if (!with_tess) continue;
      auto b = Clock::now();
      c = cpu_ms();
      tb = tess.read(png);
      tt.push_back(bench::ms_since(b));
      ct.push_back(cpu_ms() - c);
    }
    Score so = score(ob, *truth), st = score(tb, *truth);
    double mo = bench::median(to), mt = bench::median(tt);
    sum_ours += mo, sum_tess += mt;
    cpu_ours += bench::median(co), cpu_tess += bench::median(ct);
    all_ours.errors += so.errors, all_ours.chars += so.chars;
    all_tess.errors += st.errors, all_tess.chars += st.chars;
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::printf("%-8s %11s %9.0f %9.0f %6.2f %9.0f %9.0f %8.2f%% %8.2f%%\n", base.filename().c_str(), size.c_str(), mo,
                mt, mo / mt, bench::median(co), bench::median(ct), 100.0 * so.errors / so.chars,
                100.0 * st.errors / st.chars);
    if (show)
      std::printf("---- ours\n%s---- tesseract\n%s", so.shown.c_str(), st.shown.c_str());
  }
  std::printf("%-8s %11s %9.0f %9.0f %6.2f %9.0f %9.0f %8.2f%% %8.2f%%\n", "all", "", sum_ours, sum_tess,
              sum_ours / sum_tess, cpu_ours, cpu_tess, 100.0 * all_ours.errors / all_ours.chars,
              100.0 * all_tess.errors / all_tess.chars);
  return 0;
}
