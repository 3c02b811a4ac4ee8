#include "quorix/support/json_text.h"

#include <cmath>
#include <limits>

namespace quorix::support {

namespace {

struct Writer {
    std::string out;
    int indent;  // < 0: single-line form
    bool ensure_ascii;

    void newline(int depth)
    {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth * indent), ' ');
    }

    void scalar(const Json& value)
    {
        if (value.is_number_float()) {
            const double number = value.get<double>();
            if (std::isnan(number)) { out += "NaN"; return; }
            if (std::isinf(number)) { out += number > 0 ? "Infinity" : "-Infinity"; return; }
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
            for (const auto& [key, member] : value.items()) {
                if (!first) out += single ? ", " : ",";
                first = false;
                if (!single) newline(depth + 1);
                out += Json(key).dump(-1, ' ', ensure_ascii);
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
    if (value.is_structured()) {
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

bool has_non_finite(const Json& value)
{
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& element : value)
            if (has_non_finite(element)) return true;
    return false;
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
    Writer writer{{}, -1, ensure_ascii};
    writer.write(value, 0);
    return std::move(writer.out);
}

std::string dump_indented(const Json& value, int indent, bool ensure_ascii)
{
    // The library's own indented form is the same text, written faster; only non-finite numbers
    // need the words it cannot write.
    if (!has_non_finite(value)) return value.dump(indent < 0 ? 0 : indent, ' ', ensure_ascii);
    Writer writer{{}, indent < 0 ? 0 : indent, ensure_ascii};
    writer.write(value, 0);
    return std::move(writer.out);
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
