// A replay script: it is either refused with the documented error naming the file and the
// fault, or its rules can be matched against a chat.

#include "fuzz/fuzz_target.h"
#include "quorix/host/replay_provider.h"
#include "quorix/support/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix;
    try {
        const host::ReplayScript script = host::ReplayScript::parse(fuzz::text_of(data, size), "fuzz.json");
        (void)script.find({{"system", "You are the main orchestrator"}, {"user", "## Task\nWrite"}});
        (void)script.find({});
    } catch (const InvalidValueError&) {
    }
    return 0;
}
