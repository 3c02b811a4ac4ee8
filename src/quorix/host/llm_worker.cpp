/*
 * Wraps one LlmRequest in a QObject whose run() hands it to complete_chat and turns the result
 * into exactly one signal, so all guarding, redaction and cancellation come from complete_chat.
 */
#include "quorix/host/llm_worker.h"

#include <utility>

namespace quorix::host {

// Packs the loose settings into an LlmRequest; the trailing {} is a default stop_token, which can
// never be stopped, so these workers are never cancelled.
LLMWorker::LLMWorker(std::string provider, std::string api_key, std::string model,
                     std::vector<ChatMessage> messages, double temperature, int max_tokens,
                     std::string base_url, QObject* parent)
    : LLMWorker(LlmRequest{std::move(provider), std::move(api_key), std::move(model),
                           std::move(messages), temperature, max_tokens, std::move(base_url), {}},
                parent)
{
}

LLMWorker::LLMWorker(LlmRequest request, QObject* parent)
    : QObject(parent), _request(std::move(request))
{
}

void LLMWorker::run()
{
    const LlmResult result = complete_chat(_request);
    // ok() means an empty error text, so a result with an empty error goes out as response_ready.
    if (!result.ok())
        emit error_occurred(QString::fromStdString(result.error));
    else
        emit response_ready(QString::fromStdString(result.text));
}

}  // namespace quorix::host
