#pragma once
// AgentLLMWorker: the thread in which one LLM call of an agent runs, so the GUI thread never
// waits for an LLM. Built per call with the call's settings, started once; run() hands the call
// to the host's LLMWorker and reports its outcome by exactly one of response_ready or
// error_occurred, always emitted before the thread's finished(). A missing or throwing service
// ends with error_occurred too, so no caller waits for a result that never comes.

#include <string>
#include <vector>

#include <QString>
#include <QThread>

#include "quorix/host/llm_service.h"

namespace quorix::agents::detail {

class AgentLLMWorker : public QThread {
    Q_OBJECT

public:
    AgentLLMWorker(std::string provider, std::string api_key, std::string model,
                   std::vector<host::ChatMessage> messages, double temperature = 0.7,
                   int max_tokens = 4096, std::string base_url = {}, QObject* parent = nullptr);

    const std::string& provider() const { return _provider; }
    const std::string& model() const { return _model; }
    const std::vector<host::ChatMessage>& messages() const { return _messages; }
    double temperature() const { return _temperature; }
    int max_tokens() const { return _max_tokens; }
    const std::string& base_url() const { return _base_url; }

signals:
    void response_ready(const QString& text);
    void error_occurred(const QString& error);

protected:
    void run() override;

private:
    const std::string _provider;
    const std::string _api_key;
    const std::string _model;
    const std::vector<host::ChatMessage> _messages;
    const double _temperature;
    const int _max_tokens;
    const std::string _base_url;
};

}  // namespace quorix::agents::detail
