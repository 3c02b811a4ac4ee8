// An LLM's planning answer as the two planners read it: the JSON found in the text, the entries
// Helmsman can turn into tasks, and the plan Foreman accepts. None of them may fail on any text;
// the one exception either may raise is the refusal of a text too large to read, which the
// planners turn into a planning failure.

#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "quorix/agents/builtin/conductor.h"
#include "quorix/agents/builtin/foreman.h"
#include "quorix/support/json_text.h"

namespace {

template <class Read>
void read_plan(Read&& read)
{
    try {
        read();
    } catch (const quorix::Json::parse_error& error) {
        if (!quorix::support::is_too_many_values(error)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix::agents::builtin;
    (void)quorix::fuzz::scratch_dir();  // quiet logs, no real HOME
    const std::string text = quorix::fuzz::text_of(data, size);
    read_plan([&] {
        if (const auto plan = Helmsman::_parse_plan(text)) (void)Helmsman::_usable_plan_tasks(*plan);
    });
    read_plan([&] { (void)Foreman::_parse_plan(text); });
    return 0;
}
