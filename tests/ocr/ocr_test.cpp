#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/paddle_ocr.h"
#include "kernel/app_error.h"
#include "support/invoke.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/korvane-ocr-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The PNG that ImageMagick's convert draws from `argv` (without the output
// file) into the folder; empty when it could not.
std::vector<uint8_t> convert_png(const TempDir& dir, std::vector<std::string> argv, const std::string& name) {
  fs::path out = dir.path / name;
  argv.push_back(out.string());
  auto r = test::run_process(argv, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_bytes(out);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += (all.empty() ? "" : "\n") + l;
  return all;
}

// A white PNG with the given lines drawn in black, one line each 80 pixels.
std::vector<uint8_t> render(const TempDir& dir, const std::vector<std::string>& lines, int width = 900) {
  std::vector<std::string> argv{"/usr/bin/convert", "-size", std::to_string(width) + "x" + std::to_string(60 + 80 * lines.size()),
                                "xc:white", "-font", kFont, "-pointsize", "36", "-fill", "black"};
  for (size_t i = 0; i < lines.size(); ++i) {
    argv.insert(argv.end(), {"-annotate", "+40+" + std::to_string(70 + 80 * i), lines[i]});
  }
  return convert_png(dir, argv, "page.png");
}

// One line of text drawn as ImageMagick's label: the picture is as large as
// the text and no larger, so the letters touch its edges.
std::vector<uint8_t> label(const TempDir& dir, const std::string& font, int size, const std::string& text,
                           const std::string& fill = "black", const std::string& background = "white") {
  return convert_png(dir, {"/usr/bin/convert", "-background", background, "-fill", fill, "-font", font, "-pointsize",
                           std::to_string(size), "label:" + text},
                     "label.png");
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::vector<uint8_t>& png) {
  if (png.size() < 24) return {0, 0};
  auto be32 = [&](size_t at) { return uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3]; };
  return {be32(16), be32(20)};
}

// The same line on a roomy picture, as a window shows it.
std::vector<uint8_t> framed(const TempDir& dir, const std::string& font, int size, const std::string& text,
                            const std::string& fill = "black", const std::string& background = "white") {
  return convert_png(dir, {"/usr/bin/convert", "-background", background, "-fill", fill, "-font", font, "-pointsize",
                           std::to_string(size), "label:" + text, "-bordercolor", background, "-border", "24x18"},
                     "framed.png");
}

// The models the build puts beside the test programs.
fs::path built_models() { return fs::path(KORVANE_BUILD_DIR) / "ocr"; }

TEST(OcrRead, RenderedWordsComeBack) {
  TempDir dir;
  auto png = render(dir, {"Invoice 2024 paid", "Hello Korvane"});
  auto rec = pp_ocr_recognize(png);
  ASSERT_TRUE(rec) << app_error_text(rec.error());
  EXPECT_EQ(rec->text, "Invoice 2024 paid\nHello Korvane");
  EXPECT_EQ(rec->region_count, 2u);
  EXPECT_GT(rec->avg_confidence, 0.8f);

  auto boxes = pp_ocr_boxes(png);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[0].text, "Invoice 2024 paid");
  // The first line is drawn from x 40 with its baseline at y 70.
  EXPECT_NEAR((*boxes)[0].x, 40, 12);
  EXPECT_LT((*boxes)[0].y, 70);
  EXPECT_GT((*boxes)[0].y + (*boxes)[0].h, 60);
  EXPECT_GT((*boxes)[1].y, (*boxes)[0].y + (*boxes)[0].h - 5);
}

const char* kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
const char* kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const char* kNoto = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
const char* kLato = "/usr/share/fonts/truetype/lato/Lato-Regular.ttf";
const char* kNimbus = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

TEST(OcrRead, TightLabelKeepsItsSpaces) {
  TempDir dir;
  auto png = label(dir, kFont, 28, "Invoice 2026-118 total 1,234.50 EUR");
  ASSERT_EQ(png_size(png), std::make_pair(521u, 34u));
  auto boxes = pp_ocr_boxes(png);
  ASSERT_TRUE(boxes) << app_error_text(boxes.error());
  ASSERT_EQ(boxes->size(), 1u);
  const OcrBox& b = boxes->front();
  EXPECT_EQ(b.text, "Invoice 2026-118 total 1,234.50 EUR");
  // The box stays inside the picture and spans the line.
  EXPECT_GE(b.x, 0);
  EXPECT_GE(b.y, 0);
  EXPECT_LE(b.x + b.w, 521);
  EXPECT_LE(b.y + b.h, 34);
  EXPECT_GT(b.w, 480);
}

