/*
 * Quotes texts for messages: repr walks the text one code point at a time, copying printable
 * characters and escaping the rest, and quoted_set and quoted_list join several repr results with
 * ", " inside braces or brackets.
 */
#include "quorix/support/quoted.h"

#include <cstdint>

#include <fmt/format.h>

#include "quorix/support/text.h"

namespace quorix::support {

std::string repr(std::string_view text)
{
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Example: it's gives "it's"; a text with both quote kinds, a'b"c, keeps single quotes and
    // escapes its own: 'a\'b"c'.
    const char quote = (has_single && !has_double) ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = code_point_at(text, i);
        if (!cp) {
            // A byte that starts no UTF-8 sequence is shown by its value, so the quoted form stays
            // valid UTF-8 whatever it quotes.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t c = cp->value;
        if (c == U'\\') out += "\\\\";
        else if (c == U'\n') out += "\\n";
        else if (c == U'\r') out += "\\r";
        else if (c == U'\t') out += "\\t";
        else if (c == static_cast<char32_t>(quote)) {
            out.push_back('\\');
            out.push_back(quote);
        } else if (is_printable(c)) out.append(text.substr(i, cp->length));
        else if (c < 0x100) out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
        else if (c < 0x10000) out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        else out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c));
        // Steps over the whole sequence, so a printable multi-byte character is copied intact.
        i += cp->length;
    }
    out.push_back(quote);
    return out;
}

namespace {

// No sorting or removal of duplicates; an empty vector gives just the two brackets, "{}" or "[]".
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
