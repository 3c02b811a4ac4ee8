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

AgentLLMWorker::~AgentLLMWorker()
{
    std::lock_guard running(_run_lock);
}

void AgentLLMWorker::run()
{
    std::lock_guard running(_run_lock);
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
    // Posted before run() returns, so it reaches this object's thread ahead of finished().
    std::lock_guard lock(_result_lock);
    // Moved, not copied: no reference to the texts stays on this thread after the hand-over.
    if (error && !error->isEmpty()) _error = std::move(*error);
    else _text = std::move(text).value_or(QString());
    QMetaObject::invokeMethod(this, "deliver_result", Qt::QueuedConnection);
}

void AgentLLMWorker::deliver_result()
{
    std::optional<QString> text;
    std::optional<QString> error;
    {
        std::lock_guard lock(_result_lock);
        text.swap(_text);
        error.swap(_error);
    }
    try {
        if (error)
            emit error_occurred(*error);
        else if (text)
            emit response_ready(*text);
    } catch (...) {
        support::logger("quorix.agents.workbench")->error("AgentLLMWorker: a result receiver raised");
    }
}

}  // namespace quorix::agents::detail