TEST(OcrRead, SpacesBetweenWordsAndNoneInside) {
  struct Case {
    const char* label;
    const char* font;
    int size;
    const char* text;
    bool tight;
    const char* fill = "black";
    const char* background = "white";
  };
  // Screen sizes in pixels; narrow letters with wide side bearings (a
  // tabular 1, a colon, a monospaced comma) must not split a word.
  const Case cases[] = {
      {"screen text", kFont, 13, "Please confirm the order by Friday, 12 March.", false},
      {"serif", kSerif, 15, "Reply to Anna about invoice 2026-118 today", false},
      {"light on dark", kNoto, 14, "Budget EUR 9.80 per box, 25 boxes", false, "#dbdee1", "#1e1f22"},
      {"monospaced figures", kMono, 14, "total 1,418.00 EUR due 2026-03-31 at 11:10", false},
      {"times and brackets", kFont, 13, "Mon 11:30 (flour +4.5%) Tue 08:17", false},
      {"a colon after a word", kFont, 15, "From: Marta Kowalski", false},
      {"numbers listed in small print", kLato, 11, "Due March 12, 2026, rows 1, 2, 3 and 4; sizes 10, 20 - 30", false},
      {"numbers listed, another small face", kNimbus, 11, "Due March 12, 2026, rows 1, 2, 3 and 4; sizes 10, 20 - 30", false},
      {"tight serif label", kSerif, 22, "Order 4471 shipped to Hotel Linde", true},
      {"tight label, light on dark", kFont, 20, "Paid 45.00 EUR in advance", true, "white", "#313338"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto png = c.tight ? label(dir, c.font, c.size, c.text, c.fill, c.background)
                       : framed(dir, c.font, c.size, c.text, c.fill, c.background);
    auto rec = pp_ocr_recognize(png);
    ASSERT_TRUE(rec) << c.label << ": " << app_error_text(rec.error());
    EXPECT_EQ(rec->text, c.text) << c.label;
  }
}

TEST(OcrRead, DigitsWithWideBearingsStayOneNumber) {
  // A 1 is narrow in a wide cell: two of them leave a blank band nearly as
  // wide as a word space. Numbers must not come apart, and a real space
  // between them must stay.
  struct Case {
    const char* font;
    int size;
    const char* text;
  };
  const Case cases[] = {
      {kFont, 13, "11"},
      {kFont, 13, "111"},
      {kFont, 13, "1,111.11"},
      {kFont, 13, "Invoice 11-211"},
      {kFont, 11, "Wed, 11 Mar"},
      {kFont, 20, "111"},
      {kSerif, 14, "1,111.11"},
      {kMono, 12, "Invoice 11-211"},
      {kFont, 13, "pages 11 and 111"},
      {kSerif, 13, "11 1"},
      {kMono, 12, "11 11"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto rec = pp_ocr_recognize(framed(dir, c.font, c.size, c.text));
    ASSERT_TRUE(rec) << c.text << ": " << app_error_text(rec.error());
    EXPECT_EQ(rec->text, c.text) << c.font << " " << c.size;
  }
}

TEST(OcrRead, ManyLinesEachKeepItsOwnText) {
  // Lines are read side by side; each text must come back to its own box.
  TempDir dir;
  const std::vector<std::string> lines = {"Apples 11",    "Bread rolls 12", "Cheese 13", "Dates 14",
                                          "Eggs 15",      "Flour 16",       "Grapes 17", "Honey 18",
                                          "Oat cakes 19", "Jam 20",         "Kale 21",   "Lemons and limes 22"};
  auto boxes = pp_ocr_boxes(render(dir, lines, 1100));
  ASSERT_TRUE(boxes) << app_error_text(boxes.error());
  ASSERT_EQ(boxes->size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ((*boxes)[i].text, lines[i]);
    EXPECT_NEAR((*boxes)[i].y + (*boxes)[i].h / 2, 58 + 80 * i, 14) << lines[i];
  }
}

TEST(OcrRead, SmallPrintLinesStayApart) {
  // A mail header's small print: 11-pixel letters on rows 19 pixels apart.
  // The detector works on a shrunken picture; shrunk too far, such rows
  // run together into one box or drop out.
  TempDir dir;
  const std::vector<std::string> lines = {"Jonas Weber <jonas@weber-events.example>", "Anna Berg <anna@bergbakery.example>",
                                          "Wed, 11 Mar 2026 14:05", "Catering order 4471 for Friday"};
  std::vector<std::string> argv{"/usr/bin/convert", "-size", "520x110", "xc:white", "-font", kFont, "-pointsize", "11",
                                "-fill", "#1f1f1f"};
  for (size_t i = 0; i < lines.size(); ++i) argv.insert(argv.end(), {"-annotate", "+20+" + std::to_string(26 + 19 * i), lines[i]});
  auto png = convert_png(dir, argv, "header.png");
  ASSERT_FALSE(png.empty());
  auto rec = pp_ocr_recognize(png);
  ASSERT_TRUE(rec) << app_error_text(rec.error());
  EXPECT_EQ(rec->text, joined(lines));
}

const char* kLiberation = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
const char* kLiberationMono = "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf";

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next; (next = s.find(by, at)) != std::string::npos; at = next + 1) out.push_back(s.substr(at, next - at));
  out.push_back(s.substr(at));
  return out;
}

