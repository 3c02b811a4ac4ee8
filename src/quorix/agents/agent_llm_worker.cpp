#include "quorix/agents/agent_llm_worker.h"

#include <optional>
#include <utility>

#include "quorix/host/llm_worker.h"
#include "quorix/support/logging.h"

namespace quorix::agents::detail {

AgentLLMWorker::AgentLLMWorker(std::string provider, std::string api_key, std::string model,
                               std::vector<host::ChatMessage> messages, double temperature,
                               int max_tokens, std::string base_url, QObject* parent)
    : QThread(parent), _provider(std::move(provider)), _api_key(std::move(api_key)),
      _model(std::move(model)), _messages(std::move(messages)), _temperature(temperature),
      _max_tokens(max_tokens), _base_url(std::move(base_url))
{
}

void AgentLLMWorker::run()
{
    std::optional<QString> text;
    std::optional<QString> error;
    try {
        // The service object belongs to this thread; its signals reach the two callbacks
        // directly inside run(), so this thread needs no event loop.
        host::LLMWorker service(_provider, _api_key, _model, _messages, _temperature, _max_tokens,
                                _base_url);
        connect(&service, &host::LLMWorker::response_ready, [&text](const QString& t) { text = t; });
        connect(&service, &host::LLMWorker::error_occurred, [&error](const QString& e) { error = e; });
        service.run();
    } catch (const std::exception& failure) {
        error = QString::fromStdString(std::string("LLM service error: ") + failure.what());
    } catch (...) {
        error = QStringLiteral("LLM service error: unknown error");
    }
    try {
        if (error && !error->isEmpty())
            emit error_occurred(*error);
        else
            emit response_ready(text.value_or(QString()));
    } catch (...) {
        support::logger("quorix.agents.workbench")->error("AgentLLMWorker: a result receiver raised");
    }
}

}  // namespace quorix::agents::detail
