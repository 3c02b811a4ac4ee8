#pragma once
// What the skills need of the host's async message hub and async agent base. The host's concrete
// hub and agent base implement these; the built-in skills reach them through SkillContext::hub and
// SkillContext::agent and call nothing else of them. Every operation here runs on the async core's
// loop; only publish, invoke_skill and publish_result suspend.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorix/support/json.h"

namespace quorix::agents::async_core {

class AsyncMessage;

// Filters of AsyncHubInterface::get_messages; a filter left empty matches every message.
struct MessageQuery {
    std::optional<std::string> agent{};
    std::optional<std::string> msg_type{};
    std::optional<std::string> status{};
    std::optional<std::string> session_id{};
    std::size_t limit = 50;
};

class AsyncHubInterface {
public:
    virtual ~AsyncHubInterface() = default;

    // Delivers the message to its receiver: a task message to that agent's task handling, a result
    // message to its result handling; the receiver "broadcast" reaches every agent that takes
    // broadcasts.
    virtual asio::awaitable<void> publish(AsyncMessage message) = 0;

    // When it returns, `agent` receives the messages addressed to it, and the broadcasts as well
    // when `broadcast` is true.
    virtual void subscribe(std::string agent, bool broadcast) = 0;

    // Messages of the hub's log that match every given filter, at most query.limit of them, in log
    // order (empty when none match).
    virtual std::vector<AsyncMessage> get_messages(const MessageQuery& query) const = 0;

protected:
    AsyncHubInterface() = default;
    AsyncHubInterface(const AsyncHubInterface&) = default;
    AsyncHubInterface& operator=(const AsyncHubInterface&) = default;
};

// An agent's own queue of task messages.
class AsyncTaskQueueInterface {
public:
    virtual ~AsyncTaskQueueInterface() = default;

    // Puts the message into the queue at once, without waiting; throws when the queue cannot take it.
    virtual void put_nowait(AsyncMessage message) = 0;
    // The number of messages waiting in the queue.
    virtual std::size_t qsize() const = 0;

protected:
    AsyncTaskQueueInterface() = default;
    AsyncTaskQueueInterface(const AsyncTaskQueueInterface&) = default;
    AsyncTaskQueueInterface& operator=(const AsyncTaskQueueInterface&) = default;
};

// The result message an agent sends with publish_result; callers name the fields, as in
//   co_await agent.publish_result({.receiver = "main", .payload = p, .task_id = id, .session_id = s});
// The ids are kept as given, empty ones too, as AsyncMessage::result keeps them.
struct ResultPost {
    std::string receiver{};
    Json payload = Json::object();
    std::string task_id{};
    std::string session_id{};
};

class AsyncAgentInterface {
public:
    virtual ~AsyncAgentInterface() = default;

    // The agent's address on the hub.
    virtual std::string name() const = 0;

    virtual AsyncTaskQueueInterface& task_queue() = 0;

    // {"agent", "is_busy", "task_queue_size", "tasks_processed", "tasks_failed",
    //  "avg_processing_time_s"}: the agent's name, true while it works on a task, three integers
    // and a number of seconds.
    virtual Json get_metrics() const = 0;

    // Runs the registry's skill of that name with the argument map and this agent's full skill
    // context (AsyncCatalog::invoke) and returns the registry's text unchanged.
    virtual asio::awaitable<std::string> invoke_skill(std::string skill_name, Json args) = 0;

    // Sends a result message from this agent to post.receiver.
    virtual asio::awaitable<void> publish_result(ResultPost post) = 0;

protected:
    AsyncAgentInterface() = default;
    AsyncAgentInterface(const AsyncAgentInterface&) = default;
    AsyncAgentInterface& operator=(const AsyncAgentInterface&) = default;
};

}  // namespace quorix::agents::async_core
