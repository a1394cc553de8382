// Top-level windows: the title normaliser, finding a window again, the image
// pipeline, and listing, capturing and thumbnailing real windows of our own
// under a real window manager.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <openssl/evp.h>

#include "desktop/window_image.h"
#include "desktop/windows.h"
#include "desktop_session.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// A bracketed group goes when it holds a digit and no letter; signs, commas and points in it do
// not save it. Digits outside such groups are then removed one by one, and runs of white space,
// the no-break space included, shrink to one space with the ends trimmed. So "Release 2.0 (beta
// 1)" keeps its group for the letters but loses 2, 0 and 1.
TEST(TitleNormalize, Table) {
  struct Case {
    const char* title;
    const char* normalised;
  } cases[] = {
      {"Inbox (12) - Mail", "Inbox - Mail"},
      {"Chat [3] Team 7", "Chat Team"},
      {"Total (1,250.00)", "Total"},
      {"Report (final)", "Report (final)"},
      {"Release 2.0 (beta 1)", "Release . (beta )"},
      {"Inbox (3)", "Inbox"},
      {"( )", "( )"},                  // no digit inside: kept
      {"()", "()"},                    // empty group: kept
      {"Tab (", "Tab ("},              // bracket at the end
      {"a (1 [2] b)", "a ( b)"},       // inner group dropped, outer kept
      {"x (+1)", "x"},
      {"(12)(3)", ""},
      {"  lots \t of\u00a0space ", "lots of space"},
      {"Notes [v2]", "Notes [v]"},     // a letter in the group keeps it
  };
  for (const auto& c : cases) EXPECT_EQ(window_title_normalize(c.title), c.normalised) << c.title;
}

// Sets just the fields that the search cases depend on; the others keep the defaults of
// TopLevelWindow.
TopLevelWindow win(uint32_t id, const char* app, const char* title, bool minimized = false) {
  TopLevelWindow w;
  w.id = id;
  w.app_name = app;
  w.title = title;
  w.is_minimized = minimized;
  return w;
}

