#include "quorix/agents/agent_llm_worker.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QThreadPool>

#include "quorix/host/llm_worker.h"
#include "quorix/support/logging.h"

namespace quorix::agents::detail {

namespace {

// The threads the calls run on. Never destroyed, like the stores: a call still running when the
// process ends is not waited for. No upper bound, so every call gets a thread at once; a thread
// left idle for a while ends.
QThreadPool& call_threads()
{
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(std::numeric_limits<int>::max());
        made->setExpiryTimeout(30000);
        return made;
    }();
    return *pool;
}

// The pool hands a task to its thread under Qt's own locking, which the sanitizer builds cannot
// see. So the task is made first, then this lock is taken and let go; the task's thread takes it
// before it touches anything the task holds, which hands over the task and all written before it.
std::mutex& handover_lock()
{
    static std::mutex lock;
    return lock;
}

// The calls of the process that have been started and have not returned.
struct RunningCalls {
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t count = 0;
};

RunningCalls& running()
{
    static RunningCalls* const calls = new RunningCalls();  // never destroyed, like the pool
    return *calls;
}

}  // namespace

std::size_t AgentLLMWorker::running_calls()
{
    std::lock_guard lock(running().mutex);
    return running().count;
}

bool AgentLLMWorker::wait_for_no_calls(unsigned long milliseconds)
{
    std::unique_lock lock(running().mutex);
    return running().none_left.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                        [] { return running().count == 0; });
}

struct AgentLLMWorker::CallState {
    enum class Phase { created, running, done };
    std::mutex mutex;
    std::condition_variable ended;
    Phase phase = Phase::created;
};

AgentLLMWorker::AgentLLMWorker(std::string provider, std::string api_key, std::string model,
                               std::vector<host::ChatMessage> messages, double temperature,
                               int max_tokens, std::string base_url, QObject* parent)
    : QObject(parent), _provider(std::move(provider)), _api_key(std::move(api_key)),
      _model(std::move(model)), _messages(std::move(messages)), _temperature(temperature),
      _max_tokens(max_tokens), _base_url(std::move(base_url)), _state(std::make_shared<CallState>())
{
}

AgentLLMWorker::~AgentLLMWorker()
{
    wait();
}

void AgentLLMWorker::start()
{
    {
        std::lock_guard lock(_state->mutex);
        if (_state->phase != CallState::Phase::created) return;
        _state->phase = CallState::Phase::running;
    }
    // The task keeps the state alive; this object lives until the task has marked the call done,
    // since the destructor waits for that.
    std::function<void()> task = [this, state = _state] {
        { std::lock_guard handed_over(handover_lock()); }
        run();
        {
            std::lock_guard lock(state->mutex);
            state->phase = CallState::Phase::done;
            state->ended.notify_all();  // under the lock: a waiter may destroy this object right after
        }
        std::lock_guard counted(running().mutex);
        if (--running().count == 0) running().none_left.notify_all();
    };
    {
        std::lock_guard counted(running().mutex);
        ++running().count;
    }
    { std::lock_guard handing_over(handover_lock()); }
    call_threads().start(std::move(task));
}

bool AgentLLMWorker::isRunning() const
{
    std::lock_guard lock(_state->mutex);
    return _state->phase == CallState::Phase::running;
}

bool AgentLLMWorker::isFinished() const
{
    std::lock_guard lock(_state->mutex);
    return _state->phase == CallState::Phase::done;
}

bool AgentLLMWorker::wait(unsigned long milliseconds)
{
    std::unique_lock lock(_state->mutex);
    const auto over = [this] { return _state->phase != CallState::Phase::running; };
    if (milliseconds == ULONG_MAX) {
        _state->ended.wait(lock, over);
        return true;
    }
    return _state->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), over);
}

void AgentLLMWorker::run()
{
    std::optional<QString> text;
    std::optional<QString> error;
    try {
        // The service object belongs to this thread; its signals reach the two callbacks
        // directly inside run(), so this thread needs no event loop.
        host::LLMWorker service(host::LlmRequest{_provider, _api_key, _model, _messages, _temperature, _max_tokens,
                                                 _base_url, _cancel.get_token()});
        connect(&service, &host::LLMWorker::response_ready, [&text](const QString& t) { text = t; });
        connect(&service, &host::LLMWorker::error_occurred, [&error](const QString& e) { error = e; });
        service.run();
    } catch (const std::exception& failure) {
        error = QString::fromStdString(std::string("LLM service error: ") + failure.what());
    } catch (...) {
        error = QStringLiteral("LLM service error: unknown error");
    }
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
    try {
        emit finished();
    } catch (...) {
        support::logger("quorix.agents.workbench")->error("AgentLLMWorker: a finished receiver raised");
    }
}

}  // namespace quorix::agents::detail
