#pragma once
// AsyncWorkbench: the host's base of the async agents. An agent built on it is attached to the
// async hub under its name (start), receives task messages through its own task queue and result
// messages directly, and runs one coroutine per delivered message on the hub's loop, so the
// handlers of one agent interleave at their awaits. What escapes a handler is logged and counted
// in "tasks_failed"; it never reaches the hub or the loop. Subclasses give `name`, `role` and
// `handle_task`, and may override `on_result` (the default only notes the result).
//
// Everything runs on the hub's loop thread; no locks. The host keeps the hub, the Tally, the
// registry and the router alive while an agent exists, stops the loop (AsyncRuntime::stop) before
// it destroys agents that may still have handlers or timers under way, and destroys the runtime
// after them.
// Logs to "quorix.host.async_workbench".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quorix/agents/async_core/host_interfaces.h"
#include "quorix/agents/async_core/skill.h"
#include "quorix/agents/async_core/waybill.h"
#include "quorix/host/async_switchyard.h"
#include "quorix/support/json.h"

namespace quorix::agents::async_core {
class Tally;
class Arbiter;
class AsyncCatalog;
}  // namespace quorix::agents::async_core

namespace quorix::host {

using agents::async_core::Arbiter;
using agents::async_core::AsyncCatalog;
using agents::async_core::ResultPost;
using agents::async_core::SkillContext;
using agents::async_core::Tally;

// Further settings of an agent, by name.
struct WorkbenchOptions {
    // The most task messages the queue holds at once; 0: no limit.
    std::size_t task_queue_capacity = 0;
    // Whether the agent also receives messages sent to "broadcast".
    bool broadcast = false;
};

// An agent's task queue: the message of highest priority (then the oldest) comes out first.
class AsyncTaskQueue : public agents::async_core::AsyncTaskQueueInterface {
public:
    explicit AsyncTaskQueue(std::size_t capacity = 0, std::function<void()> on_put = {})
        : _capacity(capacity), _on_put(std::move(on_put))
    {
    }

    // Throws std::length_error when the queue is full; otherwise tells the owner (on_put).
    void put_nowait(AsyncMessage message) override;
    std::size_t qsize() const override { return _queue.size(); }

    bool empty() const { return _queue.empty(); }
    // The next message; the queue must not be empty.
    AsyncMessage pop();

private:
    // Hands out the top message by moving it, where std::priority_queue only lets it be copied:
    // a task can carry megabytes of LLM text.
    struct Heap : agents::async_core::AsyncMessageQueue {
        AsyncMessage take();
    };

    Heap _queue;
    std::size_t _capacity;
    std::function<void()> _on_put;
};

class AsyncWorkbench : public agents::async_core::AsyncAgentInterface, private AsyncEndpoint {
public:
    // The hub is required (null throws InvalidValueError); the other components may be null, and
    // the skills that need one then answer with their error text.
    AsyncWorkbench(std::shared_ptr<AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
                   std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter,
                   WorkbenchOptions options = {});
    ~AsyncWorkbench() override;

    AsyncWorkbench(const AsyncWorkbench&) = delete;
    AsyncWorkbench& operator=(const AsyncWorkbench&) = delete;

    std::string name() const override = 0;
    virtual std::string role() const = 0;

    // Attaches the agent to the hub under its name; messages reach it from now on. Once is enough;
    // a second call changes nothing.
    void start();

    agents::async_core::AsyncTaskQueueInterface& task_queue() override { return _task_queue; }

    // {"agent", "is_busy", "task_queue_size", "tasks_processed", "tasks_failed",
    //  "avg_processing_time_s"}: busy while a task handler runs; tasks_processed counts the task
    // handlers that ended normally, tasks_failed every handler (task or result) that raised; the
    // average is taken over the task handlers that ended either way.
    Json get_metrics() const override;

    // The registry's text for the skill, run with this agent's full skill context.
    asio::awaitable<std::string> invoke_skill(std::string skill_name, Json args) override;

    // Publishes a result message (status "done") from this agent.
    asio::awaitable<void> publish_result(ResultPost post) override;

    // "hub", "tally", "arbiter", "catalog", "agent_name" (this agent's name) and "agent" (this).
    SkillContext skill_context();

protected:
    // Awaited once for each task message addressed to the agent.
    virtual asio::awaitable<void> handle_task(AsyncMessage message) = 0;
    // Awaited once for each result message addressed to the agent.
    virtual asio::awaitable<void> on_result(AsyncMessage message);

    AsyncSwitchyard& hub() const { return *_hub; }

    std::shared_ptr<AsyncSwitchyard> _hub;
    std::shared_ptr<Tally> _tally;
    std::shared_ptr<AsyncCatalog> _catalog;
    std::shared_ptr<Arbiter> _arbiter;

private:
    void deliver(AsyncMessage message) override;
    void schedule_drain();
    void drain_tasks();
    asio::awaitable<void> run_task(AsyncMessage message);
    asio::awaitable<void> run_result(AsyncMessage message);
    void note_failure(const char* hook, const std::string& message_id, const std::string& sender,
                      const std::exception& error);

    WorkbenchOptions _options;
    AsyncTaskQueue _task_queue;
    bool _started = false;
    bool _drain_scheduled = false;
    std::string _attached_name;

    std::int64_t _running_tasks = 0;
    std::int64_t _tasks_processed = 0;
    std::int64_t _tasks_failed = 0;
    std::int64_t _timed_tasks = 0;
    std::chrono::steady_clock::duration _total_task_time{};
};

}  // namespace quorix::host