// The app name must match exactly in both passes. An exact title is tried first, then the
// normalised one, and a shown window beats a minimized one within a pass but not across passes. A
// title that is blank, or becomes so when normalised, must find nothing, or "(3)" would match
// "(12)".
TEST(WindowFind, PassesAndTieBreaks) {
  struct Case {
    const char* name;
    std::vector<TopLevelWindow> wins;
    const char* app;
    const char* title;
    uint32_t want;  // 0: nothing
    bool want_minimized;
  } cases[] = {
      {"exact match", {win(1, "Mail", "Inbox (3)")}, "Mail", "Inbox (3)", 1, false},
      {"normalised match finds the new counter", {win(1, "Mail", "Inbox (12)")}, "Mail", "Inbox (3)", 1, false},
      {"other app with the same title is never found", {win(1, "Other", "Inbox (3)")}, "Mail", "Inbox (3)", 0, false},
      {"app names compared exactly", {win(1, "Notepad.exe", "a")}, "notepad.exe", "a", 0, false},
      {"blank title finds nothing", {win(1, "Mail", "  ")}, "Mail", "  ", 0, false},
      {"first minimized, second found", {win(1, "Mail", "T", true), win(2, "Mail", "T")}, "Mail", "T", 2, false},
      {"both minimized: the first", {win(1, "Mail", "T", true), win(2, "Mail", "T", true)}, "Mail", "T", 1, true},
      {"exact minimized beats normalised shown",
       {win(1, "Mail", "Inbox (4)"), win(2, "Mail", "Inbox (3)", true)},
       "Mail",
       "Inbox (3)",
       2,
       true},
      {"title that normalises to nothing", {win(1, "Mail", "(12)")}, "Mail", "(3)", 0, false},
      {"enumeration order breaks ties", {win(5, "Mail", "Inbox (1)"), win(6, "Mail", "Inbox (2)")}, "Mail",
       "Inbox (9)", 5, false},
  };
  for (const auto& c : cases) {
    auto m = window_find_in(c.wins, c.app, c.title);
    // No window has id 0 in the table, so 0 can stand for an empty result; the other rows must
    // have a value before it is dereferenced.
    if (c.want == 0) {
      EXPECT_FALSE(m.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->id, c.want) << c.name;
    EXPECT_EQ(m->is_minimized, c.want_minimized) << c.name;
  }
}

GreyImage grey(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& f) {
  GreyImage g;
  g.width = w;
  g.height = h;
  // Filled row by row, so pixel (x, y) lies at index y * w + x, the order the hash and tile tests
  // count on.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) g.pixels.push_back(f(x, y));
  return g;
}

// Nine columns give eight neighbour pairs a row, and eight rows make 64 bits. A bit is 1 when the
// left pixel is brighter than the right one, and the pair starting at column x of row y is bit 63
// - (8 * y + x). The pictures are already 9 by 8, so a changed pixel can be traced to its bit.
TEST(ImagePipeline, DhashBitOrder) {
  // Row 0 falls from left to right, every other row is flat: only the top
  // eight bits are set.
  EXPECT_EQ(hex16(image_dhash(grey(9, 8, [](uint32_t x, uint32_t y) { return y == 0 ? 200 - x * 10 : 50; }))),
            "ff00000000000000");
  // Only the two rightmost pixels of the last row: bit 0.
  EXPECT_EQ(hex16(image_dhash(grey(9, 8, [](uint32_t x, uint32_t y) { return y == 7 && x == 8 ? 10 : 50; }))),
            "0000000000000001");
  // The two leftmost pixels of row 0: bit 63; equal values give 0.
  EXPECT_EQ(hex16(image_dhash(grey(9, 8, [](uint32_t x, uint32_t y) { return x == 0 && y == 0 ? 90 : 50; }))),
            "8000000000000000");
  // Brighter to the right is never a 1.
  EXPECT_EQ(hex16(image_dhash(grey(9, 8, [](uint32_t x, uint32_t) { return x * 20; }))), "0000000000000000");
}

// The weights add up to 5000 and the division truncates: 255 * 1063 / 5000 is 54.2, stored as 54,
// and the third pixel gives 92980 / 5000 = 18. Alpha has no part in it, as the first two pixels
// have alpha 0 and 9 and still get their full grey.
TEST(ImagePipeline, GreyFormula) {
  RgbaImage img{3, 1, {255, 0, 0, 0, 0, 255, 0, 9, 10, 20, 30, 255}};
  GreyImage g = grey_of(img);
  EXPECT_EQ(g.pixels, (std::vector<uint8_t>{54, 182, (1063 * 10 + 3576 * 20 + 361 * 30) / 5000}));
}

// A signature is the four characters "8x6:" and then 48 tiles of 18 hex digits, 16 for the hash
// and 2 for the mean grey: 4 + 48 * 18 = 868. A picture under 16 pixels wide or 12 high gives an
// empty string. Sizes need not be multiples of the grid, as 17 by 13 shows.
TEST(ImagePipeline, TileSignatureSizes) {
  struct Case {
    uint32_t w, h;
    size_t len;
  } cases[] = {{15, 500, 0}, {16, 12, 868}, {1000, 10, 0}, {640, 480, 868}, {17, 13, 868}};
  for (const auto& c : cases) {
    std::string t = tile_signature(grey(c.w, c.h, [](uint32_t x, uint32_t y) { return (x * 7 + y * 3) % 256; }));
    EXPECT_EQ(t.size(), c.len) << c.w << "x" << c.h;
    if (c.len) {
      EXPECT_EQ(t.substr(0, 4), "8x6:");
    }
  }
  // 16 by 12: tiles of 2 by 2 pixels; a flat tile has hash 0 and its grey as mean.
  std::string flat = tile_signature(grey(16, 12, [](uint32_t, uint32_t) { return 0x7b; }));
  EXPECT_EQ(flat.substr(4, 18), "00000000000000007b");
  // The last tile (row 5, column 7) sees the bottom-right corner only.
  std::string corner = tile_signature(grey(16, 12, [](uint32_t x, uint32_t y) { return x >= 14 && y >= 10 ? 0xff : 0; }));
  // Tiles run row by row, so row 5, column 7 is number 5 * 8 + 7 = 47. It starts at 4 + 47 * 18 =
  // 850, and its mean follows the 16 hash digits at 866.
  EXPECT_EQ(corner.substr(4 + 47 * 18 + 16, 2), "ff");
  // The left neighbour, tile 46, must stay black, which shows that the bright corner did not spill
  // over.
  EXPECT_EQ(corner.substr(4 + 46 * 18 + 16, 2), "00");
}

// The width becomes 96, also for pictures that are narrower, and the height follows in proportion:
// 1080 * 96 / 1920 = 54. The height is held at 1 or more, since 5000 by 1 would otherwise round
// down to a picture with no rows.
TEST(ImagePipeline, ThumbnailSizes) {
  struct Case {
    uint32_t w, h, tw, th;
  } cases[] = {{1000, 10, 96, 1}, {48, 100, 96, 200}, {96, 96, 96, 96}, {1920, 1080, 96, 54}, {5000, 1, 96, 1}};
  for (const auto& c : cases) {
    uint32_t tw = 0, th = 0;
    thumbnail_size(c.w, c.h, tw, th);
    EXPECT_EQ(tw, c.tw);
    EXPECT_EQ(th, c.th) << c.w << "x" << c.h;
  }
}

// The size of the PNG inside a data URL.
std::pair<int, int> png_size(const std::string& url) {
  const std::string head = "data:image/png;base64,";
  // A wrong prefix, bad base64 and an unreadable PNG all return -1 by -1, which no expected size
  // equals, so the caller's comparison fails.
  if (url.rfind(head, 0) != 0) return {-1, -1};
  std::string b64 = url.substr(head.size());
  // Base64 decodes to three bytes for every four characters, so a buffer of the encoded length is
  // large enough.
  std::vector<unsigned char> bytes(b64.size());
  // EVP_DecodeBlock counts the padding as data, so n can be up to two bytes too long. That does no
  // harm here, as the size is read from the header at the front.
  int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {-1, -1};
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), n, &w, &h, &comp)) return {-1, -1};
  return {w, h};
}

