// Reading and writing other programs' controls through the AT-SPI 2
// accessibility tree: one window's subtree in walk order, and setting and
// reading back the text of an editable element. Nothing here moves the focus
// or types.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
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
  std::string name;           // empty when unreadable
  std::string accessible_id;  // empty when unreadable
  std::string value;          // the text of an editable element; never a password's
  A11yRole role = A11yRole::Unreadable;
  bool editable_text = false;  // offers the editable text interface
  bool read_only = true;       // lacks the EDITABLE state (the setter of a non-editable entry pretends to work)
  bool password = false;
  std::shared_ptr<void> handle;  // kept for writing when asked; else empty
};

struct A11yFailure {
  enum Step { Init, Window } step = Window;
  std::string text;
};

// The subtree of the accessible window of process pid whose name equals the
// title (of several, the one whose position and size match the window),
// the window itself first, depth first. Cycles are cut and depth is capped.
std::expected<std::vector<A11yElement>, A11yFailure> a11y_walk(uint32_t pid, const std::string& title, int32_t x,
                                                                int32_t y, uint32_t width, uint32_t height,
                                                                bool keep_handles);

// Replaces the element's whole text. The error is the library's text.
std::expected<void, std::string> a11y_set_text(const std::shared_ptr<void>& handle, const std::string& value);
std::expected<std::string, std::string> a11y_get_text(const std::shared_ptr<void>& handle);

}  // namespace korvane
