// support's JSON parser, the one door of every JSON text from outside: whatever it reads can be
// copied and written in both forms, and the single-line form reads back as the same value.

#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "quorix/support/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix;
    Json value;
    try {
        value = support::parse_json(fuzz::text_of(data, size));
    } catch (const Json::parse_error&) {
        return 0;
    }
    const Json copy = value;
    const std::string line = support::dump_line(copy);
    (void)support::dump_indented(copy, 2, true);
    if (support::dump_line(support::parse_json(line)) != line) std::abort();
    return 0;
}
