#include "quorix/host/openai_provider.h"

namespace quorix::host {

OpenAiProvider::OpenAiProvider(std::chrono::milliseconds connect_timeout,
                               std::chrono::milliseconds total_timeout,
                               std::size_t max_response_bytes)
    : _connect_timeout(connect_timeout), _total_timeout(total_timeout),
      _max_response_bytes(max_response_bytes)
{
}

LlmResult OpenAiProvider::complete(const LlmRequest&)
{
    return LlmResult::failure("openai provider: not built yet");
}

std::string OpenAiProvider::endpoint_for(const std::string& base_url)
{
    return base_url + "/chat/completions";
}

Json OpenAiProvider::request_body(const LlmRequest&)
{
    return Json::object();
}

}  // namespace quorix::host
