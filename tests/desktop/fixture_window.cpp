// A plain X11 window for the desktop tests: a chosen title, class and size,
// filled with a grid of grey cells, that says its window id on standard
// output once it is shown and drawn.
//   korvane-fixture-window TITLE CLASS WIDTH HEIGHT [COLS ROWS GREY,GREY,...] [--no-pid] [--pid N] [--utility]
// --pid N names another process as the window's owner; --unmanaged keeps the
// window manager away (its size is then exactly as asked).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The loop also handles the closing null, so the last number is stored without needing a comma
// after it. Empty pieces are dropped: "10,,30" gives {10, 30}.
std::vector<int> parse_greys(const char* s) {
  std::vector<int> out;
  std::string cur;
  for (const char* p = s;; ++p) {
    if (*p == ',' || *p == 0) {
      if (!cur.empty()) out.push_back(std::atoi(cur.c_str()));
      cur.clear();
      if (*p == 0) break;
    } else {
      cur.push_back(*p);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s TITLE CLASS WIDTH HEIGHT [COLS ROWS GREYS] [--no-pid] [--utility]\n", argv[0]);
    return 2;
  }
  std::string title = argv[1], cls = argv[2];
  int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  int cols = 1, rows = 1;
  std::vector<int> greys = {200};
  bool set_pid = true, utility = false, unmanaged = false;
  long owner = getpid();
  int i = 5;
  // A grid needs all three arguments, and the first must not look like an option. With "T C 300
  // 200 --pid 42 --utility" argc is 8 too, but the leading dash keeps the default single cell of
  // grey 200.
  if (argc >= 8 && argv[5][0] != '-') {
    cols = std::atoi(argv[5]);
    rows = std::atoi(argv[6]);
    greys = parse_greys(argv[7]);
    i = 8;
  }
  // --pid takes the next argument by moving i on. As the last argument it has no number to take,
  // so the owner stays this process.
  for (; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-pid")) set_pid = false;
    if (!std::strcmp(argv[i], "--utility")) utility = true;
    if (!std::strcmp(argv[i], "--unmanaged")) unmanaged = true;
    if (!std::strcmp(argv[i], "--pid") && i + 1 < argc) owner = std::atol(argv[++i]);
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int screen = DefaultScreen(d);
  Window win = XCreateSimpleWindow(d, RootWindow(d, screen), 10, 10, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, 0, 0);
  // This has to be set before the window is mapped, because the window manager steps in at the map
  // request.
  if (unmanaged) {
    XSetWindowAttributes swa{};
    swa.override_redirect = True;
    XChangeWindowAttributes(d, win, CWOverrideRedirect, &swa);
  }
  // Equal minimum and maximum ask the window manager to keep the size. The drawing below relies on
  // w and h and does not follow a resize.
  XSizeHints hints{};
  hints.flags = PPosition | PSize | PMinSize | PMaxSize;
  hints.min_width = hints.max_width = w;
  hints.min_height = hints.max_height = h;
  XSetWMNormalHints(d, win, &hints);
  std::string name = cls;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The hint holds pointers into name and cls, so both strings must outlive the call below.
  // "Picker" gives the instance name "picker" and the class "Picker".
  XClassHint ch{name.data(), cls.data()};
  XSetClassHint(d, win, &ch);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XStoreName(d, win, title.c_str());
  if (set_pid) {
    // Xlib reads format 32 data as an array of long, even where long has 64 bits, so the value
    // must sit in a long. The atom below follows the same rule.
    long pid = owner;
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  if (utility) {
    long t = static_cast<long>(XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False));
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&t), 1);
  }
  // Events are selected before mapping so that the first Expose is not missed.
  XSelectInput(d, win, ExposureMask | StructureNotifyMask);
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  bool announced = false;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != Expose) continue;
    int cw = w / cols, rh = h / rows;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        // Greys run row by row and start over when used up: with 3 columns and greys 10,200, the
        // first cell of the second row has index 3 and gets 200.
        int g = greys[static_cast<size_t>(r * cols + c) % greys.size()];
        XSetForeground(d, gc, static_cast<unsigned long>((g << 16) | (g << 8) | g));
        int x0 = c * cw, y0 = r * rh;
        // The last column and row take what the division left over: 100 pixels in 3 columns gives
        // 33, 33 and 34.
        int x1 = c == cols - 1 ? w : x0 + cw, y1 = r == rows - 1 ? h : y0 + rh;
        XFillRectangle(d, win, gc, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
      }
    }
    // The server has carried out the drawing before the id is printed, so a test that has read the
    // id can capture the cells. Later exposures redraw without printing again.
    XSync(d, False);
    if (!announced) {
      std::printf("%lu\n", static_cast<unsigned long>(win));
      std::fflush(stdout);
      announced = true;
    }
  }
}
