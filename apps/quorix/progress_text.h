#pragma once
// How the program shows texts of any length on its one-line progress reports.

#include <cstddef>
#include <limits>
#include <string>

namespace quorix::app {

// A text on one line: line breaks and tabs become blanks, other control characters U+FFFD (the
// text may come from an LLM or a file), then the first `cut` code points (the last one an
// ellipsis when the text was longer). Uncut by default, for short fields such as agent names.
std::string one_line(const std::string& text, std::size_t cut = std::numeric_limits<std::size_t>::max());

}  // namespace quorix::app