TEST(ImagePipeline, PngDataUrlRoundTrip) {
  RgbaImage img{5, 3, std::vector<uint8_t>(5 * 3 * 4, 128)};
  auto url = png_data_url(img);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(png_size(*url), std::make_pair(5, 3));
  // An image without pixels must give no URL at all, not the URL of an empty picture.
  EXPECT_FALSE(png_data_url(RgbaImage{}).has_value());
}

// ---- live windows

class LiveWindows : public ::testing::Test {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can rely on
  // a display and a ready session.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under scripts/test-env.sh";
    ASSERT_TRUE(DesktopSession::get().ready()) << "no window manager could be started";
  }
  // For commands that should succeed. A function that returns a value cannot use the ASSERT
  // macros, so a failure is recorded and a null Json comes back; callers check the type before
  // they read fields.
  Json invoke_json(const std::string& name, const std::string& args) {
    auto r = invoke(home_.path(), name, args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string err;
    auto j = json_parse(r.out, &err);
    EXPECT_TRUE(j.has_value()) << r.out;
    return j ? *j : Json();
  }
  // For commands that should fail: the exit code must not be 0, and the first line of standard
  // output is the error text to compare.
  std::string invoke_text(const std::string& name, const std::string& args) {
    auto r = invoke(home_.path(), name, args);
    EXPECT_NE(r.exit_code, 0) << r.out;
    return lines_of(r.out).empty() ? "" : lines_of(r.out)[0];
  }
  // GoogleTest builds a new fixture object for each test, so tests do not share a data directory.
  TempDataHome home_;
};

// The result points into the list, so the list must outlive it; do not pass a temporary.
const Json* listed(const Json& list, unsigned long id) {
  for (const auto& w : list)
    if (w["id"].get<uint64_t>() == id) return &w;
  return nullptr;
}

