/*
 * Implements the messaging, task-handling and delegation skills of the async core, and
 * get_toolchest, which hands out one new object of each of the twelve skill classes, including the
 * four LLM decision skills. Each execute first reads the components it needs from its SkillContext
 * and answers a missing one with an "[Error] ..." text; it then reads its arguments through the
 * detail helpers, which throw on a missing required value or a wrong type. The delegation skills
 * tie publishing on the hub to bookkeeping in the Tally, and they write to the Tally before
 * publishing so that a quick answer finds its record. The helpers in the anonymous namespace are
 * shared by several skills.
 */
#include "quorix/agents/async_core/toolchest.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quorix/agents/async_core/catalog.h"
#include "quorix/agents/async_core/host_interfaces.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/agents/async_core/toolchest_frame.h"
#include "quorix/agents/async_core/waybill.h"
#include "quorix/support/errors.h"
#include "quorix/support/quoted.h"

namespace quorix::agents::async_core {

using detail::arg_or;
using detail::find_arg;
using detail::plain_text;
using detail::property;
using detail::required_arg;
using detail::schema;
using detail::short_id;
using detail::take_arg;
using detail::take_required_arg;
using detail::text_arg;
using detail::text_arg_or;
using detail::text_value;

namespace {

// Two wordings: publish, subscribe and filter answer a missing hub with the "in context" text,
// while delegate_task and report_result use the shorter one.
const char* const NO_HUB_IN_CONTEXT = "[Error] Message Hub not available in context.";
const char* const NO_HUB = "[Error] Message Hub not available.";

// Shared by the publish, enqueue and delegate schemas, so all three offer the same three priority
// values to the LLM.
Json priority_enum()
{
    return Json::array({PRIORITY_LOW, PRIORITY_MEDIUM, PRIORITY_HIGH});
}

// {"task", "input", "context"}, taken out of the skill's arguments: the task text is required, the
// other two are "" when absent.
Json task_payload(Json& args)
{
    Json payload = Json::object();
    // The task is taken first, so a missing task throws before input or context are read.
    payload["task"] = take_required_arg(args, "task");
    payload["input"] = take_arg(args, "input", "");
    payload["context"] = take_arg(args, "context", "");
    return payload;
}

// A filter of filter_message: absent or null matches everything.
std::optional<std::string> filter_arg(const Json& args, std::string_view key)
{
    const Json* value = find_arg(args, key);
    if (!value || value->is_null()) return std::nullopt;
    // A present, non-null value must be text; a number or map makes text_value throw instead of
    // being used as a filter.
    return text_value(*value, key);
}

// Absent gives 50, the same default the schema offers. A float such as 5.0 or a string fails the
// integer check. A signed value such as -3 throws InvalidValueError, and an unsigned one is
// returned as it is.
std::size_t limit_arg(const Json& args)
{
    const Json* value = find_arg(args, "limit");
    if (!value) return 50;
    if (!value->is_number_integer())
        throw WrongTypeError("Argument 'limit' must be a whole number, not " + std::string(value->type_name()));
    if (value->is_number_unsigned()) return value->get<std::size_t>();
    const auto limit = value->get<std::int64_t>();
    if (limit < 0) throw InvalidValueError("Invalid limit " + std::to_string(limit) + "; expected 0 or more");
    return static_cast<std::size_t>(limit);
}

// Two decimals, an exact tie rounded to even (0.125 -> "0.12"). Sized to the number: a large
// average is written in full, not cut at a buffer's end.
std::string two_decimals(double value)
{
    // With a null buffer and size 0, snprintf only returns the length the text needs, for example
    // 10 for 1234567.891 ("1234567.89"). The second call writes those 10 characters plus the
    // terminator into size()+1 bytes, which std::string reserves past its size.
    const int length = std::snprintf(nullptr, 0, "%.2f", value);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.2f", value);
    return text;
}

}  // namespace

// ---- publish_message ---------------------------------------------------------------------------

std::string PublishMessageSkill::name() const
{
    return "publish_message";
}

std::string PublishMessageSkill::description() const
{
    return "Publish a message to the async Message Hub for delivery to a specific agent or broadcast.";
}

Json PublishMessageSkill::parameters() const
{
    Json properties = Json::object();
    properties["receiver"] = property("string", "Target agent name or 'broadcast'.");
    // The enum only guides the LLM; execute accepts any text as the type, because text_arg checks
    // the type but not the value.
    properties["msg_type"] = {{"type", "string"}, {"enum", Json::array({"task", "result", "event", "decision"})}};
    properties["payload"] = property("object", "Message payload dict.");
    properties["priority"] = {{"type", "string"}, {"enum", priority_enum()}, {"default", PRIORITY_MEDIUM}};
    properties["session_id"] = property("string", "Optional session ID.");
    return schema(std::move(properties), Json::array({"receiver", "msg_type", "payload"}));
}

asio::awaitable<std::string> PublishMessageSkill::execute(Json args, SkillContext context)
{
    // The context is checked before any argument is read, so a missing hub gives the error text
    // even when the arguments are bad.
    AsyncHubInterface* const hub = context.hub;
    const std::string agent_name = context.agent_name;
    if (!hub) co_return NO_HUB_IN_CONTEXT;

    AsyncMessageFields fields;
    fields.receiver = text_arg(args, "receiver");
    fields.type = text_arg(args, "msg_type");
    // The payload is kept as it was given, of any JSON type, and only its presence is required.
    fields.payload = take_required_arg(args, "payload");
    fields.priority = text_arg_or(args, "priority", std::string(PRIORITY_MEDIUM));
    fields.session_id = text_arg_or(args, "session_id", "");
    fields.sender = agent_name;
    AsyncMessage message(std::move(fields));
    // The reply text is built before the message is moved into publish, because message_id and
    // receiver are not readable afterwards.
    const std::string published = "Message published: " + short_id(message.message_id) + " → " + message.receiver;

    auto publishing = hub->publish(std::move(message));
    // An exception from publishing passes out of the skill, and the registry turns it into its own
    // error text.
    co_await std::move(publishing);
    co_return published;
}

// ---- subscribe_messages ------------------------------------------------------------------------

std::string SubscribeMessagesSkill::name() const
{
    return "subscribe_messages";
}

std::string SubscribeMessagesSkill::description() const
{
    return "Subscribe the agent to receive messages from the Message Hub.";
}

Json SubscribeMessagesSkill::parameters() const
{
    Json properties = Json::object();
    properties["broadcast"] = {{"type", "boolean"}, {"default", true}, {"description", "Subscribe to broadcasts."}};
    return schema(std::move(properties), Json::array());
}

asio::awaitable<std::string> SubscribeMessagesSkill::execute(Json args, SkillContext context)
{
    AsyncHubInterface* const hub = context.hub;
    const std::string agent_name = context.agent_name;
    if (!hub) co_return NO_HUB_IN_CONTEXT;

    // Any value counts by its truth; the text shows it as it was given.
    const Json broadcast = arg_or(args, "broadcast", true);
    // The hub receives the truth value, while the reply shows the argument as it was given.
    hub->subscribe(agent_name, detail::truthy(broadcast));
    co_return "Agent " + support::repr(agent_name) + " subscribed to hub (broadcast=" + plain_text(broadcast) + ")";
}

// ---- filter_message ----------------------------------------------------------------------------

std::string FilterMessageSkill::name() const
{
    return "filter_message";
}

std::string FilterMessageSkill::description() const
{
    return "Query the Message Hub log with optional filters (agent, type, status, session).";
}

Json FilterMessageSkill::parameters() const
{
    Json properties = Json::object();
    properties["agent"] = property("string", "Filter by agent name.");
    properties["msg_type"] = property("string", "Filter by message type.");
    properties["status"] = property("string", "Filter by status.");
    properties["session_id"] = property("string", "Filter by session ID.");
    properties["limit"] = {{"type", "integer"}, {"default", 50}, {"description", "Max results."}};
    return schema(std::move(properties), Json::array());
}

asio::awaitable<std::string> FilterMessageSkill::execute(Json args, SkillContext context)
{
    AsyncHubInterface* const hub = context.hub;
    if (!hub) co_return NO_HUB_IN_CONTEXT;

    MessageQuery query;
    query.agent = filter_arg(args, "agent");
    query.msg_type = filter_arg(args, "msg_type");
    query.status = filter_arg(args, "status");
    query.session_id = filter_arg(args, "session_id");
    // A bad limit throws here, before the hub is queried at all.
    query.limit = limit_arg(args);
    const std::vector<AsyncMessage> messages = hub->get_messages(query);
    if (messages.empty()) co_return "No messages found matching filters.";

    std::string text = "Found " + std::to_string(messages.size()) + " message(s):";
    // Only the last LISTED_MESSAGES are listed. For example, 23 matches give first = 13, so
    // entries 13 to 22 are shown after "Found 23 message(s):", followed by "... and 13 more".
    const std::size_t first = messages.size() > LISTED_MESSAGES ? messages.size() - LISTED_MESSAGES : 0;
    for (std::size_t i = first; i < messages.size(); ++i) {
        const AsyncMessage& message = messages[i];
        text += "\n  [" + short_id(message.message_id) + "] " + message.sender + " → " + message.receiver +
                " type=" + message.type + " status=" + message.status + " priority=" + message.priority;
    }
    if (first > 0) text += "\n  ... and " + std::to_string(first) + " more";
    co_return text;
}

// ---- enqueue_task ------------------------------------------------------------------------------

std::string EnqueueTaskSkill::name() const
{
    return "enqueue_task";
}

std::string EnqueueTaskSkill::description() const
{
    return "Enqueue a task message into the agent's local task queue for processing.";
}

Json EnqueueTaskSkill::parameters() const
{
    Json properties = Json::object();
    properties["task"] = property("string", "Task description.");
    properties["input"] = property("string", "Task input data.");
    properties["context"] = property("string", "Task context.");
    properties["priority"] = {{"type", "string"}, {"enum", priority_enum()}, {"default", PRIORITY_MEDIUM}};
    return schema(std::move(properties), Json::array({"task"}));
}

asio::awaitable<std::string> EnqueueTaskSkill::execute(Json args, SkillContext context)
{
    AsyncAgentInterface* const agent = context.agent;
    const std::string agent_name = context.agent_name;
    if (!agent) co_return "[Error] Agent reference not available in context.";

    Json payload = task_payload(args);
    const std::string priority = text_arg_or(args, "priority", std::string(PRIORITY_MEDIUM));
    // The calling agent is both the sender and the receiver, since the task goes into its own
    // queue rather than through the hub.
    AsyncMessage message = AsyncMessage::task(agent_name, agent_name, std::move(payload), {.priority = priority});
    // The id is copied now because the message is moved into the queue below.
    const std::string task_id = message.task_id;

    // Nothing suspends here, so the size read after the put counts the message just queued.
    std::string text;
    // Only errors from reaching the queue, putting the message or reading the size become an
    // "[Error]" text here; argument errors above were already thrown to the registry.
    try {
        AsyncTaskQueueInterface& queue = agent->task_queue();
        queue.put_nowait(std::move(message));
        text = "Task enqueued: " + short_id(task_id) + " (queue size: " + std::to_string(queue.qsize()) + ")";
    } catch (const std::exception& e) {
        text = std::string("[Error] Could not enqueue task: ") + e.what();
    }
    co_return text;
}

// ---- execute_task ------------------------------------------------------------------------------

std::string ExecuteTaskSkill::name() const
{
    return "execute_task";
}

std::string ExecuteTaskSkill::description() const
{
    return "Execute another skill by name with given arguments. Meta-skill for dynamic dispatch.";
}

Json ExecuteTaskSkill::parameters() const
{
    Json properties = Json::object();
    properties["skill_name"] = property("string", "Name of the skill to execute.");
    properties["skill_args"] = property("object", "Arguments for the skill.");
    return schema(std::move(properties), Json::array({"skill_name"}));
}

asio::awaitable<std::string> ExecuteTaskSkill::execute(Json args, SkillContext context)
{
    AsyncCatalog* const catalog = context.catalog;
    if (!catalog) co_return "[Error] Skill registry not available in context.";

    // The arguments are read before the depth check, so a non-text skill_name throws its type
    // error even at the limit.
    std::string skill_name = text_arg(args, "skill_name");
    Json skill_args = arg_or(args, "skill_args", Json::object());
    // The top-level call runs at depth 0. Depths 0 through 15 pass, and the call that would run at
    // depth 16 throws, which bounds chains that name this skill again.
    if (context.skill_depth >= MAX_DEPTH)
        throw std::runtime_error("Skill calls nested more than " + std::to_string(MAX_DEPTH) + " levels deep");

    // The copy keeps the caller's hub, agent, tally and catalog, so the inner skill sees the same
    // components with only the depth raised.
    SkillContext inner = context;
    inner.skill_depth = context.skill_depth + 1;
    auto running = catalog->invoke(std::move(skill_name), std::move(skill_args), std::move(inner));
    co_return co_await std::move(running);
}

// ---- idle_scheduler ----------------------------------------------------------------------------

std::string IdleSchedulerSkill::name() const
{
    return "idle_scheduler";
}

std::string IdleSchedulerSkill::description() const
{
    return "Check agent idle status, task queue depth, and execution metrics.";
}

Json IdleSchedulerSkill::parameters() const
{
    return schema(Json::object(), Json::array());
}

// The arguments are ignored; everything comes from the agent's metrics map.
asio::awaitable<std::string> IdleSchedulerSkill::execute(Json, SkillContext context)
{
    AsyncAgentInterface* const agent = context.agent;
    if (!agent) co_return "[Error] Agent reference not available.";

    const Json metrics = agent->get_metrics();
    // All six keys must be present in the metrics, and a missing one throws through required_arg.
    const Json& name = required_arg(metrics, "agent");
    const Json& busy = required_arg(metrics, "is_busy");
    const Json& queued = required_arg(metrics, "task_queue_size");
    const Json& processed = required_arg(metrics, "tasks_processed");
    const Json& failed = required_arg(metrics, "tasks_failed");
    const Json& average = required_arg(metrics, "avg_processing_time_s");
    // Only the average is type-checked, because two_decimals needs a double; the other metrics are
    // shown through plain_text whatever their type.
    if (!average.is_number())
        throw WrongTypeError("Metric 'avg_processing_time_s' must be a number, not " +
                             std::string(average.type_name()));

    co_return "Agent: " + plain_text(name) + "\nStatus: " + (detail::truthy(busy) ? "busy" : "idle") +
        "\nTask queue: " + plain_text(queued) + " pending" + "\nProcessed: " + plain_text(processed) +
        " (failed: " + plain_text(failed) + ")" + "\nAvg time: " + two_decimals(average.get<double>()) + "s";
}

// ---- delegate_task -----------------------------------------------------------------------------

std::string DelegateTaskSkill::name() const
{
    return "delegate_task";
}

std::string DelegateTaskSkill::description() const
{
    return "Delegate a task to another agent via the Message Hub. The task message is published and the target "
           "agent picks it up.";
}

Json DelegateTaskSkill::parameters() const
{
    Json properties = Json::object();
    properties["target_agent"] = property("string", "Agent to delegate to.");
    properties["task"] = property("string", "Task description.");
    properties["input"] = property("string", "Input data for the task.");
    properties["context"] = property("string", "Background context.");
    properties["priority"] = {{"type", "string"}, {"enum", priority_enum()}, {"default", PRIORITY_HIGH}};
    properties["session_id"] = property("string", "Session ID for tracking.");
    return schema(std::move(properties), Json::array({"target_agent", "task"}));
}

asio::awaitable<std::string> DelegateTaskSkill::execute(Json args, SkillContext context)
{
    AsyncHubInterface* const hub = context.hub;
    const std::string agent_name = context.agent_name;
    Tally* const tally = context.tally;
    // Only the hub is required. Without a Tally the task is still published, just not tracked in a
    // session.
    if (!hub) co_return NO_HUB;

    const std::string target = text_arg(args, "target_agent");
    Json payload = task_payload(args);
    // Agents that pass a task on count the passes; it is no parameter offered to an LLM.
    if (const Json* hops = find_arg(args, PAYLOAD_HOPS)) payload[std::string(PAYLOAD_HOPS)] = *hops;
    const std::string session_id = text_arg_or(args, "session_id", "");
    const std::string priority = text_arg_or(args, "priority", std::string(PRIORITY_HIGH));
    // An agent that waits for the task's answer may name the task's id beforehand, so that even an
    // answer coming back at once finds it; like the hop count, no parameter offered to an LLM.
    const Json* given_id = find_arg(args, "task_id");
    AsyncMessage message = AsyncMessage::task(
        agent_name, target, std::move(payload),
        {.session_id = session_id,
         .priority = priority,
         .task_id = given_id && given_id->is_string() ? given_id->get<std::string>() : std::string()});
    const std::string task_id = message.task_id;

    // Pending before it is published, so a result that comes back at once finds its task.
    const bool registered = tally && !session_id.empty();
    if (registered) tally->register_task(session_id, task_id, target);

    try {
        auto publishing = hub->publish(std::move(message));
        co_await std::move(publishing);
    } catch (const std::exception& e) {
        // No answer can come for a task that never left: the session must not wait for it.
        if (registered && !is_cancellation(e))
            tally->record_error(session_id, task_id, target, std::string("Task could not be published: ") + e.what());
        // The exception is rethrown in either case, so the caller's registry reports the failure.
        throw;
    }
    co_return "Task delegated to " + support::repr(target) + ": " + short_id(task_id) + " (priority: " + priority + ")";
}

// ---- report_result -----------------------------------------------------------------------------

std::string ReportResultSkill::name() const
{
    return "report_result";
}

std::string ReportResultSkill::description() const
{
    return "Report a task result back to the sender via the Message Hub.";
}

Json ReportResultSkill::parameters() const
{
    Json properties = Json::object();
    properties["receiver"] = property("string", "Agent to report to.");
    properties["result"] = property("string", "Result text.");
    properties["task_id"] = property("string", "Original task ID.");
    properties["session_id"] = property("string", "Session ID.");
    return schema(std::move(properties), Json::array({"receiver", "result"}));
}

asio::awaitable<std::string> ReportResultSkill::execute(Json args, SkillContext context)
{
    AsyncHubInterface* const hub = context.hub;
    const std::string agent_name = context.agent_name;
    Tally* const tally = context.tally;
    if (!hub) co_return NO_HUB;

    const std::string receiver = text_arg(args, "receiver");
    const std::string result = text_arg(args, "result");
    const Json* failed_arg = find_arg(args, "failed");
    // Absent or false means success. Any value whose truth is true switches the report to an
    // error.
    const bool failed = failed_arg && detail::truthy(*failed_arg);
    Json payload = Json::object();
    payload["result"] = result;
    // On failure the same text goes out both as the result and under PAYLOAD_ERROR, so a receiver
    // that checks either key sees it.
    if (failed) payload[std::string(PAYLOAD_ERROR)] = result;
    payload["origin_agent"] = agent_name;
    const std::string task_id = text_arg_or(args, "task_id", "");
    const std::string session_id = text_arg_or(args, "session_id", "");
    AsyncMessage message = AsyncMessage::result(agent_name, receiver, std::move(payload),
                                                {.task_id = task_id, .session_id = session_id});

    // Recorded before it is published; a failed publish leaves the record in place.
    if (tally && !session_id.empty() && !task_id.empty()) {
        if (failed) tally->record_error(session_id, task_id, agent_name, result);
        else tally->record_result(session_id, task_id, agent_name, result);
    }

    // A failed publish throws after the Tally record is already written, and that record stays in
    // place.
    auto publishing = hub->publish(std::move(message));
    co_await std::move(publishing);
    co_return "Result reported to " + support::repr(receiver) + " (task: " + short_id(task_id) + ")";
}

// ---- the list ----------------------------------------------------------------------------------

std::vector<AsyncSkillPtr> get_toolchest()
{
    // These are new objects on every call, in the header's order: the eight skills implemented
    // above, then the four LLM skills. Returning shared pointers lets the registry share one
    // stateless object among every caller.
    return {std::make_shared<PublishMessageSkill>(), std::make_shared<SubscribeMessagesSkill>(),
            std::make_shared<FilterMessageSkill>(),  std::make_shared<EnqueueTaskSkill>(),
            std::make_shared<ExecuteTaskSkill>(),    std::make_shared<IdleSchedulerSkill>(),
            std::make_shared<DelegateTaskSkill>(),   std::make_shared<ReportResultSkill>(),
            std::make_shared<LLMPlanSkill>(),        std::make_shared<LLMRouteSkill>(),
            std::make_shared<LLMDecideSkill>(),      std::make_shared<LLMSummarizeSkill>()};
}

}  // namespace quorix::agents::async_core
