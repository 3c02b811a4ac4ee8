#pragma once
// Test kit for agent tests: a scripted LLM service installed through the host's factory (its calls
// can be held on a gate), an inbox subscribed on the hub under a name, short agent timings and
// unique agent names. Every wait is a QTest::qWaitFor on a condition.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTest>

#include "harness/full_disk.h"

#include "quorix/agents/blackboard.h"
#include "quorix/agents/switchyard.h"
#include "quorix/agents/workbench.h"
#include "quorix/host/llm_service.h"

namespace quorix::tests {

inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 5000)
{
    return QTest::qWaitFor(condition, timeout_ms);
}

// An LLM that answers from a script: queued results first, then `fallback`, or whatever
// `responder` computes. Calls for which `hold_when` is true wait until release(), or until their
// request is cancelled, which ends them with host::CANCELLED_ERROR as a real service does.
class ScriptedLlm {
public:
    ScriptedLlm() : _state(std::make_shared<State>()), _factory(make_service(_state)) {}
    ~ScriptedLlm() { release(); }
    ScriptedLlm(const ScriptedLlm&) = delete;
    ScriptedLlm& operator=(const ScriptedLlm&) = delete;

    void script(std::initializer_list<host::LlmResult> results)
    {
        std::lock_guard lock(_state->mutex);
        for (const auto& result : results) _state->script.push_back(result);
    }
    void respond_with(std::function<host::LlmResult(const host::LlmRequest&)> responder)
    {
        std::lock_guard lock(_state->mutex);
        _state->responder = std::move(responder);
    }
    void hold_all()
    {
        hold_if([](const host::LlmRequest&) { return true; });
    }
    void hold_if(std::function<bool(const host::LlmRequest&)> condition)
    {
        std::lock_guard lock(_state->mutex);
        _state->hold_when = std::move(condition);
    }
    void release()
    {
        {
            std::lock_guard lock(_state->mutex);
            _state->hold_when = nullptr;
        }
        _state->released.notify_all();
    }
    std::vector<host::LlmRequest> requests() const
    {
        std::lock_guard lock(_state->mutex);
        return _state->requests;
    }
    std::size_t calls() const
    {
        std::lock_guard lock(_state->mutex);
        return _state->requests.size();
    }
    int waiting() const
    {
        std::lock_guard lock(_state->mutex);
        return _state->waiting;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable_any released;
        std::deque<host::LlmResult> script;
        host::LlmResult fallback = host::LlmResult::answer("ok");
        std::function<host::LlmResult(const host::LlmRequest&)> responder;
        std::function<bool(const host::LlmRequest&)> hold_when;
        std::vector<host::LlmRequest> requests;
        int waiting = 0;
    };

    // The service holds the state, not this object, so a call that outlives the test is harmless.
    static host::LlmServicePtr make_service(std::shared_ptr<State> state)
    {
        return host::make_llm_service([state](const host::LlmRequest& request) {
            std::unique_lock lock(state->mutex);
            state->requests.push_back(request);
            if (state->hold_when && state->hold_when(request)) {
                ++state->waiting;
                const bool released = state->released.wait(
                    lock, request.cancel, [&] { return !state->hold_when || !state->hold_when(request); });
                --state->waiting;
                if (!released) return host::LlmResult::failure(host::CANCELLED_ERROR);
            }
            if (state->responder) return state->responder(request);
            if (state->script.empty()) return state->fallback;
            host::LlmResult next = state->script.front();
            state->script.pop_front();
            return next;
        });
    }

    std::shared_ptr<State> _state;
    host::ScopedLlmServiceFactory _factory;
};

// The messages the hub routes to one name (not those for "broadcast").
class Inbox {
public:
    explicit Inbox(std::string name) : _name(std::move(name))
    {
        agents::Switchyard::instance().subscribe(_name, this, [this](const agents::AgentMessagePtr& message) {
            if (message->get_text("receiver") != _name) return;
            std::lock_guard lock(_mutex);
            _messages.push_back(message);
        });
    }
    ~Inbox() { agents::Switchyard::instance().unsubscribe(_name, this); }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    const std::string& name() const { return _name; }

    std::vector<agents::AgentMessagePtr> messages() const
    {
        std::lock_guard lock(_mutex);
        return _messages;
    }
    std::size_t size() const
    {
        std::lock_guard lock(_mutex);
        return _messages.size();
    }
    bool wait_for(std::size_t count, int timeout_ms = 5000) const
    {
        return wait_until([&] { return size() >= count; }, timeout_ms);
    }
    agents::AgentMessagePtr at(std::size_t index) const
    {
        std::lock_guard lock(_mutex);
        return _messages.at(index);
    }

private:
    std::string _name;
    mutable std::mutex _mutex;
    std::vector<agents::AgentMessagePtr> _messages;
};

// Short timings for every agent built while it lives; the production values come back after.
class FastAgentTimings {
public:
    explicit FastAgentTimings(agents::AgentTimings timings = {.drain_interval_ms = 10,
                                                              .heartbeat_interval_ms = 50,
                                                              .retry_backoff_base_ms = 20,
                                                              .cleanup_wait_ms = 100})
        : _previous(agents::WorkerAgent::default_timings())
    {
        agents::WorkerAgent::set_default_timings(timings);
    }
    ~FastAgentTimings() { agents::WorkerAgent::set_default_timings(_previous); }

private:
    agents::AgentTimings _previous;
};

// Every logged message that `agent` sent.
inline std::vector<agents::AgentMessagePtr> messages_sent_by(const std::string& agent)
{
    agents::MessageQuery query;
    query.agent = agent;
    query.limit = 0;
    std::vector<agents::AgentMessagePtr> sent;
    for (const auto& message : agents::Switchyard::instance().get_messages(query))
        if (message->get_text("sender") == agent) sent.push_back(message);
    return sent;
}

// A fresh agent name per call, so tests sharing the process-wide hub never hear each other.
inline std::string unique_agent_name(const std::string& prefix)
{
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(++counter);
}

// A disk that fills up at one step of a request's road: from the first change of the blackboard
// that the test names (a log line that starts with `event`, or a task update to `status`, where
// "pending" is a task's addition), or when fill() is called, every write fails (see FullDisk).
// Lifted again by lift() or at the end of the object's life.
class DiskFullFrom {
public:
    DiskFullFrom(agents::Blackboard* board, std::string event, std::string status)
        : _event(QString::fromStdString(event)), _status(QString::fromStdString(status))
    {
        QObject::connect(board, &agents::Blackboard::log_event_added, &_watcher,
                         [this](const QString&, const QString&, const QString& logged) {
                             if (!_event.isEmpty() && logged.startsWith(_event)) fill();
                         });
        QObject::connect(board, &agents::Blackboard::task_updated, &_watcher,
                         [this](const QString&, const QString&, const QString& status) {
                             if (!_status.isEmpty() && status == _status) fill();
                         });
        QObject::connect(board, &agents::Blackboard::task_added, &_watcher, [this](const QString&, const QString&) {
            if (_status == "pending") fill();
        });
    }
    DiskFullFrom(const DiskFullFrom&) = delete;
    DiskFullFrom& operator=(const DiskFullFrom&) = delete;

    void fill()
    {
        if (!_full && !_lifted) _full.emplace();
    }
    // Writes succeed again, and no later change fills the disk.
    void lift()
    {
        _lifted = true;
        _full.reset();
    }

private:
    QString _event;
    QString _status;
    QObject _watcher;
    std::optional<FullDisk> _full;
    bool _lifted = false;
};

}  // namespace quorix::tests
