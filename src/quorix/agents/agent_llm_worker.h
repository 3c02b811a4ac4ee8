#pragma once
// AgentLLMWorker: one LLM call of an agent, run on a thread of its own so the GUI thread never
// waits for an LLM. Built per call with the call's settings and started once; the call then runs
// on a thread of a process-wide pool that holds no call but this one while it runs (the pool has
// no upper bound, so calls never wait for each other), which spares the creation of a thread per
// call. run() hands the call to the host's LLMWorker and reports its outcome by exactly one of
// response_ready or error_occurred, always delivered before finished(). A missing or throwing
// service ends with error_occurred too, so no caller waits for a result that never comes.
//
// The result signals and finished() are emitted on the thread this object lives in (its
// creator's, the agent's), not on the call's thread: run() leaves the result under a mutex of ours
// and invokes deliver_result there. Qt's queued signals would carry it through Qt's own locking,
// which the thread sanitizer cannot see.

#include <climits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "quorix/host/llm_service.h"

namespace quorix::agents::detail {

class AgentLLMWorker : public QObject {
    Q_OBJECT

public:
    AgentLLMWorker(std::string provider, std::string api_key, std::string model,
                   std::vector<host::ChatMessage> messages, double temperature = 0.7,
                   int max_tokens = 4096, std::string base_url = {}, QObject* parent = nullptr);
    // Waits for a call still running: its thread uses this object until it has handed over the
    // result. A result not yet delivered is dropped with the object.
    ~AgentLLMWorker() override;

    // Runs the call once on a thread of its own; a second start does nothing.
    void start();
    // From start() until the call has returned.
    bool isRunning() const;
    // From the moment the call has returned (its result and finished() may still be on their way).
    bool isFinished() const;
    // Waits up to `milliseconds` for the end of the call; true when it has ended or was never
    // started. It does not wait for the delivery of the result on this object's thread.
    bool wait(unsigned long milliseconds = ULONG_MAX);
    // A call has no event loop to leave: it ends when the LLM service returns. Does nothing.
    void quit() {}
    // Abandons the call: the LLM service ends it at once, and it reports the error
    // host::CANCELLED_ERROR (a call that has already returned keeps its result). For the call's
    // owner when nobody will want the result any more; any thread, any number of times.
    void cancel() noexcept { _cancel.request_stop(); }

    // How many calls of the process have been started and have not returned yet.
    static std::size_t running_calls();
    // Waits up to `milliseconds` until no call of the process runs; true when none does. A
    // cancelled call still runs until its service returns, which a step that cannot be
    // interrupted (reading a large answer) delays: a host that must end in time waits here with
    // a bound, not in each call's own wait().
    static bool wait_for_no_calls(unsigned long milliseconds);

    const std::string& provider() const { return _provider; }
    const std::string& model() const { return _model; }
    const std::vector<host::ChatMessage>& messages() const { return _messages; }
    double temperature() const { return _temperature; }
    int max_tokens() const { return _max_tokens; }
    const std::string& base_url() const { return _base_url; }

signals:
    void response_ready(const QString& text);
    void error_occurred(const QString& error);
    void finished();

private:
    struct CallState;

    void run();
    // On this object's thread: emits the result that run() left, then finished().
    Q_INVOKABLE void deliver_result();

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
    std::stop_source _cancel;
    // Shared with the call's thread, which may still touch it after this object is gone.
    std::shared_ptr<CallState> _state;
};

}  // namespace quorix::agents::detail
