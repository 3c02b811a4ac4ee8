#pragma once
// AgentLLMWorker: the thread in which one LLM call of an agent runs, so the GUI thread never
// waits for an LLM. Built per call with the call's settings, started once; run() hands the call
// to the host's LLMWorker and reports its outcome by exactly one of response_ready or
// error_occurred, always delivered before the thread's finished(). A missing or throwing service
// ends with error_occurred too, so no caller waits for a result that never comes.
//
// The result signals are emitted on the thread this object lives in (its creator's, the agent's),
// not on the call's thread: run() leaves the result under a mutex of ours and invokes
// deliver_result there. Qt's queued signals would carry it through Qt's own locking, which the
// thread sanitizer cannot see.

#include <mutex>
#include <optional>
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

    // Waits for the end of run() (it never blocks once the thread has finished).
    ~AgentLLMWorker() override;

signals:
    void response_ready(const QString& text);
    void error_occurred(const QString& error);

protected:
    void run() override;

private:
    // On this object's thread: emits the result that run() left.
    Q_INVOKABLE void deliver_result();

    // Held for the whole of run(); the destructor takes it, so the end of the call's thread is
    // visibly before the object's members go.
    std::mutex _run_lock;
    std::mutex _result_lock;
    std::optional<QString> _text;   // guarded by _result_lock
    std::optional<QString> _error;  // guarded by _result_lock

    const std::string _provider;
    const std::string _api_key;
    const std::string _model;
    const std::vector<host::ChatMessage> _messages;
    const double _temperature;
    const int _max_tokens;
    const std::string _base_url;
};

}  // namespace quorix::agents::detail