TEST_F(LiveWindows, ListsOurWindowsWithIdsTitlesAndAppNames) {
  FixtureWindow a("Ledger - Invoice 12", "Ledger", 320, 200);
  FixtureWindow b("Inbox (12)", "Mailer", 300, 180);
  FixtureWindow untitled_tool("", "Helper", 100, 100, "", {"--utility"});
  FixtureWindow blank("   ", "Blank", 100, 100);
  FixtureWindow hidden("Hidden one", "Ledger", 200, 100);
  // Waits for the minimizing to finish, or the listing below could still see the window as shown.
  xdotool_out({"windowminimize", "--sync", std::to_string(hidden.id())});
  Json list = invoke_json("list_os_windows", "{}");
  ASSERT_TRUE(list.is_array());
  const Json* wa = listed(list, a.id());
  ASSERT_NE(wa, nullptr) << list.dump();
  EXPECT_EQ((*wa)["title"], "Ledger - Invoice 12");
  EXPECT_EQ((*wa)["app_name"], "Ledger");
  EXPECT_EQ((*wa)["width"], 320);
  EXPECT_EQ((*wa)["height"], 200);
  EXPECT_EQ((*wa)["is_minimized"], false);
  std::vector<std::string> keys;
  for (auto it = wa->begin(); it != wa->end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names, so reordering the
  // fields of the output breaks this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "app_name", "x", "y", "width", "height", "is_minimized",
                                            "is_maximized"}));
  ASSERT_NE(listed(list, b.id()), nullptr);
  EXPECT_EQ((*listed(list, b.id()))["app_name"], "Mailer");
  // The utility window, the blank title and the minimized window are all left out of the list.
  EXPECT_EQ(listed(list, untitled_tool.id()), nullptr);
  EXPECT_EQ(listed(list, blank.id()), nullptr);
  EXPECT_EQ(listed(list, hidden.id()), nullptr);
  for (const auto& w : list) EXPECT_EQ(w["is_minimized"], false);
  // Stacking order, topmost first: b was shown after a.
  size_t ia = 0, ib = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]["id"].get<uint64_t>() == a.id()) ia = i;
    if (list[i]["id"].get<uint64_t>() == b.id()) ib = i;
  }
  EXPECT_LT(ib, ia);

  // Finding a window again by its identity.
  Json found = invoke_json("find_window", R"j({"appName":"Mailer","title":"Inbox (3)"})j");
  ASSERT_TRUE(found.is_object()) << found.dump();
  EXPECT_EQ(found["id"].get<uint64_t>(), b.id());
  EXPECT_EQ(found["title"], "Inbox (12)");
  // Finding nothing is a success with a JSON null, not an error: invoke_json also checks for exit
  // code 0.
  EXPECT_TRUE(invoke_json("find_window", R"j({"appName":"Ledger","title":"Inbox (3)"})j").is_null());
  // A minimized window is missing from the list but can still be found by its identity.
  Json min = invoke_json("find_window", R"({"appName":"Ledger","title":"Hidden one"})");
  ASSERT_TRUE(min.is_object());
  EXPECT_EQ(min["is_minimized"], true);
}

// The nine bands are 100 pixels wide in a 900 pixel window, one for each column that the hash
// compares. Falling greys set every bit; alternating ones give the pairs 240 > 20 and 20 < 240 in
// turn, so a row is 10101010, or aa. The bands run the full height, so all eight rows repeat the
// same byte.
TEST_F(LiveWindows, CaptureHashesMatchThePicture) {
  struct Case {
    const char* name;
    const char* grid;  // "COLS ROWS GREYS"
    const char* dhash;
  } cases[] = {
      {"solid colour", "1 1 128", "0000000000000000"},
      {"bands darker to the right", "9 1 250,220,190,160,130,100,70,40,10", "ffffffffffffffff"},
      {"alternating bands", "9 1 240,20,240,20,240,20,240,20,240", "aaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    FixtureWindow w(std::string("Capture ") + c.name, "Painter", 900, 800, c.grid);
    // With a null title there is nothing to fall back on, so the id alone must lead to the window.
    Json cap = invoke_json("capture_window", R"({"id":)" + std::to_string(w.id()) + R"(,"title":null})");
    ASSERT_TRUE(cap.is_object()) << c.name;
    EXPECT_EQ(cap["dhash"], c.dhash) << c.name;
    EXPECT_EQ(cap["width"], 900);
    EXPECT_EQ(cap["height"], 800);
    EXPECT_EQ(cap["tiles"].get<std::string>().size(), 868u);
    EXPECT_EQ(png_size(cap["png"]), std::make_pair(900, 800));
    EXPECT_GT(cap["captured_at_ms"].get<uint64_t>(), 0u);
  }
}

TEST_F(LiveWindows, CaptureByTitleNotFoundAndThumbnails) {
  FixtureWindow wide("Wide strip", "Painter", 1000, 10);
  FixtureWindow tall("Tall strip", "Painter", 48, 100);
  // An id that no window has: the title decides; without one, not found.
  Json by_title = invoke_json("capture_window", R"({"id":1,"title":"Tall strip"})");
  EXPECT_EQ(by_title["id"].get<uint64_t>(), tall.id());
  EXPECT_EQ(invoke_text("capture_window", R"({"id":1,"title":null})"), "window-not-found: id=1");
  // An empty title counts as no title, so the error is the same as for null.
  EXPECT_EQ(invoke_text("capture_window", R"({"id":1,"title":""})"), "window-not-found: id=1");
  EXPECT_EQ(invoke_text("window_thumbnail", R"({"id":1})"), "window-not-found: id=1");
  // Wide: a hash, no tiles, a thumbnail one pixel high.
  Json cap = invoke_json("capture_window", R"({"id":)" + std::to_string(wide.id()) + "}");
  EXPECT_EQ(cap["tiles"], "");
  EXPECT_EQ(cap["dhash"].get<std::string>().size(), 16u);
  Json tw = invoke_json("window_thumbnail", R"({"id":)" + std::to_string(wide.id()) + "}");
  EXPECT_EQ(png_size(tw["thumbnail"]), std::make_pair(96, 1));
  Json tt = invoke_json("window_thumbnail", R"({"id":)" + std::to_string(tall.id()) + "}");
  EXPECT_EQ(png_size(tt["thumbnail"]), std::make_pair(96, 200));
  // Minimized: no picture to take on this desktop.
  xdotool_out({"windowminimize", "--sync", std::to_string(tall.id())});
  std::string id = std::to_string(tall.id());
  // The window is still found by its id, so the answer is a failed capture that names the reason
  // and not window-not-found. Both commands give the same text.
  EXPECT_EQ(invoke_text("window_thumbnail", R"({"id":)" + id + "}"),
            "window: capture failed: window " + id + " is minimized. A thumbnail capture would be blank");
  EXPECT_EQ(invoke_text("capture_window", R"({"id":)" + id + "}"),
            "window: capture failed: window " + id + " is minimized. A thumbnail capture would be blank");
}

TEST_F(LiveWindows, HugeWindowIsRefusedNotAllocated) {
  // 8000 by 4400 pixels is more than an 8K screen holds.
  FixtureWindow huge("Huge", "Painter", 8000, 4400, "", {"--unmanaged"});
  ASSERT_NE(huge.id(), 0u);
  // The product counts, not either side: 8000 * 4400 = 35200000 is over the limit of 33177600,
  // which is 7680 * 4320.
  auto cap = x11_capture_window(static_cast<uint32_t>(huge.id()));
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().text, "window " + std::to_string(huge.id()) +
                                  " is 8000x4400 pixels, more than the capture limit of 33177600 pixels");
}