TEST(OcrRead, SmallTightlySetTextKeepsItsWordsAndLines) {
  // Running text at screen sizes with little room between the lines: the
  // picture of a line then holds the ascenders and descenders of its
  // neighbours. Each line must come back in its place with its words apart
  // and amounts as written: as many words as written (a letter misread here
  // and there is the recogniser's limit, a glued or split word is ours).
  const std::vector<std::string> prose = {
      "Please keep every delivery note in one directory, and the invoices at the shared location.",
      "Therefore, no copy is lost when a laptop fails. The total is 24,095.68 EUR for February.",
      "Write to orders@bergbakery.example before Friday; the driver leaves at 6:45 sharp.",
  };
  const std::vector<std::string> table = {
      "2026-02-03 Hotel Linde 24,095.68",
      "2026-02-11 Office Park 245.00",
      "2026-02-19 City Market 3,907.25",
  };
  struct Case {
    const char* font;
    int size, lead;
    const std::vector<std::string>& lines;
  };
  const Case cases[] = {
      {kNimbus, 11, 13, prose},
      {kNimbus, 12, 14, prose},
      {kLato, 11, 13, prose},
      {kLiberation, 11, 13, prose},
      {kFont, 11, 14, prose},
      {kNoto, 12, 15, prose},
      {kMono, 12, 18, table},
      {kLiberationMono, 13, 20, table},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> argv{"/usr/bin/convert", "-size", "720x" + std::to_string(24 + c.lead * c.lines.size()),
                                  "xc:white", "-font", c.font, "-pointsize", std::to_string(c.size), "-fill", "#1f1f1f"};
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (&c.lines == &table) {
        // Columns at fixed places, amounts set right as a ledger sets them.
        auto cells = split(c.lines[i], ' ');
        std::string amount = cells.back();
        std::string row = cells[0] + "  " + cells[1] + " " + cells[2];
        row += std::string(40 - row.size() - amount.size(), ' ') + amount;
        argv.insert(argv.end(), {"-annotate", "+12+" + std::to_string(8 + c.lead * (i + 1)), row});
      } else {
        argv.insert(argv.end(), {"-annotate", "+12+" + std::to_string(8 + c.lead * (i + 1)), c.lines[i]});
      }
    }
    auto rec = pp_ocr_recognize(convert_png(dir, argv, "text.png"));
    std::string what = std::string(c.font) + " " + std::to_string(c.size) + " px";
    ASSERT_TRUE(rec) << what << ": " << app_error_text(rec.error());
    // A table's cells may come back as boxes of their own: its rows are
    // compared as one run of words, in order.
    std::vector<std::string> got = split(rec->text, '\n'), want = c.lines;
    if (&c.lines == &table) {
      got = {joined(got)}, want = {joined(c.lines)};
      std::replace(got[0].begin(), got[0].end(), '\n', ' ');
      std::replace(want[0].begin(), want[0].end(), '\n', ' ');
    }
    EXPECT_EQ(got.size(), want.size()) << what << ":\n" << rec->text;
    if (got.size() != want.size()) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      auto read = split(got[i], ' '), written = split(want[i], ' ');
      EXPECT_EQ(read.size(), written.size()) << what << ": " << got[i];
      if (read.size() != written.size()) continue;
      // Each line in its place: most of its words read right where written.
      size_t same = 0;
      for (size_t k = 0; k < read.size(); ++k) same += read[k] == written[k];
      EXPECT_GE(same * 4, written.size() * 3) << what << ": " << got[i];
    }
  }
}

