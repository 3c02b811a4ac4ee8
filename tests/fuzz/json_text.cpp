// support's JSON parser, the one door of every JSON text from outside: whatever it reads can be
// copied and written in both forms, and the single-line form reads back as the same value. It
// reads what the library's own parser reads, duplicate keys and all: the texts the library takes
// (those without the words NaN and Infinity) give the same value, its refusals stay refusals.

#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "quorix/support/json_text.h"

namespace {

using quorix::Json;

// The library's reading of the text, or nothing when it refuses it.
std::optional<Json> library_reading(const std::string& text)
{
    try {
        return Json::parse(text);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix;
    const std::string text = fuzz::text_of(data, size);
    const bool library_words = text.find("NaN") == std::string::npos && text.find("Infinity") == std::string::npos;
    Json value;
    try {
        value = support::parse_json(text);
    } catch (const Json::parse_error& error) {
        // Nesting deeper than the bound is the one refusal the library does not make (and its
        // reading of such a text could overflow the stack: it copies a map's members as the map
        // grows). Any other refusal comes after the whole text was found within the bound.
        if (library_words && std::string_view(error.what()).find("nesting deeper") == std::string_view::npos &&
            library_reading(text))
            std::abort();
        return 0;
    }
    if (library_words) {
        const std::optional<Json> library = library_reading(text);
        if (!library || support::dump_line(*library) != support::dump_line(value)) std::abort();
    }
    const Json copy = value;
    const std::string line = support::dump_line(copy);
    (void)support::dump_indented(copy, 2, true);
    if (support::dump_line(support::parse_json(line)) != line) std::abort();
    return 0;
}