TEST_F(LiveWindows, CoveredWindowIsCapturedWhole) {
  // Two windows at the same place, the later one on top: captures of the one
  // below come to show its own grey (without a compositor its covered pixels
  // would stay black, or be the other window's, however often it is taken).
  FixtureWindow below("Below", "Painter", 200, 120, "1 1 60", {"--unmanaged"});
  FixtureWindow above("Above", "Painter", 200, 120, "1 1 220", {"--unmanaged"});
  ASSERT_NE(below.id(), 0u);
  ASSERT_NE(above.id(), 0u);
  std::string last;
  // The right picture may take a few tries to appear, so a failed capture or one of another size
  // means try again, not a failed test.
  bool whole = wait_until([&] {
    auto cap = x11_capture_window(static_cast<uint32_t>(below.id()));
    if (!cap || cap->width != 200u || cap->height != 120u) return false;
    // Row 60, column 100 of a picture 200 pixels wide with four bytes a pixel: the byte offset is
    // (60 * 200 + 100) * 4 = 48400.
    const uint8_t* mid = cap->pixels.data() + (60 * 200 + 100) * 4;
    last = std::to_string(mid[0]) + "," + std::to_string(mid[1]) + "," + std::to_string(mid[2]);
    return last == "60,60,60";
  });
  EXPECT_TRUE(whole) << "the middle pixel stayed " << last;
}

TEST_F(LiveWindows, WindowGoneBeforeCapture) {
  // A window that closes between listing and capture is simply not found.
  unsigned long id = 0;
  {
    // The inner scope destroys the fixture, which closes the window, while its id lives on
    // outside.
    FixtureWindow w("Short lived", "Painter", 100, 100);
    id = w.id();
  }
  // The window must have left the window manager first, or the capture below could still find it.
  wait_until([&] { return !DesktopSession::get().managed(id); });
  EXPECT_EQ(invoke_text("capture_window", R"({"id":)" + std::to_string(id) + "}"),
            "window-not-found: id=" + std::to_string(id));
  // Calling the capture directly skips the lookup that answered above, so the capture code itself
  // meets the dead id. Its error must not carry the unmapped flag, as the window is gone and not
  // just hidden.
  auto direct = x11_capture_window(static_cast<uint32_t>(id));
  ASSERT_FALSE(direct.has_value());
  EXPECT_FALSE(direct.error().unmapped);
}

}  // namespace
