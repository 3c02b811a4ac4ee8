#pragma once
// How the program shows texts of any length on its one-line progress reports.

#include <cstddef>
#include <string>

namespace quorix::app {

// A text on one line: line breaks and tabs become blanks, then the first `cut` code points (the
// last one an ellipsis when the text was longer).
std::string one_line(const std::string& text, std::size_t cut);

}  // namespace quorix::app
