/*
 * Expands "{name}" placeholders and doubled braces of a prompt template in a single scan, checking
 * the template's brace syntax as it goes.
 */
#include "quorix/agents/async_core/phrasebook.h"

#include "quorix/support/errors.h"
#include "quorix/support/quoted.h"

namespace quorix::agents::async_core {

std::string fill_template(std::string_view tmpl, const TemplateValues& values)
{
    // Sized once for the template and every value: a prompt can carry megabytes, and grown by
    // doubling it would end in a buffer of up to twice its size.
    std::size_t size = tmpl.size();
    for (const auto& [name, value] : values)
        size += std::holds_alternative<std::string>(value) ? std::get<std::string>(value).size() : 20;
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const char c = tmpl[i];
        // A closing brace is only valid doubled: "}}" gives one '}', while "a}b" throws.
        if (c == '}') {
            if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
                out.push_back('}');
                i += 2;
                continue;
            }
            throw InvalidValueError("Single '}' encountered in template");
        }
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        // The first brace after an opening one must close it, so "{a{b}" throws instead of reading
        // a name that holds a brace.
        const std::size_t close = tmpl.find_first_of("{}", i + 1);
        if (close == std::string_view::npos || tmpl[close] != '}')
            throw InvalidValueError("Single '{' encountered in template");
        const std::string_view name = tmpl.substr(i + 1, close - i - 1);
        if (name.empty()) throw InvalidValueError("Empty placeholder '{}' in template");
        // The map's std::less<> comparator lets the string_view name be looked up without building
        // a string.
        const auto found = values.find(name);
        if (found == values.end()) throw MissingKeyError(support::repr(name));
        if (const auto* text = std::get_if<std::string>(&found->second)) out += *text;
        else out += std::to_string(std::get<std::int64_t>(found->second));
        i = close + 1;
    }
    return out;
}

}  // namespace quorix::agents::async_core