TEST(OcrRead, TallPictureReadsEveryLineOnce) {
  // A picture taller than the detector takes at once is seen in overlapping
  // bands: lines on a band's border must come back once and whole. Two
  // columns of lines, the second half a line lower, leave no row free of
  // text, so wherever a border falls it crosses a line.
  TempDir dir;
  std::vector<std::string> argv{"/usr/bin/convert", "-size", "700x3700", "xc:white", "-font", kFont, "-pointsize", "30",
                                "-fill", "black"};
  std::vector<std::string> lines;
  for (int i = 0; i < 72; ++i) {
    lines.push_back("Entry " + std::to_string(i + 20) + " paid");
    argv.insert(argv.end(), {"-annotate", "+40+" + std::to_string(70 + 50 * i), lines.back()});
    lines.push_back("Order " + std::to_string(i + 20) + " sent");
    argv.insert(argv.end(), {"-annotate", "+400+" + std::to_string(95 + 50 * i), lines.back()});
  }
  auto png = convert_png(dir, argv, "tall.png");
  ASSERT_FALSE(png.empty());
  auto rec = pp_ocr_recognize(png);
  ASSERT_TRUE(rec) << app_error_text(rec.error());
  EXPECT_EQ(rec->text, joined(lines));
}

TEST(OcrRead, WideCaptureReadsEveryLine) {
  // A capture as wide as the widest screens: its small print is read at the
  // scale any capture gets, in bands of bounded size, never shrunk further
  // until the recogniser cannot read it. The lines stand at steps across the
  // whole width, from the top row down.
  TempDir dir;
  const int width = 7600;
  const std::vector<std::string> words = {"Bergen", "bakery", "invoice", "paid", "Larvik", "catering", "order", "sent"};
  std::vector<std::string> argv{"/usr/bin/convert", "-size", std::to_string(width) + "x760", "xc:white", "-font", kFont,
                                "-pointsize", "13", "-fill", "#202020"};
  std::vector<std::string> lines;
  for (int i = 0; i < 18; ++i) {
    std::string line = "Row " + std::to_string(i + 10) + ":";
    for (int k = 0; k < 9; ++k) line += " " + words[(i + k) % words.size()] + " " + std::to_string(100 + 7 * i + k);
    lines.push_back(line);
    argv.insert(argv.end(), {"-annotate", "+" + std::to_string(40 + 380 * i) + "+" + std::to_string(18 + 40 * i), line});
  }
  auto png = convert_png(dir, argv, "wide.png");
  ASSERT_FALSE(png.empty());
  auto rec = pp_ocr_recognize(png);
  ASSERT_TRUE(rec) << app_error_text(rec.error());
  EXPECT_EQ(rec->text, joined(lines));
}

