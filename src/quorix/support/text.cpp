/*
 * UTF-8 helpers built on one validator, sequence_length: counting, cutting, checking, decoding and
 * repairing all walk the text sequence by sequence, and every byte that starts no valid sequence
 * counts as one code point. Trimming recognizes Unicode white space, not only ASCII. answer_body
 * strips code fences and surrounding white space from LLM answers. terminal_text replaces control
 * characters before text reaches a console. to_lower handles ASCII directly and uses ICU for
 * everything else.
 */
#include "quorix/support/text.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace quorix::support {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes there are invalid.
std::size_t sequence_length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // Callers pass i below text.size(); an ASCII byte is a whole sequence.
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // low and high bound the second byte, normally any continuation byte 0x80..0xBF. Leads 0xC0,
    // 0xC1 and 0xF5 and above, and bare continuation bytes, reach the final else and give 0.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by 80..9F would encode below U+0800, an overlong form; F0 with 80..8F would
        // be below U+10000, and F4 with 90 or more would be above U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid: "\xE2\x82" at the very end gives 0.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

// An invalid byte advances by one, so every loop makes progress and counts each bad byte as one
// code point.
std::size_t step(std::string_view text, std::size_t i)
{
    const std::size_t length = sequence_length(text, i);
    return length == 0 ? 1 : length;
}

// The code point of the valid sequence of `length` bytes at text[i].
char32_t decode(std::string_view text, std::size_t i, std::size_t length)
{
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    switch (length) {
    case 1: return b(0);
    // Example: é is C3 A9; (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Byte length of the white-space code point at `pos` (Unicode white space, as a regular
// expression's \s and a trim see it), or 0.
std::size_t space_at(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(pos);
    // One-byte spaces are tab through carriage return (0x09..0x0D), 0x1C..0x1F and the blank; C2
    // 85 and C2 A0 are U+0085 and U+00A0.
    if ((b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x20)) return 1;
    if (b0 == 0xC2 && left >= 2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2;
    // b1 and b2 are read only when three bytes remain.
    if (left < 3) return 0;
    const unsigned char b1 = byte(pos + 1), b2 = byte(pos + 2);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
        return 3;                                           // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_space(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t n = space_at(text, start);
        if (n == 0) break;
        start += n;
    }
    text.remove_prefix(start);
    // From the end: step back over whole white-space code points (at most 3 bytes each).
    for (;;) {
        std::size_t cut = 0;
        // A match of length n means a whole white-space code point ends exactly at the end.
        // Example: a text ending in E3 80 80 (U+3000) fails at n = 1 and 2 and matches at 3, so 3
        // bytes are cut.
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
            if (space_at(text, text.size() - n) == n) {
                cut = n;
                break;
            }
        if (cut == 0) break;
        text.remove_suffix(cut);
    }
    return text;
}

// Drops every "```" with an optional "json" and the white space after it, then every "```" that
// remains (such as one formed by joining stray backticks).
std::string strip_fences(std::string_view text)
{
    std::string once;
    once.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // compare at the end of the text compares a shorter piece, so fewer than three remaining
        // characters never match.
        if (text.compare(i, 3, "```") != 0) {
            once += text[i++];
            continue;
        }
        i += 3;
        // "json" is matched in lower case only and only right after the backticks; white space
        // after the fence, usually its line's newline, is dropped as well.
        if (text.compare(i, 4, "json") == 0) i += 4;
        while (i < text.size()) {
            const std::size_t n = space_at(text, i);
            if (n == 0) break;
            i += n;
        }
    }
    std::string result;
    result.reserve(once.size());
    // A second pass removes each "```" that exists only in the once-stripped text; it drops
    // nothing else.
    for (std::size_t j = 0; j < once.size();) {
        if (once.compare(j, 3, "```") == 0) {
            j += 3;
        } else {
            result += once[j++];
        }
    }
    return result;
}

}  // namespace

std::size_t code_points(std::string_view text)
{
    std::size_t count = 0;
    // Each invalid byte counts as one, so the count can exceed the number of valid characters.
    for (std::size_t i = 0; i < text.size(); i += step(text, i)) ++count;
    return count;
}

std::string cut_code_points(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    // Example: "héllo" cut to 2 gives "hé", 3 bytes; a count beyond the end returns the whole
    // text.
    for (std::size_t n = 0; n < count && i < text.size(); ++n) i += step(text, i);
    return std::string(text.substr(0, i));
}

std::string cut_with_ellipsis(std::string_view text, std::size_t count)
{
    std::string shown = cut_code_points(text, count);
    // The result keeps at most count code points, the ellipsis included: "abcdef" with 4 gives
    // "abc…", "abcd" with 4 comes back unchanged, and count 0 gives "" with no ellipsis.
    if (shown.size() == text.size() || count == 0) return shown;
    return cut_code_points(shown, count - 1) + "\u2026";
}

