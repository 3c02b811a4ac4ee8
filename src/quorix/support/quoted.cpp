#include "quorix/support/quoted.h"

#include <fmt/format.h>

namespace quorix::support {

std::string repr(std::string_view text)
{
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c == quote) {
                out.push_back('\\');
                out.push_back(c);
            } else if (byte < 0x20 || byte == 0x7F) {
                out += fmt::format("\\x{:02x}", byte);
            } else {
                out.push_back(c);  // UTF-8 sequences pass through unchanged
            }
        }
    }
    out.push_back(quote);
    return out;
}

namespace {

std::string joined(const std::vector<std::string>& items, char open, char close)
{
    std::string out(1, open);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += repr(items[i]);
    }
    out.push_back(close);
    return out;
}

}  // namespace

std::string quoted_set(const std::vector<std::string>& items)
{
    return joined(items, '{', '}');
}

std::string quoted_list(const std::vector<std::string>& items)
{
    return joined(items, '[', ']');
}

}  // namespace quorix::support