// A very wide picture costs what its columns cost read one after another:
// a strip of one pixel row and 65,535 columns once took the detector more
// than half a gigabyte, and a line across a wide capture took the recogniser
// as much again. Each reading runs in a fresh process of the command tool, so
// its peak memory is its own; the yardstick is a strip one detector column
// wide.
TEST(OcrRead, AVeryWidePictureCostsNoMoreThanItsColumns) {
  TempDir dir;
  // ImageMagick makes nothing wider than 16,384 columns here: the wide
  // pictures are put together from pieces it draws.
  auto wide = [&](int width, int height, const std::string& name, std::vector<std::string> pieces = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KORVANE_SOURCE_DIR) + "/tests/ocr/make_wide_png.py",
                                     (dir.path / name).string(), std::to_string(width), std::to_string(height)};
    argv.insert(argv.end(), pieces.begin(), pieces.end());
    auto r = test::run_process(argv, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_bytes(dir.path / name);
  };
  // One line of text across some 18,000 columns, drawn in four parts.
  std::vector<std::string> parts(4);
  for (int i = 0; i < 80; ++i) parts[i / 20] += (parts[i / 20].empty() ? "" : " ") + std::string("Invoice ") + std::to_string(1000 + i) + " paid";
  const std::string line = parts[0] + " " + parts[1] + " " + parts[2] + " " + parts[3];
  std::vector<std::string> pieces;
  int x = 20;
  for (size_t h = 0; h < parts.size(); ++h) {
    fs::path ppm = dir.path / ("part-" + std::to_string(h) + ".ppm");
    auto r = test::run_process({"/usr/bin/convert", "-background", "white", "-fill", "black", "-font", kFont,
                                "-pointsize", "24", "label:" + parts[h], "-depth", "8", ppm.string()},
                               {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::ifstream f(ppm, std::ios::binary);
    std::string magic;
    int w = 0;
    f >> magic >> w;
    pieces.insert(pieces.end(), {std::to_string(x), "16", ppm.string()});
    x += w + 14;  // a word space between the parts
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> png;
    long pixels;
  };
  const Case cases[] = {
      {"one detector column", wide(4000, 1, "narrow.png"), 4000},
      {"a strip of 65535 by 1", wide(65535, 1, "strip.png"), 65535},
      {"a strip of 65535 by 200", wide(65535, 200, "band.png"), 65535 * 200},
      {"one line across 18,000 columns", wide(x + 40, 64, "long-line.png", pieces), (x + 40) * 64},
  };
  test::TempDataHome home;
  std::vector<long> peak_mib;
  std::string text;
  for (const auto& c : cases) {
    ASSERT_GT(c.png.size(), 50u) << c.name;
    auto r = test::invoke(home.path(), "pp_ocr_recognize", json_dump(Json{{"png", c.png}}));
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    peak_mib.push_back(r.max_rss_kb / 1024);
    auto j = json_parse(test::lines_of(r.out).back());
    ASSERT_TRUE(j) << r.out;
    text = (*j)["text"].get<std::string>();
    std::cerr << c.name << ": peak " << peak_mib.back() << " MiB\n";
  }
  // Beyond a few copies of the picture's own pixels (the decoded file, its
  // colours turned round, the scaled picture the detector sees), a wide
  // picture costs what the narrow one does, with room for the recogniser.
  for (size_t i = 1; i < std::size(cases); ++i) {
    long own_mib = cases[i].pixels * 3 * 5 / (1024 * 1024);
    EXPECT_LT(peak_mib[i], peak_mib[0] + own_mib + 100) << cases[i].name << " against " << cases[0].name;
  }
  EXPECT_EQ(text, line);
}

// Set on the thread of the small reading below.
thread_local bool small_reader = false;

TEST(OcrTurns, SmallReadingRunsBetweenTheStepsOfALargeOne) {
  // A large reading takes the engine a step at a time (a detection band, a
  // batch of lines); a small reading asked for while it runs gets its turns
  // between those steps instead of waiting for the whole large reading, and
  // both read exactly what they read alone.
  TempDir dir;
  std::vector<std::string> argv{"/usr/bin/convert", "-size", "2400x1800", "xc:white", "-font", kFont, "-pointsize", "18",
                                "-fill", "black"};
  for (int i = 0; i < 42; ++i) {
    for (int k = 0; k < 2; ++k) {
      int n = 100 + 2 * i + k;
      std::string line = "Entry " + std::to_string(n) + " paid in full for catering order " + std::to_string(4000 + n) +
                         " sent on Friday " + std::to_string(i + 1) + " March";
      argv.insert(argv.end(), {"-annotate", "+" + std::to_string(40 + 1180 * k) + "+" + std::to_string(40 + 41 * i), line});
    }
  }
  auto large = convert_png(dir, argv, "large.png");
  ASSERT_FALSE(large.empty());
  auto small = render(dir, {"Invoice 2024 paid"});
  auto alone = pp_ocr_boxes(small);
  ASSERT_TRUE(alone) << app_error_text(alone.error());
  ASSERT_FALSE(alone->empty());
  auto large_alone = pp_ocr_recognize(large);
  ASSERT_TRUE(large_alone) << app_error_text(large_alone.error());
  ASSERT_GE(large_alone->region_count, 80u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<char> turns;  // 'L' a step of the large reading, 'S' of the small one
  bool small_queued = false;
  std::thread small_thread;
  Result<std::vector<OcrBox>> small_read = fail(AppError::of(ErrorKind::Ocr, "not read"));
  paddle_ocr_set_turn_hooks_for_tests({
      .queued =
          [&] {
            if (!small_reader) return;
            std::lock_guard lk(mu);
            small_queued = true;
            cv.notify_all();
          },
      .taken =
          [&] {
            std::unique_lock lk(mu);
            turns.push_back(small_reader ? 'S' : 'L');
            if (small_reader || small_thread.joinable()) return;
            // The large reading's first step: the small one asks now and waits its turn.
            small_thread = std::thread([&] {
              small_reader = true;
              small_read = pp_ocr_boxes(small);
            });
            cv.wait(lk, [&] { return small_queued; });
          },
  });
  auto large_read = pp_ocr_recognize(large);
  small_thread.join();
  paddle_ocr_set_turn_hooks_for_tests({});

  ASSERT_TRUE(large_read) << app_error_text(large_read.error());
  EXPECT_EQ(large_read->text, large_alone->text);
  EXPECT_EQ(large_read->avg_confidence, large_alone->avg_confidence);
  ASSERT_TRUE(small_read) << app_error_text(small_read.error());
  ASSERT_EQ(small_read->size(), alone->size());
  for (size_t i = 0; i < alone->size(); ++i) {
    EXPECT_EQ((*small_read)[i].text, (*alone)[i].text);
    EXPECT_EQ((*small_read)[i].conf, (*alone)[i].conf);
    EXPECT_EQ((*small_read)[i].x, (*alone)[i].x);
    EXPECT_EQ((*small_read)[i].y, (*alone)[i].y);
  }
  // Every step of the small reading lies between steps of the large one, and
  // the large one still had steps to go when the small one was done.
  std::string order(turns.begin(), turns.end());
  std::cout << "turns: " << order << "\n";
  ASSERT_NE(order.find('S'), std::string::npos) << order;
  EXPECT_EQ(order.front(), 'L') << order;
  EXPECT_LT(order.rfind('S'), order.rfind('L')) << order;
  EXPECT_EQ(order.find("SS"), std::string::npos) << order;
}

// Set-up rewrites the published models (folding their scalar steps) before
// the build copies them beside the program; the rewrite must not change a
// single reading. The published files stay in "upstream" beside the rewritten.
TEST(OcrModels, TheRewrittenModelsReadAsThePublishedOnes) {
  fs::path upstream = fs::path(KORVANE_OCR_MODELS_DIR) / "upstream";
  ASSERT_TRUE(fs::is_directory(upstream)) << upstream << " is missing: run scripts/setup";
  auto engine_in = [](const fs::path& folder) {
    return build_ocr_engine((folder / "ch_PP-OCRv4_det_infer.onnx").string(), (folder / "ch_PP-OCRv4_rec_infer.onnx").string(),
                            (folder / "ppocr_keys_v1.txt").string());
  };
  auto published = engine_in(upstream);
  auto rewritten = engine_in(built_models());
  ASSERT_TRUE(published) << published.error();
  ASSERT_TRUE(rewritten) << rewritten.error();

  TempDir dir;
  std::vector<std::pair<const char*, std::vector<uint8_t>>> pictures = {
      {"page", render(dir, {"Invoice 2024 paid", "Hello Korvane", "Total: 1,234.50 EUR (due 31.12.)"})},
      {"label", label(dir, kFont, 28, "Invoice 2026-118 total 1,234.50 EUR")},
      {"dark", framed(dir, kNoto, 15, "Ping me when the order ships", "#e8e8e8", "#1e1f22")},
      {"small serif", framed(dir, kSerif, 11, "Kind regards, Marta Kowalski")},
  };
  for (const auto& [name, png] : pictures) {
    auto img = ocr_decode_image(png);
    ASSERT_TRUE(img) << name;
    auto a = (*published)->predict({*img});
    auto b = (*rewritten)->predict({*img});
    ASSERT_TRUE(a && b) << name;
    ASSERT_EQ(a->at(0).size(), b->at(0).size()) << name;
    ASSERT_FALSE(a->at(0).empty()) << name;
    for (size_t i = 0; i < a->at(0).size(); ++i) {
      const OcrRegion &x = a->at(0)[i], &y = b->at(0)[i];
      EXPECT_EQ(x.text, y.text) << name << " region " << i;
      EXPECT_NEAR(x.score.value_or(-1), y.score.value_or(-1), 1e-4) << name << " region " << i;
      ASSERT_EQ(x.outline.size(), y.outline.size()) << name;
      for (size_t k = 0; k < x.outline.size(); ++k) {
        EXPECT_NEAR(x.outline[k].x, y.outline[k].x, 1.0) << name << " region " << i;
        EXPECT_NEAR(x.outline[k].y, y.outline[k].y, 1.0) << name << " region " << i;
      }
    }
  }
}

TEST(OcrRead, BlankImageHasNoRegions) {
  TempDir dir;
  auto png = render(dir, {});
  auto boxes = pp_ocr_boxes(png);
  ASSERT_TRUE(boxes) << app_error_text(boxes.error());
  EXPECT_TRUE(boxes->empty());
  auto rec = pp_ocr_recognize(png);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->text, "");
  EXPECT_EQ(rec->region_count, 0u);
  EXPECT_EQ(rec->avg_confidence, 0.0f);
}

// A PNG header that claims a size; decoders read the size before any pixel.
std::vector<uint8_t> png_claiming(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  b.insert(b.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// The header chunk closed by its checksum: a 37-byte file that is a PNG
// up to where its pixels should begin.
std::vector<uint8_t> with_crc(std::vector<uint8_t> b) {
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

TEST(OcrRead, BadInputFailsBeforeTheEngine) {
  // No folder at all: reaching the engine would fail differently.
  paddle_ocr_set_folders_for_tests({});
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"empty", {}, "ocr: empty image bytes"},
      {"no image", {'h', 'e', 'l', 'l', 'o'}, "ocr: png decode failed: "},
      {"too many pixels", png_claiming(10000, 10000),
       "ocr: image too large: it is 10000 by 10000 pixels; screen reading takes at most 33177600 pixels, the size of "
       "the largest window capture"},
      {"a pixel wider than the largest capture", png_claiming(7681, 4320), "ocr: image too large: it is 7681 by 4320"},
      {"a long strip", png_claiming(4000000, 9), "ocr: image too large: it is 4000000 by 9"},
      // The size is accepted; only then does the header alone fail to decode.
      {"the largest capture", png_claiming(7680, 4320),
       "ocr: png decode failed: the image data ends before its pixels (the file is cut short or damaged)"},
      {"a header and nothing after it", with_crc(png_claiming(40, 30)),
       "ocr: png decode failed: the image data ends before its pixels (the file is cut short or damaged)"},
  };
  for (const auto& c : cases) {
    for (bool boxes : {true, false}) {
      std::string got = boxes ? app_error_text(pp_ocr_boxes(c.bytes).error())
                              : app_error_text(pp_ocr_recognize(c.bytes).error());
      EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.label << ": " << got;
    }
  }
  TempDir dir;
  auto r = pp_ocr_boxes(render(dir, {"x"}));
  EXPECT_EQ(app_error_text(r.error()), "ocr: no directory to look for the screen reading files in");
}

void place(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(folder);
  for (const auto& [from, to] : files) fs::copy_file(built_models() / from, folder / to);
}
const std::pair<std::string, std::string> kDet{"ch_PP-OCRv4_det_infer.onnx", "pp-ocrv5_mobile_det.onnx"};
const std::pair<std::string, std::string> kRec{"ch_PP-OCRv4_rec_infer.onnx", "pp-ocrv5_mobile_rec.onnx"};
const std::pair<std::string, std::string> kDict{"ppocr_keys_v1.txt", "ppocrv5_dict.txt"};

TEST(OcrFolders, NoFilesAnywhereNamesDetInTheFirstFolder) {
  TempDir dir;
  paddle_ocr_set_folders_for_tests({dir.path / "a", dir.path / "b"});
  auto r = ocr_engine();
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "ocr: screen reading det file missing at " + (dir.path / "a/pp-ocrv5_mobile_det.onnx").string() +
                                           ". Reinstall Korvane to put it back in " + (dir.path / "a").string());
}

TEST(OcrFolders, FilesAreNeverCombinedAndLateFilesAreFound) {
  TempDir dir;
  place(dir.path / "a", {kDet, kRec});
  place(dir.path / "b", {kDict});
  paddle_ocr_set_folders_for_tests({dir.path / "a", dir.path / "b"});
  auto r = ocr_engine();
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "ocr: screen reading dict file missing at " + (dir.path / "a/ppocrv5_dict.txt").string() +
                                           ". Reinstall Korvane to put it back in " + (dir.path / "a").string());
  place(dir.path / "a", {kDict});
  auto again = ocr_engine();
  ASSERT_TRUE(again) << app_error_text(again.error());
  // Built once: a later call answers the same engine even when the files are gone.
  fs::remove_all(dir.path / "a");
  auto third = ocr_engine();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *again);
}

