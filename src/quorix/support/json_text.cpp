#include "quorix/support/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quorix::support {

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF):
// exactly what the library's writer accepts.
bool valid_utf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) { ++p; continue; }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += length;
    }
    return true;
}

// Writes straight into the caller's buffer. Texts are escaped here (the common case: no byte
// needs more than copying); a text with non-ASCII characters that must be escaped, or that is not
// UTF-8, goes through the library's own writer, which escapes it the same way or throws its error.
struct Writer {
    std::string& out;
    int indent;  // < 0: single-line form
    bool ensure_ascii;

    void newline(int depth)
    {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth * indent), ' ');
    }

    void text(const std::string& value)
    {
        static constexpr char hex[] = "0123456789abcdef";
        const std::size_t opening = out.size();
        out.push_back('"');
        bool checked = false;  // whether the non-ASCII characters were found well-formed
        std::size_t run = 0;   // start of the bytes not yet copied
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c >= 0x80) {
                if (checked) continue;
                if (ensure_ascii || !valid_utf8(value)) {
                    out.resize(opening);
                    out += Json(value).dump(-1, ' ', ensure_ascii);  // throws for text that is not UTF-8
                    return;
                }
                checked = true;
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\' && (c != 0x7F || !ensure_ascii)) continue;
            out.append(value, run, i - run);
            run = i + 1;
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0F]);
            }
        }
        out.append(value, run, std::string::npos);
        out.push_back('"');
    }

    void scalar(const Json& value)
    {
        switch (value.type()) {
        case Json::value_t::string: text(value.get_ref<const std::string&>()); return;
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            char digits[24];
            const auto end = value.is_number_unsigned()
                                 ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                                 : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
            out.append(digits, end);
            return;
        }
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (std::isnan(number)) { out += "NaN"; return; }
            if (std::isinf(number)) { out += number > 0 ? "Infinity" : "-Infinity"; return; }
            break;
        }
        default:
            break;
        }
        out += value.dump(-1, ' ', ensure_ascii);
    }

    void write(const Json& value, int depth)
    {
        const bool single = indent < 0;
        if (value.is_object()) {
            if (value.empty()) { out += "{}"; return; }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += single ? ", " : ",";
                first = false;
                if (!single) newline(depth + 1);
                text(key);
                out += ": ";
                write(member, depth + 1);
            }
            if (!single) newline(depth);
            out.push_back('}');
        } else if (value.is_array()) {
            if (value.empty()) { out += "[]"; return; }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += single ? ", " : ",";
                first = false;
                if (!single) newline(depth + 1);
                write(element, depth + 1);
            }
            if (!single) newline(depth);
            out.push_back(']');
        } else {
            scalar(value);
        }
    }
};

// Marks a non-finite number while the text goes through the strict parser. The NUL makes a clash
// with real data practically impossible.
constexpr std::string_view NAN_MARK{"\0quorix:NaN", 11};
constexpr std::string_view POS_INF_MARK{"\0quorix:+Inf", 12};
constexpr std::string_view NEG_INF_MARK{"\0quorix:-Inf", 12};

std::string escape_mark(std::string_view mark)
{
    std::string text = "\"\\u0000";
    text.append(mark.substr(1));
    text.push_back('"');
    return text;
}

// Replaces the bare words NaN, Infinity and -Infinity (outside strings) by marker strings.
bool substitute_words(std::string_view text, std::string& result)
{
    bool found = false;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            result.push_back(c);
            if (c == '\\' && i + 1 < text.size()) result.push_back(text[++i]);
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') { in_string = true; result.push_back(c); continue; }
        if (text.substr(i, 3) == "NaN") { result += escape_mark(NAN_MARK); i += 2; found = true; continue; }
        if (text.substr(i, 8) == "Infinity") { result += escape_mark(POS_INF_MARK); i += 7; found = true; continue; }
        if (text.substr(i, 9) == "-Infinity") { result += escape_mark(NEG_INF_MARK); i += 8; found = true; continue; }
        result.push_back(c);
    }
    return found;
}

void restore_marks(Json& value)
{
    if (value.is_object()) {
        // The words are numbers, never keys: {NaN: 1} is no JSON.
        for (auto& [key, member] : value.items()) {
            if (key == NAN_MARK || key == POS_INF_MARK || key == NEG_INF_MARK)
                throw Json::parse_error::create(101, 0, "syntax error: a number where a key is expected", nullptr);
            restore_marks(member);
        }
        return;
    }
    if (value.is_array()) {
        for (auto& element : value) restore_marks(element);
        return;
    }
    if (!value.is_string()) return;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.front() != '\0') return;
    if (text == NAN_MARK) value = std::numeric_limits<double>::quiet_NaN();
    else if (text == POS_INF_MARK) value = std::numeric_limits<double>::infinity();
    else if (text == NEG_INF_MARK) value = -std::numeric_limits<double>::infinity();
}

// Refuses a text whose lists and maps nest deeper than MAX_JSON_DEPTH, before the parser builds a
// value that could not be copied or written without overflowing the stack. Brackets inside
// strings do not count; a text whose brackets do not match is left to the parser to refuse.
void check_depth(std::string_view text)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > MAX_JSON_DEPTH)
                throw Json::parse_error::create(
                    101, i + 1, "syntax error: nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
                    nullptr);
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
}

}  // namespace

std::string dump_line(const Json& value, bool ensure_ascii)
{
    std::string out;
    Writer{out, -1, ensure_ascii}.write(value, 0);
    return out;
}

std::string dump_indented(const Json& value, int indent, bool ensure_ascii)
{
    std::string out;
    dump_indented_into(out, value, indent, ensure_ascii);
    return out;
}

void dump_indented_into(std::string& out, const Json& value, int indent, bool ensure_ascii)
{
    out.clear();
    Writer{out, indent < 0 ? 0 : indent, ensure_ascii}.write(value, 0);
}

Json parse_json(std::string_view text)
{
    check_depth(text);
    try {
        // Most texts hold neither word and skip the substitution pass.
        if (text.find("NaN") == std::string_view::npos && text.find("Infinity") == std::string_view::npos)
            return Json::parse(text);
        std::string substituted;
        substituted.reserve(text.size());
        if (!substitute_words(text, substituted)) return Json::parse(text);
        Json value = Json::parse(substituted);
        restore_marks(value);
        return value;
    } catch (const Json::out_of_range& error) {
        // A number too large for a double ("1e400") is a fault of the text like any other, so
        // callers that handle unreadable text handle it too.
        throw Json::parse_error::create(101, 0, error.what(), nullptr);
    }
}

}  // namespace quorix::support
