/*
 * Carries out the agent base declared in the header, where the hub hands each message to deliver.
 * Tasks go into the task queue, whose put calls schedule_drain; the posted drain pops them in
 * priority order and spawns one run_task coroutine each. Results skip the queue and get a
 * run_result coroutine at once. Both runners wrap the subclass hooks, catch what escapes them and
 * keep the counters that get_metrics reports. invoke_skill and publish_result are the agent's
 * paths out, through the catalog and the hub.
 */
#include "quorix/host/async_workbench.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "quorix/agents/async_core/catalog.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/support/errors.h"
#include "quorix/support/logging.h"
#include "quorix/support/uuid.h"

namespace quorix::host {

namespace {

using support::short_id;

using agents::async_core::MSG_TYPE_RESULT;
using agents::async_core::MSG_TYPE_TASK;

spdlog::logger& log()
{
    static const auto instance = support::logger("quorix.host.async_workbench");
    return *instance;
}

}  // namespace

void AsyncTaskQueue::put_nowait(AsyncMessage message)
{
    // A capacity of 0 turns the check off. A full queue refuses the message before it is pushed,
    // and on_put is not called: with capacity 2 and two messages waiting, the third put throws and
    // the queue still holds two.
    if (_capacity && _queue.size() >= _capacity)
        throw std::length_error("task queue is full (" + std::to_string(_capacity) + " messages)");
    _queue.push(std::move(message));
    if (_on_put) _on_put();
}

AsyncMessage AsyncTaskQueue::Heap::take()
{
    // pop_heap moves the top message to the back of the container and restores heap order for the
    // rest, so the back can be moved out and erased without a copy; the heap must not be empty.
    std::pop_heap(c.begin(), c.end(), comp);
    AsyncMessage next = std::move(c.back());
    c.pop_back();
    return next;
}

AsyncMessage AsyncTaskQueue::pop()
{
    return _queue.take();
}

AsyncWorkbench::AsyncWorkbench(std::shared_ptr<AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
                               std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter,
                               WorkbenchOptions options)
    : _hub(std::move(hub)),
      _tally(std::move(tally)),
      _catalog(std::move(catalog)),
      _arbiter(std::move(arbiter)),
      _options(options),
      _task_queue(options.task_queue_capacity, [this] { schedule_drain(); })
{
    if (!_hub) throw InvalidValueError("AsyncWorkbench needs an async hub");
}

AsyncWorkbench::~AsyncWorkbench()
{
    // Uses the name saved at start, because name() is pure virtual and cannot be called here.
    // detach does nothing if another endpoint holds that name now.
    if (_started) _hub->detach(_attached_name, this);
}

void AsyncWorkbench::start()
{
    if (_started) return;
    // The name is read here and not in the constructor, since name() is pure virtual and the
    // subclass is not yet built while the base is constructed.
    _attached_name = name();
    _hub->attach(_attached_name, this, _options.broadcast);
    _started = true;
}

void AsyncWorkbench::deliver(AsyncMessage message)
{
    if (message.type == MSG_TYPE_TASK) {
        // Tasks go through the queue so that those arriving within one turn start in priority
        // order; put_nowait's length_error propagates out of deliver.
        _task_queue.put_nowait(std::move(message));
    } else if (message.type == MSG_TYPE_RESULT) {
        // A result needs no ordering and gets its own coroutine on the hub's loop.
        asio::co_spawn(_hub->executor(), run_result(std::move(message)), asio::detached);
    } else {
        log().debug("AsyncWorkbench: {} ignores {} message {} from {}", _attached_name, message.type,
                    short_id(message.message_id), message.sender);
    }
}

// The queue orders what arrives within one turn; the drain, a turn later, starts a handler for
// each message, also for those a skill put into the queue itself.
void AsyncWorkbench::schedule_drain()
{
    // Many puts in one turn post a single drain. The flag is cleared when drain_tasks begins, so a
    // put made after that, even by a running handler, posts a new one.
    if (_drain_scheduled) return;
    _drain_scheduled = true;
    asio::post(_hub->executor(), [this] { drain_tasks(); });
}

void AsyncWorkbench::drain_tasks()
{
    _drain_scheduled = false;
    while (!_task_queue.empty()) asio::co_spawn(_hub->executor(), run_task(_task_queue.pop()), asio::detached);
}

asio::awaitable<void> AsyncWorkbench::run_task(AsyncMessage message)
{
    const auto started = std::chrono::steady_clock::now();
    ++_running_tasks;
    bool failed = false;
    // The handler gets the message itself; a failure is told by these two.
    const std::string message_id = message.message_id;
    const std::string sender = message.sender;
    try {
        // Both building the awaitable and awaiting it sit inside the try, so a throw from either
        // lands in the catch.
        auto handling = handle_task(std::move(message));
        co_await std::move(handling);
    } catch (const std::exception& error) {
        failed = true;
        note_failure("handle_task", message_id, sender, error);
    }
    --_running_tasks;
    // Failed tasks also count toward the timing. For example, tasks of 1 s and 3 s where one fails
    // give timed 2, total 4 s, an average of 2.0 and tasks_processed 1.
    ++_timed_tasks;
    _total_task_time += std::chrono::steady_clock::now() - started;
    if (!failed) ++_tasks_processed;
}

asio::awaitable<void> AsyncWorkbench::run_result(AsyncMessage message)
{
    const std::string message_id = message.message_id;
    const std::string sender = message.sender;
    try {
        auto handling = on_result(std::move(message));
        co_await std::move(handling);
    } catch (const std::exception& error) {
        note_failure("on_result", message_id, sender, error);
    }
}

void AsyncWorkbench::note_failure(const char* hook, const std::string& message_id, const std::string& sender,
                                  const std::exception& error)
{
    // Result handlers count here too, so tasks_failed can exceed the number of tasks received.
    ++_tasks_failed;
    log().error("AsyncWorkbench: {}: {} failed for message {} from {}: {}", _attached_name, hook,
                short_id(message_id), sender, support::describe_exception(error));
}

asio::awaitable<void> AsyncWorkbench::on_result(AsyncMessage message)
{
    log().debug("AsyncWorkbench: {} received result {} from {} (task {})", name(), short_id(message.message_id),
                message.sender, short_id(message.task_id));
    co_return;
}

Json AsyncWorkbench::get_metrics() const
{
    const double total = std::chrono::duration<double>(_total_task_time).count();
    // With no task timed yet, the average is 0.0 rather than a division by zero.
    return Json{{"agent", name()},
                {"is_busy", _running_tasks > 0},
                {"task_queue_size", _task_queue.qsize()},
                {"tasks_processed", _tasks_processed},
                {"tasks_failed", _tasks_failed},
                {"avg_processing_time_s", _timed_tasks ? total / static_cast<double>(_timed_tasks) : 0.0}};
}

SkillContext AsyncWorkbench::skill_context()
{
    SkillContext context;
    // Raw pointers borrowed from the agent's shared_ptrs; they stay valid while the agent lives
    // and are null where a component was not given.
    context.hub = _hub.get();
    context.tally = _tally.get();
    context.arbiter = _arbiter.get();
    context.catalog = _catalog.get();
    context.agent_name = name();
    context.agent = this;
    return context;
}

asio::awaitable<std::string> AsyncWorkbench::invoke_skill(std::string skill_name, Json args)
{
    // Without a catalog, the error text is returned as the skill's answer rather than thrown.
    if (!_catalog) co_return "[Error] Skill Registry not available.";
    auto invoking = _catalog->invoke(std::move(skill_name), std::move(args), skill_context());
    co_return co_await std::move(invoking);
}

asio::awaitable<void> AsyncWorkbench::publish_result(ResultPost post)
{
    // The post's fields are moved into the message, so the post is spent after this call.
    AsyncMessage message = AsyncMessage::result(name(), std::move(post.receiver), std::move(post.payload),
                                                {.task_id = std::move(post.task_id),
                                                 .session_id = std::move(post.session_id)});
    auto publishing = _hub->publish(std::move(message));
    co_await std::move(publishing);
}

}  // namespace quorix::host
