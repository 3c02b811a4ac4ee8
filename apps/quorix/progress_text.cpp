#include "progress_text.h"

#include <algorithm>
#include <string_view>

#include "quorix/support/text.h"

namespace quorix::app {

namespace {

// Line breaks and tabs as blanks, other control characters as U+FFFD, blanks around it trimmed.
std::string flat_line(std::string_view text)
{
    std::string flat(text);
    std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return support::trim(support::terminal_text(flat, false));
}

}  // namespace

std::string one_line(const std::string& text, std::size_t cut)
{
    // A text of megabytes (a task, a feedback) shows its first `cut` code points only, so only a
    // window at its start is made flat: enough bytes for them at four bytes a code point and a
    // few more, which tell that the text goes on (a sequence cut at the window's end, or blanks
    // the trim took from it, change at most its last three code points). A window too blank to
    // tell falls back to the whole text.
    if (cut > 0 && cut < text.size() / 8) {
        const std::size_t start = std::min(text.find_first_not_of(" \t\n\r"), text.size());
        const std::size_t window = 4 * (cut + 4);
        if (text.size() - start > window) {
            std::string flat = flat_line(std::string_view(text).substr(start, window));
            if (support::code_points(flat) >= cut + 4) return support::cut_code_points(flat, cut - 1) + "…";
        }
    }
    std::string flat = flat_line(text);
    if (support::code_points(flat) <= cut) return flat;
    return support::cut_code_points(flat, cut - 1) + "…";
}

}  // namespace quorix::app
