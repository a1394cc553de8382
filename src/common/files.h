// File helpers shared by the rooms that write into folders the operator
// sees: the device names no file may take, and a write that goes to the end.
#pragma once
#include <string_view>

namespace korvane {

// True when text (already ASCII-upper-cased) is one of the 28 reserved
// device names: CON PRN AUX NUL COM1-9 COM¹²³ LPT1-9 LPT¹²³.
bool is_reserved_device_name(std::string_view upper);

// Writes all of data to fd, repeating interrupted writes; 0, or the errno
// of the failure (EIO for a write that accepts no byte).
int write_all_fd(int fd, std::string_view data);

}  // namespace korvane
