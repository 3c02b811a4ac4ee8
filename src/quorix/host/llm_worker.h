#pragma once
// LLMWorker: the Qt face of the host's LLM service. Built with one request's settings; its
// blocking run() performs the call on the calling thread and reports the outcome by exactly one
// of response_ready or error_occurred, emitted on that thread before run() returns. It never
// reports by throwing, so a plain callback connected to either signal sees every outcome.

#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "quorix/host/llm_service.h"

namespace quorix::host {

class LLMWorker : public QObject {
    Q_OBJECT

public:
    LLMWorker(std::string provider, std::string api_key, std::string model,
              std::vector<ChatMessage> messages, double temperature = 0.7, int max_tokens = 4096,
              std::string base_url = {}, QObject* parent = nullptr);
    explicit LLMWorker(LlmRequest request, QObject* parent = nullptr);

    const LlmRequest& request() const { return _request; }

    // One call through complete_chat; emits one signal; never throws.
    void run();

signals:
    void response_ready(const QString& text);
    void error_occurred(const QString& error);

private:
    LlmRequest _request;
};

}  // namespace quorix::host
