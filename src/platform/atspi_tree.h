// Reading and writing other programs' controls through the AT-SPI 2
// accessibility tree: one window's subtree in walk order, and setting and
// reading back the text of an editable element. Nothing here moves the focus
// or types.
//
// The calls go to a helper process (korvane-a11y, beside the program): in a
// process that shows GTK windows, the toolkit's own accessibility bridge
// shares the library's one bus connection and takes the answers meant for a
// worker thread, so calls from outside the main loop stall.
#pragma once
#include <cstdint>
#include <expected>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace korvane {

// Accessible roles this layer tells apart; the desktop code maps them onto
// its control type ids.
enum class A11yRole : int {
  Unreadable = 0, Button, Calendar, CheckBox, ComboBox, Edit, Hyperlink, Image, ListItem, List, Menu, MenuBar,
  MenuItem, ProgressBar, RadioButton, ScrollBar, Slider, Spinner, StatusBar, Tab, TabItem, Text, ToolBar, ToolTip,
  Tree, TreeItem, Custom, Group, Thumb, DataGrid, DataItem, Document, SplitButton, Window, Pane, Header, HeaderItem,
  Table, TitleBar, Separator
};

struct A11yElement {
  std::string name;           // its own name, else its labels' text, else its placeholder; empty when none
  std::string accessible_id;  // empty when unreadable
  std::string value;          // the text of an editable element; never a password's
  A11yRole role = A11yRole::Unreadable;
  bool editable_text = false;  // offers the editable text interface
  bool read_only = true;       // lacks the EDITABLE state (the setter of a non-editable entry pretends to work)
  bool password = false;
  std::shared_ptr<void> handle;  // kept for writing when asked; else empty
};

struct A11yFailure {
  // Ambiguous: the program shows several windows of that title and their
  // places on screen do not tell which one is meant. NoAnswer: the program
  // did not answer a call in time (busy or frozen).
  enum Step { Init, Window, Ambiguous, NoAnswer } step = Window;
  std::string text;
};

// The top-level window as the window system describes it.
struct A11yWindowRef {
  uint32_t pid = 0;
  std::string title;
  int32_t x = 0, y = 0;  // client area, screen coordinates
  uint32_t width = 0, height = 0;
  // The window manager's frame around the client area, in pixels.
  uint32_t frame_left = 0, frame_right = 0, frame_top = 0, frame_bottom = 0;
};

// How long one call to another program may take before the program counts as
// not answering; every call made here is bounded by it.
inline constexpr int kA11yCallLimitMs = 3000;
// The sentence of a NoAnswer failure.
std::string a11y_no_answer_text();

// The subtree of the accessible window of the process whose name equals the
// title, the window itself first, depth first. When the program shows several
// windows of that title, the one whose extents equal the window's (with or
// without its frame) is taken, and none or more than one is Ambiguous.
// Cycles are cut and depth is capped. A call that gets no answer within
// kA11yCallLimitMs ends the walk (NoAnswer). A walk that keeps handles (for
// writing) checks the place even of a single window of that title, and one
// elsewhere is Ambiguous too.
std::expected<std::vector<A11yElement>, A11yFailure> a11y_walk(const A11yWindowRef& window, bool keep_handles);

// Only the resolution of the window for writing, without the walk.
std::expected<void, A11yFailure> a11y_resolve(const A11yWindowRef& window);

// The helper's side: answers requests read from in, one JSON line each,
// until in ends.
int a11y_helper_serve(std::istream& in, std::ostream& out);

// Replaces the element's whole text. The error is the library's text.
std::expected<void, std::string> a11y_set_text(const std::shared_ptr<void>& handle, const std::string& value);
// The element's whole text; an error when it cannot be read, also when the
// element is gone with its window (the library then answers an empty text).
std::expected<std::string, std::string> a11y_get_text(const std::shared_ptr<void>& handle);

}  // namespace korvane