std::string skip_code_points(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) i += step(text, i);
    return std::string(text.substr(i));
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        // Eight ASCII bytes at a time: LLM texts of megabytes are checked on every hand-over.
        if (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const std::size_t length = sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::optional<CodePoint> code_point_at(std::string_view text, std::size_t i)
{
    if (i >= text.size()) return std::nullopt;
    const std::size_t length = sequence_length(text, i);
    if (length == 0) return std::nullopt;
    return CodePoint{decode(text, i, length), length};
}

bool is_printable(char32_t cp)
{
    struct Range {
        char32_t first, last;
    };
    static constexpr Range hidden[] = {
#include "quorix/support/nonprintable_ranges.inc"
    };
    // The first range that ends at or after cp; cp is hidden when that range also starts at or
    // before it.
    const auto* range = std::lower_bound(std::begin(hidden), std::end(hidden), cp,
                                         [](const Range& r, char32_t value) { return r.last < value; });
    return range == std::end(hidden) || range->first > cp;
}

std::string repair_utf8(std::string_view text)
{
    // Valid text is copied as it is, without the byte-by-byte pass.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            // Each invalid byte becomes its own U+FFFD: "\xE2\x82a" gives two U+FFFD followed by
            // "a".
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

void repair_utf8_in_place(std::string& text)
{
    if (!is_valid_utf8(text)) text = repair_utf8(text);
}

std::string terminal_text(std::string_view text, bool multi_line)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A carriage return stays only as part of CRLF; a lone one is replaced like any other
        // control character.
        const bool newline_or_tab = byte == '\n' || byte == '\t' || (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if ((byte >= 0x20 && byte < 0x7F) || (multi_line && newline_or_tab)) {
            out += text[i++];
            continue;
        }
        const std::size_t length = sequence_length(text, i);
        const char32_t cp = length == 0 ? 0 : decode(text, i, length);
        // Invalid bytes, C0 controls, DEL and the C1 controls U+0080..U+009F become U+FFFD; in
        // single-line mode newline and tab do too.
        if (length == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += "\xEF\xBF\xBD";
        else out.append(text.substr(i, length));
        i += length == 0 ? 1 : length;
    }
    return out;
}

std::string to_lower(std::string_view text)
{
    // ASCII lowers the same under every mapping; only other text needs ICU.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ascii_lower(text);
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) throw std::length_error("to_lower: text too long");

    // UTF-8 -> UTF-16 (invalid bytes become U+FFFD), lowered with the root locale's rules, which
    // are Unicode's default ones (final sigma, special mappings), -> UTF-8.
    const auto length = static_cast<int32_t>(text.size());
    // UTF-16 never needs more code units than the UTF-8 text has bytes, so text.size() units are
    // enough.
    std::u16string wide(text.size(), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_length = 0;
    u_strFromUTF8WithSub(wide.data(), length, &wide_length, text.data(), length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("to_lower: ") + u_errorName(status));

    // Lower-casing can lengthen a text (U+0130 becomes two code units): ask for the size first.
    std::u16string lowered;
    // On overflow ICU reports the length it needs, and the next round allocates exactly that.
    for (int32_t capacity = wide_length + 8;;) {
        lowered.assign(static_cast<std::size_t>(capacity), u'\0');
        status = U_ZERO_ERROR;
        const int32_t needed = u_strToLower(lowered.data(), capacity, wide.data(), wide_length, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity = needed;
            continue;
        }
        if (U_FAILURE(status)) throw std::runtime_error(std::string("to_lower: ") + u_errorName(status));
        lowered.resize(static_cast<std::size_t>(needed));
        break;
    }

    // A UTF-16 unit yields at most three UTF-8 bytes, and a surrogate pair, two units, yields
    // four, so three bytes per unit always suffice.
    std::string out(lowered.size() * 3, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
                static_cast<int32_t>(lowered.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("to_lower: ") + u_errorName(status));
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view text)
{
    // ASCII white space only, unlike the Unicode trimming answer_body uses.
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string_view answer_body(std::string_view text, std::string& stripped)
{
    // The returned view may point into stripped, so the caller keeps stripped alive while using
    // it; without fences it points into text.
    if (text.find("```") != std::string_view::npos) {
        stripped = strip_fences(text);
        text = stripped;
    }
    return trim_space(text);
}

bool says_nothing(std::string_view answer)
{
    std::string stripped;
    const std::string_view body = answer_body(answer, stripped);
    // Example: "```json\nnull\n```" loses its fences and white space and becomes "null", which
    // counts as saying nothing.
    return body.empty() || body == "null";
}

}  // namespace quorix::support
