#include "progress_text.h"

#include <algorithm>

#include "quorix/support/text.h"

namespace quorix::app {

std::string one_line(const std::string& text, std::size_t cut)
{
    std::string flat = text;
    std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    flat = support::trim(support::terminal_text(flat, false));
    if (support::code_points(flat) <= cut) return flat;
    return support::cut_code_points(flat, cut - 1) + "…";
}

}  // namespace quorix::app