TEST(OcrFolders, EarlierGenerationNamesAreFoundInALaterFolder) {
  TempDir dir;
  fs::create_directories(dir.path / "empty");
  paddle_ocr_set_folders_for_tests({dir.path / "empty", built_models()});
  EXPECT_TRUE(ocr_engine());
}

TEST(OcrFolders, DictionaryThatDoesNotFitTheModelFailsTheBuild) {
  TempDir dir;
  place(dir.path / "a", {kDet, kRec});
  std::ofstream(dir.path / "a/ppocrv5_dict.txt") << "a\nb\nc\n";
  paddle_ocr_set_folders_for_tests({dir.path / "a"});
  auto r = ocr_engine();
  ASSERT_FALSE(r);
  EXPECT_TRUE(app_error_text(r.error()).starts_with("ocr: building the screen reading engine failed: ")) << app_error_text(r.error());
}

TEST(OcrShapes, RegionsBecomeBoxesAndOneText) {
  const float nan = std::nanf("");
  std::vector<OcrRegion> regions = {
      {{{10, 20}, {50, 20}, {50, 40}, {10, 40}}, "  Total: 42 ", 0.9f},
      {{{0, 0}, {5, 0}}, " \t ", 0.8f},                         // blank text: in neither
      {{}, "no outline", 0.7f},                                  // counts only in the text
      {{{1, 1}, {2, 2}}, std::nullopt, 0.9f},                    // no text: in neither
      {{{1, 1}, {2, 2}}, "no score", std::nullopt},              // no score: in neither
      {{{nan, 5}, {30, nan}, {60, 15}}, "Paid", 0.5f},            // not-a-number coordinates passed over
  };
  auto boxes = ocr_boxes_of(regions);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Total: 42");
  EXPECT_EQ(boxes[0].x, 10);
  EXPECT_EQ(boxes[0].y, 20);
  EXPECT_EQ(boxes[0].w, 40);
  EXPECT_EQ(boxes[0].h, 20);
  EXPECT_EQ(boxes[1].text, "Paid");
  EXPECT_EQ(boxes[1].x, 30);
  EXPECT_EQ(boxes[1].w, 30);
  EXPECT_EQ(boxes[1].y, 5);
  EXPECT_EQ(boxes[1].h, 10);
  auto rec = ocr_recognition_of(regions);
  EXPECT_EQ(rec.text, "Total: 42\nno outline\nPaid");
  EXPECT_EQ(rec.region_count, 3u);
  EXPECT_FLOAT_EQ(rec.avg_confidence, (0.9f + 0.7f + 0.5f) / 3);
}

TEST(OcrCommand, ThroughTheRouter) {
  TempDir dir;
  // A window-sized picture: its bytes make a long command line for the tool.
  auto png = render(dir, {"Korvane", "Invoice 2024 paid", "Total 135.00", "Hello Korvane"}, 1600);
  ASSERT_GT(png.size(), 9000u);
  test::TempDataHome home;
  auto r = test::invoke(home.path(), "pp_ocr_recognize", json_dump(Json{{"png", png}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = json_parse(test::lines_of(r.out).back());
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["text"], "Korvane\nInvoice 2024 paid\nTotal 135.00\nHello Korvane");
  EXPECT_EQ((*j)["region_count"], 4);
  auto bad = test::invoke(home.path(), "pp_ocr_boxes", R"({"png":"not bytes"})");
  EXPECT_NE(bad.out.find("invalid args `png` for command `pp_ocr_boxes`"), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace korvane
