// The bodies an OpenAI-compatible server sends: a successful answer and an error body are read
// into an answer or an error text for every body, and the key never shows in what comes out.

#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "quorix/host/openai_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix::host;
    const std::string key = "sk-fuzz-0123456789abcdef";
    const std::string body = quorix::fuzz::text_of(data, size);
    const LlmResult answer = detail::answer_from(body, key);
    if (!answer.ok() && answer.error.find(key) != std::string::npos) std::abort();
    if (detail::server_message(body, key).find(key) != std::string::npos) std::abort();
    return 0;
}
