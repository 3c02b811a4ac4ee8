/*
 * Tests the twelve skills from get_toolchest by calling them through an AsyncCatalog with a
 * SkillContext wired to fakes. The fakes are a hub that records publishes, subscriptions and
 * queries, an agent with a bounded queue and fixed metrics, and a real Tally holding the sessions.
 * Each call runs one coroutine to its end: on a private loop through run, or, for the LLM skills,
 * through AsyncRuntime::block_on, with an Arbiter whose model answers from a Script. The tests pin
 * exact answer texts, what each skill touched, and in which order. They use FakeHub::on_publish to
 * see session state at the moment of publishing. Argument and context errors come back as text;
 * only a cancelled publish escapes as an exception.
 */
#include "quorix/agents/async_core/toolchest.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/catalog.h"
#include "run_alone.h"
#include "quorix/agents/async_core/host_interfaces.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/agents/async_core/waybill.h"

// g++ 12 pairs asio's coroutine frame allocation with the frame's own operator delete in some
// coroutines of this file: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using quorix::Json;
using namespace quorix::agents::async_core;

// Runs one coroutine to its end on a loop of its own.
template <class T>
T run(asio::awaitable<T> work)
{
    // Any exception the coroutine ends with reaches the caller, which is how the cancelled-publish
    // case in the delegation tests observes asio::system_error through Components::call.
    return quorix::agents::async_core::testing::run_alone(std::move(work));
}

// Stands in for the message hub. Every call is kept so a test can read afterwards exactly what a
// skill asked of it.
class FakeHub : public AsyncHubInterface {
public:
    asio::awaitable<void> publish(AsyncMessage message) override
    {
        // The observer runs before the failure checks, so a test can snapshot session state as it
        // stood when the skill reached publish, even when that publish then fails.
        if (on_publish) on_publish(message);
        // If both failure and cancelled are set, failure wins and the call ends with
        // runtime_error. A failed or cancelled publish never reaches published.
        if (failure) throw std::runtime_error(*failure);
        // Ends the awaitable the way a cancelled asio operation does. The delegation tests expect
        // this error to pass through the catalog unchanged rather than becoming an error text.
        if (cancelled) throw asio::system_error(asio::error::operation_aborted);
        published.push_back(std::move(message));
        co_return;
    }
    void subscribe(std::string agent, bool broadcast) override
    {
        subscriptions.emplace_back(std::move(agent), broadcast);
    }
    // Returns answer whatever the query says, so no filtering happens here. The tests check only
    // the query the skill built and how it formats the answer.
    std::vector<AsyncMessage> get_messages(const MessageQuery& query) const override
    {
        queries.push_back(query);
        return answer;
    }

    std::vector<AsyncMessage> published;
    std::vector<std::pair<std::string, bool>> subscriptions;
    std::vector<AsyncMessage> answer;  // what get_messages returns
    // Mutable because get_messages is const yet must record each query.
    mutable std::vector<MessageQuery> queries;
    std::function<void(const AsyncMessage&)> on_publish;
    std::optional<std::string> failure;  // publish throws this text
    bool cancelled = false;               // publish ends as a cancelled operation
};

// A task queue whose put_nowait throws length_error once size reaches capacity. With capacity 0,
// every put fails, which the enqueue tests use to reach the skill's queue-error text.
class FakeQueue : public AsyncTaskQueueInterface {
public:
    void put_nowait(AsyncMessage message) override
    {
        if (messages.size() >= capacity) throw std::length_error("queue full");
        messages.push_back(std::move(message));
    }
    std::size_t qsize() const override { return messages.size(); }

    std::vector<AsyncMessage> messages;
    std::size_t capacity = 100;
};

// An agent as the host's agent base builds it: skill calls go through the registry with the
// agent's whole context.
class FakeAgent : public AsyncAgentInterface {
public:
    // The name is what name() reports. The skills tested here take the caller's name from
    // SkillContext::agent_name instead.
    explicit FakeAgent(std::string name = "coder") : _name(std::move(name)) {}

    std::string name() const override { return _name; }
    AsyncTaskQueueInterface& task_queue() override { return queue; }
    Json get_metrics() const override { return metrics; }
    asio::awaitable<std::string> invoke_skill(std::string skill_name, Json args) override
    {
        // Goes through the catalog held in the agent's own context and hands that whole context
        // on, so skills run this way share its hub, tally, arbiter and nesting depth. It requires
        // context.catalog to be set, which Components and RoutedComponents do.
        auto running = context.catalog->invoke(std::move(skill_name), std::move(args), context);
        co_return co_await std::move(running);
    }
    asio::awaitable<void> publish_result(ResultPost) override { co_return; }

    FakeQueue queue;
    // The idle_scheduler test expects exactly these values in its report: is_busy false gives
    // "idle", then 2 pending, 5 processed, 1 failed, and 1.5 shown as "1.50s".
    Json metrics = {{"agent", "coder"},      {"is_busy", false},   {"task_queue_size", 2},
                    {"tasks_processed", 5}, {"tasks_failed", 1}, {"avg_processing_time_s", 1.5}};
    // Default-constructed until Components assigns it, so a bare FakeAgent cannot invoke skills.
    SkillContext context;

private:
    std::string _name;
};

// The components an agent "coder" works with, wired as the host wires them.
struct Components {
    FakeHub hub;
    Tally tally;
    AsyncCatalog catalog;
    FakeAgent agent;

    Components()
    {
        // The catalog is filled first, and the agent then gets the default "coder" context. Skills
        // reached through agent.invoke_skill therefore see the same hub, tally and catalog as
        // direct calls.
        catalog.register_many(get_toolchest());
        agent.context = context();
    }

    // Builds a fresh context pointing at this object's members. agent_name may differ from
    // agent.name(), which lets tests act as "main" with the same agent. No arbiter is set here, so
    // the LLM skills answer that the router is missing.
    SkillContext context(std::string agent_name = "coder")
    {
        SkillContext c;
        c.hub = &hub;
        c.tally = &tally;
        c.catalog = &catalog;
        c.agent_name = std::move(agent_name);
        c.agent = &agent;
        return c;
    }

    // Through the registry, as agents call skills: errors come back as texts.
    std::string call(const std::string& skill, Json args) { return call(skill, std::move(args), context()); }
    // Taking an explicit context lets a test clear one member, such as tally or agent_name, to
    // reach one particular branch of a skill.
    std::string call(const std::string& skill, Json args, SkillContext c)
    {
        return run(catalog.invoke(skill, std::move(args), std::move(c)));
    }
};

// Builds a message with only these four fields set. The filter test relies on it having status
// "pending" and a message_id of at least eight characters.
AsyncMessage logged(std::string sender, std::string receiver, std::string type = "task",
                    std::string priority = "medium")
{
    AsyncMessageFields fields;
    fields.sender = std::move(sender);
    fields.receiver = std::move(receiver);
    fields.type = std::move(type);
    fields.priority = std::move(priority);
    return AsyncMessage(std::move(fields));
}

// Takes args by value and replaces one key, so each bad-argument case differs from a known good
// set in one field only.
Json with(Json args, const std::string& key, Json value)
{
    args[key] = std::move(value);
    return args;
}

// rfind from position 0 can only match at the start, so this is a prefix test. An empty prefix
// matches any text.
bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// ---- the frame ----------------------------------------------------------------------------------

TEST(Toolchest, EachSkillAnswersAnEmptyContextWithItsOwnErrorAndTouchesNothing)
{
    // Each case is one skill, arguments valid for its schema, and the exact text it must answer
    // with no context members set.
    struct Case {
        std::string skill;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases{
        {"publish_message", {{"receiver", "coder"}, {"msg_type", "task"}, {"payload", Json::object()}},
         "[Error] Message Hub not available in context."},
        {"subscribe_messages", Json::object(), "[Error] Message Hub not available in context."},
        {"filter_message", Json::object(), "[Error] Message Hub not available in context."},
        {"enqueue_task", {{"task", "t"}}, "[Error] Agent reference not available in context."},
        {"execute_task", {{"skill_name", "idle_scheduler"}}, "[Error] Skill registry not available in context."},
        {"idle_scheduler", Json::object(), "[Error] Agent reference not available."},
        {"delegate_task", {{"target_agent", "coder"}, {"task", "t"}, {"session_id", "s"}},
         "[Error] Message Hub not available."},
        {"report_result", {{"receiver", "main"}, {"result", "r"}, {"task_id", "t"}, {"session_id", "s"}},
         "[Error] Message Hub not available."},
        {"llm_plan", {{"user_request", "r"}}, "[Error] LLM Router not available."},
        {"llm_route", {{"agent_name", "coder"}, {"agent_role", "r"}, {"message", Json::object()}},
         "[Error] LLM Router not available."},
        {"llm_decide", {{"session_id", "s"}}, "[Error] LLM Router not available."},
        {"llm_summarize", {{"user_request", "r"}}, "[Error] LLM Router not available."},
    };
    // Ties the case list to the toolchest, so adding a skill without a case here fails the test.
    ASSERT_EQ(cases.size(), get_toolchest().size());
    for (const auto& c : cases) {
        // A fresh catalog for every case, invoked without a context argument, so every pointer in
        // the context the skill sees is null.
        AsyncCatalog catalog;
        catalog.register_many(get_toolchest());
        EXPECT_EQ(run(catalog.invoke(c.skill, c.args)), c.error) << c.skill;
    }

    // The delegation skills check the hub before the session manager they were also given.
    Components parts;
    const auto session = parts.tally.create_session();
    // Only the tally is set, so the answer must be the hub error. This shows the hub is checked
    // before the session manager.
    SkillContext only_tally;
    only_tally.tally = &parts.tally;
    for (const auto& c : cases) {
        if (c.skill != "delegate_task" && c.skill != "report_result") continue;
        Json args = c.args;
        // A real session id, so a missing hub is the only reason left for the call to fail.
        args["session_id"] = session->session_id;
        EXPECT_EQ(parts.call(c.skill, args, only_tally), c.error);
    }
    // The session stays untouched, showing the hub check comes before any registration or result
    // recording.
    EXPECT_TRUE(session->pending_tasks.empty());
    EXPECT_TRUE(session->results.empty());
    EXPECT_TRUE(session->history.empty());
}

// Each read of parameters must yield an independent Json. Editing one copy must not change what
// later reads return.
TEST(Toolchest, ParametersAreANewMapOnEveryRead)
{
    for (const auto& skill : get_toolchest()) {
        Json first = skill->parameters();
        const Json second = skill->parameters();
        EXPECT_EQ(first, second) << skill->name();
        // A key added to this copy must not appear in the next call's result.
        first["properties"]["extra"] = Json::object();
        EXPECT_EQ(skill->parameters(), second) << skill->name();
        // These key-order checks hold only if Json keeps members in insertion order. A sorted map
        // would put "properties" first.
        EXPECT_EQ(first.begin().key(), "type");
        EXPECT_EQ(std::next(first.begin()).key(), "properties");
        EXPECT_EQ(std::next(first.begin(), 2).key(), "required");
    }
}

TEST(Toolchest, SchemasKeepTheirMembersInOrder)
{
    // Comparing the whole dump fixes member order, spelling, enums and defaults at once, not just
    // the content.
    EXPECT_EQ(PublishMessageSkill().parameters().dump(),
              R"({"type":"object","properties":{)"
              R"("receiver":{"type":"string","description":"Target agent name or 'broadcast'."},)"
              R"("msg_type":{"type":"string","enum":["task","result","event","decision"]},)"
              R"("payload":{"type":"object","description":"Message payload dict."},)"
              R"("priority":{"type":"string","enum":["low","medium","high"],"default":"medium"},)"
              R"("session_id":{"type":"string","description":"Optional session ID."}},)"
              R"("required":["receiver","msg_type","payload"]})");
    EXPECT_EQ(SubscribeMessagesSkill().parameters()["properties"]["broadcast"].dump(),
              R"({"type":"boolean","default":true,"description":"Subscribe to broadcasts."})");
    EXPECT_EQ(FilterMessageSkill().parameters()["properties"]["limit"].dump(),
              R"({"type":"integer","default":50,"description":"Max results."})");
    // A skill without arguments still has empty "properties" and "required" members.
    EXPECT_EQ(IdleSchedulerSkill().parameters().dump(), R"({"type":"object","properties":{},"required":[]})");
    EXPECT_EQ(DelegateTaskSkill().parameters()["properties"]["priority"].dump(),
              R"({"type":"string","enum":["low","medium","high"],"default":"high"})");

    // required lists per skill. filter_message has none, so every filter argument is optional.
    const std::vector<std::pair<AsyncSkillPtr, Json>> required{
        {std::make_shared<EnqueueTaskSkill>(), Json::array({"task"})},
        {std::make_shared<ExecuteTaskSkill>(), Json::array({"skill_name"})},
        {std::make_shared<DelegateTaskSkill>(), Json::array({"target_agent", "task"})},
        {std::make_shared<ReportResultSkill>(), Json::array({"receiver", "result"})},
        {std::make_shared<FilterMessageSkill>(), Json::array()},
    };
    for (const auto& [skill, names] : required) EXPECT_EQ(skill->parameters()["required"], names) << skill->name();
}

// ---- messaging ----------------------------------------------------------------------------------

TEST(Messaging, PublishBuildsTheMessageFromTheArgumentsAndTheCallingAgent)
{
    Components parts;
    // The context names "main" while the agent is "coder", showing the sender comes from
    // SkillContext::agent_name.
    const std::string text = parts.call(
        "publish_message", {{"receiver", "coder"}, {"msg_type", "task"}, {"payload", {{"task", "write"}}}},
        parts.context("main"));

    ASSERT_EQ(parts.hub.published.size(), 1u);
    const AsyncMessage& sent = parts.hub.published[0];
    // The answer shows only the first eight characters of the new message_id.
    EXPECT_EQ(text, "Message published: " + sent.message_id.substr(0, 8) + " → coder");
    EXPECT_EQ(sent.sender, "main");
    EXPECT_EQ(sent.receiver, "coder");
    EXPECT_EQ(sent.type, "task");
    EXPECT_EQ(sent.priority, "medium");
    // Unset optional arguments give an empty session_id and priority "medium". New messages start
    // with status "pending".
    EXPECT_EQ(sent.session_id, "");
    EXPECT_EQ(sent.status, "pending");
    EXPECT_EQ(sent.payload, (Json{{"task", "write"}}));

    SkillContext anonymous = parts.context();
    // Resets agent_name to SkillContext's default value, for which the skills name the sender
    // "unknown".
    anonymous.agent_name = SkillContext{}.agent_name;
    parts.call("publish_message",
               {{"receiver", "broadcast"}, {"msg_type", "event"}, {"payload", Json::object()},
                {"priority", "high"}, {"session_id", "s1"}},
               anonymous);
    ASSERT_EQ(parts.hub.published.size(), 2u);
    EXPECT_EQ(parts.hub.published[1].sender, "unknown");
    EXPECT_EQ(parts.hub.published[1].priority, "high");
    EXPECT_EQ(parts.hub.published[1].session_id, "s1");
}

TEST(Messaging, PublishRefusesBadMessagesBeforePublishing)
{
    Components parts;
    const Json good = {{"receiver", "coder"}, {"msg_type", "task"}, {"payload", Json::object()}};
    struct Case {
        Json args;
        std::string error_start;
    };
    // A missing key is reported as its name in quotes, followed by a newline and more text. Cases
    // one and two show a missing key is found before payload's wrong type matters, checking keys
    // in the order receiver, msg_type, payload.
    const std::vector<Case> cases{
        {Json{{"payload", 1}}, "[Error in publish_message] 'receiver'\n"},
        {Json{{"receiver", "coder"}, {"payload", 1}}, "[Error in publish_message] 'msg_type'\n"},
        {Json{{"receiver", "coder"}, {"msg_type", "task"}}, "[Error in publish_message] 'payload'\n"},
        {with(good, "msg_type", "status"), "[Error in publish_message] Invalid message type 'status'"},
        {with(good, "priority", "urgent"), "[Error in publish_message] Invalid priority 'urgent'"},
        {with(good, "receiver", 7), "[Error in publish_message] Argument 'receiver' must be a text"},
    };
    for (const auto& c : cases) {
        const std::string text = parts.call("publish_message", c.args);
        EXPECT_TRUE(starts_with(text, c.error_start)) << text;
    }
    // No case got as far as publishing, so all validation happens before the hub is called.
    EXPECT_TRUE(parts.hub.published.empty());
}

TEST(Messaging, SubscribeNamesTheCallingAgentAndShowsTheFlag)
{
    Components parts;
    // The flag is spelled True or False in the answer, not as a JSON boolean.
    EXPECT_EQ(parts.call("subscribe_messages", Json::object()), "Agent 'coder' subscribed to hub (broadcast=True)");
    EXPECT_EQ(parts.call("subscribe_messages", {{"broadcast", false}}),
              "Agent 'coder' subscribed to hub (broadcast=False)");
    SkillContext anonymous = parts.context();
    anonymous.agent_name = SkillContext{}.agent_name;
    EXPECT_EQ(parts.call("subscribe_messages", Json::object(), anonymous),
              "Agent 'unknown' subscribed to hub (broadcast=True)");
    // An explicit empty name is kept as it is. Only the context's default becomes "unknown".
    EXPECT_EQ(parts.call("subscribe_messages", Json::object(), parts.context("")),
              "Agent '' subscribed to hub (broadcast=True)");
    // One hub subscription per call, in call order, including the empty name.
    EXPECT_EQ(parts.hub.subscriptions, (std::vector<std::pair<std::string, bool>>{
                                           {"coder", true}, {"coder", false}, {"unknown", true}, {"", true}}));
}

TEST(Messaging, FilterAsksWithTheArgumentsAndNoFilterForAnAbsentOne)
{
    Components parts;
    // An empty hub answer gives this fixed sentence rather than a zero count.
    EXPECT_EQ(parts.call("filter_message", Json::object()), "No messages found matching filters.");
    parts.call("filter_message", {{"agent", "main"}, {"msg_type", "task"}, {"status", "done"},
                                  {"session_id", "s"}, {"limit", 5}});
    ASSERT_EQ(parts.hub.queries.size(), 2u);
    const MessageQuery& all = parts.hub.queries[0];
    // Absent arguments leave the query's optional filters unset rather than set to empty texts.
    // limit defaults to 50.
    EXPECT_FALSE(all.agent || all.msg_type || all.status || all.session_id);
    EXPECT_EQ(all.limit, 50u);
    const MessageQuery& some = parts.hub.queries[1];
    EXPECT_EQ(some.agent, "main");
    EXPECT_EQ(some.msg_type, "task");
    EXPECT_EQ(some.status, "done");
    EXPECT_EQ(some.session_id, "s");
    EXPECT_EQ(some.limit, 5u);

    // A negative limit is refused with its value, instead of being passed to the hub.
    EXPECT_TRUE(starts_with(parts.call("filter_message", {{"limit", -1}}),
                            "[Error in filter_message] Invalid limit -1"));
}

TEST(Messaging, FilterListsTheLastTenAndCountsTheRest)
{
    // 3 and 10 list everything. 12 lists only the last ten and counts the two before them.
    for (const std::size_t count : {3u, 10u, 12u}) {
        Components parts;
        for (std::size_t i = 0; i < count; ++i)
            parts.hub.answer.push_back(logged("main", "agent" + std::to_string(i + 1), "task", "high"));

        const std::string text = parts.call("filter_message", Json::object());
        std::string expected = "Found " + std::to_string(count) + " message(s):";
        // For 12 messages, first is 2, so agent3 through agent12 are listed in hub order, followed
        // by "... and 2 more".
        const std::size_t first = count > 10 ? count - 10 : 0;
        for (std::size_t i = first; i < count; ++i) {
            const AsyncMessage& m = parts.hub.answer[i];
            expected += "\n  [" + m.message_id.substr(0, 8) + "] main → agent" + std::to_string(i + 1) +
                        " type=task status=pending priority=high";
        }
        if (count == 12) expected += "\n  ... and 2 more";
        EXPECT_EQ(text, expected) << count;
    }
}

// ---- task handling ------------------------------------------------------------------------------

TEST(TaskHandling, EnqueuePutsATaskForTheAgentItselfIntoItsQueue)
{
    Components parts;
    // enqueue_task puts the task into the agent's own queue, not onto the hub, as the empty
    // published list confirms.
    const std::string text = parts.call("enqueue_task", {{"task", "tidy up"}});
    ASSERT_EQ(parts.agent.queue.messages.size(), 1u);
    const AsyncMessage& queued = parts.agent.queue.messages[0];
    // The size shown is the queue's qsize after the put: 1 here.
    EXPECT_EQ(text, "Task enqueued: " + queued.task_id.substr(0, 8) + " (queue size: 1)");
    EXPECT_EQ(queued.type, "task");
    EXPECT_EQ(queued.sender, "coder");
    EXPECT_EQ(queued.receiver, "coder");
    EXPECT_EQ(queued.priority, "medium");
    EXPECT_EQ(queued.session_id, "");
    // Payload members come in the order task, input, context, with empty texts for arguments not
    // given.
    EXPECT_EQ(queued.payload.dump(), R"({"task":"tidy up","input":"","context":""})");
    EXPECT_TRUE(parts.hub.published.empty());

    SkillContext anonymous = parts.context();
    anonymous.agent_name = SkillContext{}.agent_name;
    EXPECT_EQ(parts.call("enqueue_task", {{"task", "t"}, {"input", "i"}, {"priority", "low"}}, anonymous)
                  .substr(0, 15),
              "Task enqueued: ");
    const AsyncMessage& second = parts.agent.queue.messages.at(1);
    EXPECT_EQ(second.sender, "unknown");
    // The receiver follows the context's agent_name as well, so it is "unknown" even though the
    // agent's own name() is "coder".
    EXPECT_EQ(second.receiver, "unknown");
    EXPECT_EQ(second.priority, "low");
    EXPECT_EQ(second.payload["input"], "i");
}

TEST(TaskHandling, EnqueueAnswersAQueueErrorAndFailsOnABadPriority)
{
    Components parts;
    // With no room, put_nowait throws. The skill catches it and answers "[Error] Could not enqueue
    // task:" followed by the exception text, unlike the "[Error in enqueue_task]" form used for
    // bad arguments.
    parts.agent.queue.capacity = 0;
    EXPECT_EQ(parts.call("enqueue_task", {{"task", "t"}}), "[Error] Could not enqueue task: queue full");

    parts.agent.queue.capacity = 10;
    // An invalid priority is refused before any put, so the queue stays empty.
    const std::string refused = parts.call("enqueue_task", {{"task", "t"}, {"priority", "urgent"}});
    EXPECT_TRUE(starts_with(refused, "[Error in enqueue_task] Invalid priority 'urgent'")) << refused;
    EXPECT_TRUE(starts_with(parts.call("enqueue_task", Json::object()), "[Error in enqueue_task] 'task'\n"));
    EXPECT_TRUE(parts.agent.queue.messages.empty());
}

TEST(TaskHandling, IdleSchedulerReportsTheAgentsMetrics)
{
    Components parts;
    EXPECT_EQ(parts.call("idle_scheduler", Json::object()),
              "Agent: coder\nStatus: idle\nTask queue: 2 pending\nProcessed: 5 (failed: 1)\nAvg time: 1.50s");

    struct Case {
        Json busy;
        double average;
        std::string status;
        std::string average_text;
    };
    // is_busy true and 1 both give busy; false and "" give idle. Averages are rounded to two
    // decimals: 0.125 and 0.375 are exact binary ties and go to the even digit, giving 0.12 and
    // 0.38. 1e70 is printed in full fixed notation, not with an exponent.
    for (const auto& c : std::vector<Case>{{true, 0.0, "busy", "0.00"},
                                           {false, 0.125, "idle", "0.12"},
                                           {1, 0.375, "busy", "0.38"},
                                           {"", 2.0 / 3.0, "idle", "0.67"},
                                           {false, 1e70, "idle",
                                            "10000000000000000725314363815292351261583744096465219555182101554790400.00"}}) {
        parts.agent.metrics["is_busy"] = c.busy;
        parts.agent.metrics["avg_processing_time_s"] = c.average;
        const std::string text = parts.call("idle_scheduler", Json::object());
        EXPECT_NE(text.find("\nStatus: " + c.status + "\n"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\nAvg time: " + c.average_text + "s")) << text;
    }

    // A metric the skill reads but cannot find comes back as the missing key's name in the usual
    // error form.
    parts.agent.metrics.erase("tasks_failed");
    EXPECT_TRUE(starts_with(parts.call("idle_scheduler", Json::object()), "[Error in idle_scheduler] 'tasks_failed'"));
}

TEST(TaskHandling, ExecuteRunsAnotherSkillByNameWithTheSameContext)
{
    Components parts;
    const std::string idle = parts.call("idle_scheduler", Json::object());
    // Without skill_args the named skill runs with empty arguments and the same context, so its
    // answer equals a direct call.
    EXPECT_EQ(parts.call("execute_task", {{"skill_name", "idle_scheduler"}}), idle);
    EXPECT_EQ(parts.call("execute_task", {{"skill_name", "execute_task"},
                                          {"skill_args", {{"skill_name", "idle_scheduler"}}}}),
              idle);
    // The unknown-skill error lists the available names in registration order, starting with
    // publish_message.
    EXPECT_TRUE(starts_with(parts.call("execute_task", {{"skill_name", "nothing"}}),
                            "[Error] Unknown skill: 'nothing'. Available: ['publish_message', "));

    // The inner call's missing name comes back up unchanged.
    const std::string inner =
        parts.call("execute_task", {{"skill_name", "execute_task"}, {"skill_args", Json::object()}});
    EXPECT_TRUE(starts_with(inner, "[Error in execute_task] 'skill_name'\n")) << inner;

    // The inner enqueue_task runs with the outer context, so the task lands in coder's queue with
    // coder as receiver.
    parts.call("execute_task", {{"skill_name", "enqueue_task"}, {"skill_args", {{"task", "t"}}}});
    ASSERT_EQ(parts.agent.queue.messages.size(), 1u);
    EXPECT_EQ(parts.agent.queue.messages[0].receiver, "coder");
}

// execute_task naming execute_task `levels` times, then idle_scheduler.
Json nested_execute(int levels)
{
    // nested_execute(1) is just the idle_scheduler arguments. nested_execute(3) wraps it twice, so
    // calling execute_task with it runs execute_task three times in all.
    Json args = {{"skill_name", "idle_scheduler"}};
    for (int i = 1; i < levels; ++i) args = {{"skill_name", "execute_task"}, {"skill_args", args}};
    return args;
}

TEST(TaskHandling, ExecuteStopsPastSixteenNestedLevels)
{
    Components parts;
    const std::string idle = parts.call("idle_scheduler", Json::object());
    // Exactly MAX_DEPTH nested execute_task calls still succeed. One more fails.
    EXPECT_EQ(parts.call("execute_task", nested_execute(ExecuteTaskSkill::MAX_DEPTH)), idle);

    const std::string deep = parts.call("execute_task", nested_execute(ExecuteTaskSkill::MAX_DEPTH + 1));
    EXPECT_TRUE(starts_with(deep, "[Error in execute_task] Skill calls nested more than 16 levels deep\n")) << deep;

    // The depth travels with the context, whoever hands it on.
    SkillContext deep_context = parts.context();
    // Starting at MAX_DEPTH leaves no room for even one more level, which shows the check counts
    // from the context's skill_depth rather than from zero.
    deep_context.skill_depth = ExecuteTaskSkill::MAX_DEPTH;
    EXPECT_TRUE(starts_with(parts.call("execute_task", {{"skill_name", "idle_scheduler"}}, deep_context),
                            "[Error in execute_task] Skill calls nested"));
}

// ---- delegation ---------------------------------------------------------------------------------

TEST(Delegation, DelegateRegistersTheTaskBeforePublishingIt)
{
    Components parts;
    const auto session = parts.tally.create_session();
    // Filled by on_publish, so it shows pending_tasks as it was when publish was called.
    std::optional<Json> pending_at_publish;
    parts.hub.on_publish = [&](const AsyncMessage&) { pending_at_publish = session->pending_tasks; };

    const std::string text =
        parts.call("delegate_task", {{"target_agent", "code_reviewer"}, {"task", "review"}, {"input", "code"},
                                     {"session_id", session->session_id}},
                   parts.context("main"));

    ASSERT_EQ(parts.hub.published.size(), 1u);
    const AsyncMessage& sent = parts.hub.published[0];
    // delegate_task's priority defaults to "high", unlike publish_message's "medium".
    EXPECT_EQ(text, "Task delegated to 'code_reviewer': " + sent.task_id.substr(0, 8) + " (priority: high)");
    EXPECT_EQ(sent.sender, "main");
    EXPECT_EQ(sent.receiver, "code_reviewer");
    EXPECT_EQ(sent.type, "task");
    EXPECT_EQ(sent.priority, "high");
    EXPECT_EQ(sent.session_id, session->session_id);
    EXPECT_EQ(sent.payload.dump(), R"({"task":"review","input":"code","context":""})");
    // Each delegation gets a new 36-character task_id. The answer shows its first eight.
    EXPECT_EQ(sent.task_id.size(), 36u);
    ASSERT_TRUE(pending_at_publish);
    // At publish time the session already mapped the new task_id to the target agent, so a fast
    // reply cannot arrive before the task is registered.
    EXPECT_EQ(*pending_at_publish, (Json{{sent.task_id, "code_reviewer"}}));
}

TEST(Delegation, DelegateWithoutASessionPublishesOnly)
{
    Components parts;
    const auto session = parts.tally.create_session();
    SkillContext no_tally = parts.context();
    no_tally.tally = nullptr;

    // Three ways to delegate without registering anything: no session_id, an empty one, and a
    // context without a tally. All three still publish.
    parts.call("delegate_task", {{"target_agent", "coder"}, {"task", "t"}});
    parts.call("delegate_task", {{"target_agent", "coder"}, {"task", "t"}, {"session_id", ""}});
    parts.call("delegate_task", {{"target_agent", "coder"}, {"task", "t"}, {"session_id", session->session_id}},
               no_tally);
    EXPECT_EQ(parts.hub.published.size(), 3u);
    EXPECT_TRUE(session->pending_tasks.empty());

    EXPECT_TRUE(parts.call("delegate_task", {{"target_agent", "coder"}, {"task", "t"}, {"priority", "low"}})
                    .ends_with(" (priority: low)"));
    EXPECT_EQ(parts.hub.published.back().priority, "low");
}

TEST(Delegation, DelegateCarriesAPassedOnTasksHopCountInItsPayload)
{
    Components parts;
    parts.call("delegate_task", {{"target_agent", "coder"}, {"task", "t"}, {"hops", 2}});
    ASSERT_EQ(parts.hub.published.size(), 1u);
    // hops is copied into the payload after the three standard members.
    EXPECT_EQ(parts.hub.published[0].payload.dump(), R"({"task":"t","input":"","context":"","hops":2})");
    EXPECT_FALSE(parts.hub.published[0].to_dict().contains("hops"));  // the envelope has no field for it
}

TEST(Delegation, DelegateFailsBeforeTouchingAnythingOnBadArguments)
{
    Components parts;
    const auto session = parts.tally.create_session();
    const std::string id = session->session_id;
    struct Case {
        Json args;
        std::string error_start;
    };
    // Missing target_agent, missing task and an empty priority. Each fails before the hub or the
    // session is touched.
    for (const auto& c : std::vector<Case>{
             {{{"task", "t"}, {"session_id", id}}, "[Error in delegate_task] 'target_agent'\n"},
             {{{"target_agent", "coder"}, {"session_id", id}}, "[Error in delegate_task] 'task'\n"},
             {{{"target_agent", "coder"}, {"task", "t"}, {"priority", ""}, {"session_id", id}},
              "[Error in delegate_task] Invalid priority ''"},
         }) {
        const std::string text = parts.call("delegate_task", c.args);
        EXPECT_TRUE(starts_with(text, c.error_start)) << text;
    }
    EXPECT_TRUE(parts.hub.published.empty());
    EXPECT_TRUE(session->pending_tasks.empty());
    EXPECT_TRUE(session->history.empty());
}

TEST(Delegation, ATaskThatCouldNotBePublishedIsNoLongerAwaited)
{
    Components parts;
    const auto session = parts.tally.create_session();
    // Every publish now throws runtime_error("hub closed").
    parts.hub.failure = "hub closed";

    const std::string text = parts.call(
        "delegate_task", {{"target_agent", "coder"}, {"task", "t"}, {"session_id", session->session_id}});
    EXPECT_TRUE(starts_with(text, "[Error in delegate_task] hub closed\n")) << text;
    // The task registered before publishing is removed again, so the session no longer waits for
    // it. The error is kept under the target agent's name.
    EXPECT_TRUE(session->pending_tasks.empty());
    EXPECT_TRUE(session->all_tasks_done());
    EXPECT_EQ(session->errors, (Json{{"coder", "Task could not be published: hub closed"}}));

    // A cancelled caller is no failed publish: the cancellation passes and the task stays pending.
    parts.hub.failure.reset();
    parts.hub.cancelled = true;
    // The cancellation escapes the skill as asio::system_error instead of becoming an error text.
    EXPECT_THROW(parts.call("delegate_task",
                            {{"target_agent", "writer"}, {"task", "t"}, {"session_id", session->session_id}}),
                 asio::system_error);
    // The writer task registered before the cancelled publish remains pending, and no error was
    // recorded for it.
    EXPECT_EQ(session->pending_tasks.size(), 1u);
    EXPECT_FALSE(session->errors.contains("writer"));
}

TEST(Delegation, ReportRecordsTheResultBeforePublishingIt)
{
    Components parts;
    const auto session = parts.tally.create_session();
    // Registers the task as pending first, so the report has a pending entry to clear.
    parts.tally.register_task(session->session_id, "task-1234567890", "coder");
    std::optional<Json> results_at_publish;
    parts.hub.on_publish = [&](const AsyncMessage&) { results_at_publish = session->results; };

    const std::string text = parts.call("report_result", {{"receiver", "main"}, {"result", "done it"},
                                                          {"task_id", "task-1234567890"},
                                                          {"session_id", session->session_id}});
    // Only the first eight characters of the task_id are shown: "task-123".
    EXPECT_EQ(text, "Result reported to 'main' (task: task-123)");
    ASSERT_EQ(parts.hub.published.size(), 1u);
    const AsyncMessage& sent = parts.hub.published[0];
    EXPECT_EQ(sent.type, "result");
    EXPECT_EQ(sent.status, "done");
    EXPECT_EQ(sent.priority, "medium");
    EXPECT_EQ(sent.sender, "coder");
    EXPECT_EQ(sent.receiver, "main");
    EXPECT_EQ(sent.task_id, "task-1234567890");
    // The payload names the reporting agent as origin_agent, after the result.
    EXPECT_EQ(sent.payload.dump(), R"({"result":"done it","origin_agent":"coder"})");
    // The result was already recorded, keyed by the reporting agent, when publish was called.
    EXPECT_EQ(results_at_publish, (Json{{"coder", "done it"}}));
    EXPECT_TRUE(session->pending_tasks.empty());

    // A failed publish leaves the record in place.
    parts.hub.failure = "hub closed";
    parts.tally.register_task(session->session_id, "t2", "coder");
    EXPECT_TRUE(starts_with(parts.call("report_result", {{"receiver", "main"}, {"result", "again"},
                                                         {"task_id", "t2"}, {"session_id", session->session_id}}),
                            "[Error in report_result] hub closed"));
    // The record made before the failed publish stays, and the new result replaces coder's earlier
    // one, since results hold one entry per agent.
    EXPECT_EQ(session->results, (Json{{"coder", "again"}}));
}

TEST(Delegation, ReportWithoutATaskIdRecordsNothing)
{
    Components parts;
    const auto session = parts.tally.create_session();
    SkillContext anonymous = parts.context();
    anonymous.agent_name = SkillContext{}.agent_name;

    // With no task_id the report is still published, and the answer shows an empty task.
    EXPECT_EQ(parts.call("report_result", {{"receiver", "main"}, {"result", "r"}, {"session_id", session->session_id}},
                         anonymous),
              "Result reported to 'main' (task: )");
    ASSERT_EQ(parts.hub.published.size(), 1u);
    EXPECT_EQ(parts.hub.published[0].task_id, "");
    EXPECT_EQ(parts.hub.published[0].sender, "unknown");
    EXPECT_EQ(parts.hub.published[0].payload["origin_agent"], "unknown");
    // Without a task_id nothing is recorded in the session.
    EXPECT_TRUE(session->results.empty());

    // Task "t" was never registered, yet the result is recorded under the caller's name, so
    // recording does not need a pending task.
    parts.call("report_result", {{"receiver", "main"}, {"result", "r"}, {"task_id", "t"},
                                 {"session_id", session->session_id}},
               anonymous);
    EXPECT_EQ(session->results, (Json{{"unknown", "r"}}));

    EXPECT_TRUE(starts_with(parts.call("report_result", {{"result", "r"}}), "[Error in report_result] 'receiver'\n"));
    EXPECT_TRUE(
        starts_with(parts.call("report_result", {{"receiver", "main"}}), "[Error in report_result] 'result'\n"));
    // Only the two earlier reports were published: missing receiver or result stops the skill
    // before the hub.
    EXPECT_EQ(parts.hub.published.size(), 2u);
}

}  // namespace

// ---- LLM decisions ------------------------------------------------------------------------------

// Answers the router's calls from a script, in order, and keeps the prompts it was given. An
// answer starting "!" fails the call with the rest as the error's text.
struct Script {
    std::vector<std::string> answers;
    std::vector<std::vector<ChatMessage>> prompts;

    // The user prompt of every call, and the system prompt, joined: enough to find what was filled in.
    std::string prompt(std::size_t call) const
    {
        std::string text;
        for (const auto& message : prompts.at(call)) text += message.content + "\n";
        return text;
    }
};

asio::awaitable<std::string> scripted_answer(std::shared_ptr<Script> script, std::vector<ChatMessage> messages)
{
    // The prompt is stored before anything can fail, so failing calls are counted and their
    // prompts stay readable.
    script->prompts.push_back(std::move(messages));
    // The zero-based index of this call picks its answer. Calls beyond the script fail with
    // "nothing scripted".
    const std::size_t call = script->prompts.size() - 1;
    if (call >= script->answers.size()) throw std::runtime_error("nothing scripted");
    const std::string answer = script->answers[call];
    // A leading "!" turns the answer into a thrown runtime_error carrying the text after it.
    if (answer.starts_with("!")) throw std::runtime_error(answer.substr(1));
    co_return answer;
}

// The lambda shares ownership of the script with the test, so the router's model keeps working
// however long the Arbiter keeps it. The call options are ignored.
LLMCallable scripted(std::shared_ptr<Script> script)
{
    return [script](std::vector<ChatMessage> messages, LlmCallOptions) {
        return scripted_answer(script, std::move(messages));
    };
}

// The components with a router on the async core's own loop, as the host runs them.
struct RoutedComponents : Components {
    // Declared before arbiter, whose initializer reads it. Members are built in declaration order.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    AsyncRuntime runtime{1};
    // The router gets the scripted model and a JSON object describing two agents.
    Arbiter arbiter{scripted(script), Json{{"coder", "writes code"}, {"code_reviewer", "reviews code"}}};

    // The base constructor called Components::context, which sets no arbiter, so the agent's
    // context is rebuilt here with the router included.
    RoutedComponents() { agent.context = context(); }

    // Hides Components::context rather than overriding it, which is why the constructor above must
    // reassign agent.context.
    SkillContext context(std::string agent_name = "coder")
    {
        SkillContext c = Components::context(std::move(agent_name));
        c.arbiter = &arbiter;
        return c;
    }
    std::string call(const std::string& skill, Json args) { return call(skill, std::move(args), context()); }
    std::string call(const std::string& skill, Json args, SkillContext c)
    {
        // Runs the skill on the runtime's loop, where the router works, instead of on a private
        // loop.
        return runtime.block_on(catalog.invoke(skill, std::move(args), std::move(c)));
    }
};

TEST(LLMDecisions, EachSkillNeedsTheRouterAndTheDecisionAlsoTheSessionManager)
{
    RoutedComponents parts;
    SkillContext no_router = parts.context();
    no_router.arbiter = nullptr;
    const std::vector<std::pair<std::string, Json>> calls{
        {"llm_plan", {{"user_request", "r"}}},
        {"llm_route", {{"agent_name", "coder"}, {"agent_role", "r"}, {"message", Json::object()}}},
        {"llm_decide", {{"session_id", "s"}}},
        {"llm_summarize", {{"user_request", "r"}}},
    };
    for (const auto& [skill, args] : calls) {
        EXPECT_EQ(parts.call(skill, args, no_router), "[Error] LLM Router not available.") << skill;
        // A fully empty context also reports the router first, so the router is the first check of
        // each LLM skill.
        EXPECT_EQ(parts.call(skill, args, SkillContext{}), "[Error] LLM Router not available.") << skill;
    }
    SkillContext no_tally = parts.context();
    no_tally.tally = nullptr;
    // With a router present, llm_decide next needs the tally.
    EXPECT_EQ(parts.call("llm_decide", {{"session_id", "s"}}, no_tally), "[Error] Session Manager not available.");

    // An unknown session asks no router.
    EXPECT_EQ(parts.call("llm_decide", {{"session_id", "it's"}}), "[Error] Session \"it's\" not found.");
    EXPECT_EQ(parts.call("llm_decide", {{"session_id", 42}}), "[Error] Session 42 not found.");
    EXPECT_TRUE(starts_with(parts.call("llm_decide", Json::object()), "[Error in llm_decide] 'session_id'\n"));
    // None of these calls reached the model.
    EXPECT_TRUE(parts.script->prompts.empty());
}

TEST(LLMDecisions, PlanIsWrittenAsIndentedJsonWithEveryCharacterBeyondAsciiEscaped)
{
    RoutedComponents parts;
    parts.script->answers = {
        R"({"requires_delegation": true, "plan": [{"agent": "coder", "task": "Café 😀", "depends_on": []}],)"
        R"( "direct_answer": ""})",
        R"({"requires_delegation": false, "plan": [], "direct_answer": "Hi", "notes": {}})",
    };

    // The second answer keeps its extra "notes" member in place, so the skill re-serialises the
    // model's object without dropping or reordering members.
    const std::string text = parts.call("llm_plan", {{"user_request", "Write a café menu"}, {"context", "French"}});
    EXPECT_EQ(text,
              "{\n"
              "  \"requires_delegation\": true,\n"
              "  \"plan\": [\n"
              "    {\n"
              "      \"agent\": \"coder\",\n"
              "      \"task\": \"Caf\\u00e9 \\ud83d\\ude00\",\n"
              "      \"depends_on\": []\n"
              "    }\n"
              "  ],\n"
              "  \"direct_answer\": \"\"\n"
              "}");
    EXPECT_EQ(Json::parse(text)["plan"][0]["task"], "Café 😀");
    // Both the request and the optional context end up in the prompt sent to the model.
    EXPECT_NE(parts.script->prompt(0).find("Write a café menu"), std::string::npos);
    EXPECT_NE(parts.script->prompt(0).find("French"), std::string::npos);

    EXPECT_EQ(parts.call("llm_plan", {{"user_request", "Say hi"}}),
              "{\n  \"requires_delegation\": false,\n  \"plan\": [],\n  \"direct_answer\": \"Hi\",\n"
              "  \"notes\": {}\n}");
}

TEST(LLMDecisions, RouteHandsTheMessageOnAndAnswersTheDecisionAsJson)
{
    RoutedComponents parts;
    parts.script->answers = {R"({"action": "delegate", "target_agent": "code_reviewer", "reason": "a review"})",
                             "!LLM down"};
    // The message is handed to the skill as its dict form, the same shape a receiving agent would
    // have.
    AsyncMessage task = AsyncMessage::task("main", "coder", {{"task", "Review the parser"}});

    const std::string text = parts.call(
        "llm_route", {{"agent_name", "coder"}, {"agent_role", "writes code"}, {"message", task.to_dict()}});
    EXPECT_EQ(Json::parse(text),
              (Json{{"action", "delegate"}, {"target_agent", "code_reviewer"}, {"reason", "a review"}}));
    EXPECT_NE(parts.script->prompt(0).find("Review the parser"), std::string::npos);
    EXPECT_NE(parts.script->prompt(0).find("main"), std::string::npos);

    // The router's fail-safe comes back like any decision.
    EXPECT_EQ(Json::parse(parts.call("llm_route", {{"agent_name", "coder"}, {"agent_role", "writes code"},
                                                   {"message", task.to_dict()}}))["action"],
              "execute");
    EXPECT_TRUE(starts_with(parts.call("llm_route", {{"agent_name", "coder"}, {"agent_role", "r"}}),
                            "[Error in llm_route] 'message'\n"));
}

TEST(LLMDecisions, DecideAsksAboutTheSessionAndRecordsEachDecisionWithItsTimestamp)
{
    RoutedComponents parts;
    parts.script->answers = {R"({"action": "revise", "feedback": "Añade pruebas", "reason": "no tests"})",
                             "!LLM down"};
    CreateSessionOptions options;
    // The origin payload has input but no task, so the prompt shows an empty "Task:" line.
    options.origin_payload = Json{{"input", "only input"}};
    const auto session = parts.tally.create_session(options);
    const std::string id = session->session_id;
    // Two results, one pending task and one error, to see which of them reach the decision prompt.
    parts.tally.record_result(id, "t1", "coder", "code");
    parts.tally.record_result(id, "t2", "code_reviewer", "looks fine");
    parts.tally.register_task(id, "t3", "coder");
    parts.tally.record_error(id, "t4", "writer", "failed");

    const std::string text = parts.call("llm_decide", {{"session_id", id}}, parts.context("main"));
    const std::string prompt = parts.script->prompt(0);
    EXPECT_NE(prompt.find("Iteration: 0 / 10\n"), std::string::npos) << prompt;
    // The expected list matches the two result agents followed by the pending task's agent, so
    // coder appears twice.
    EXPECT_NE(prompt.find("Agents involved: coder, code_reviewer, coder\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("  Task: \n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("looks fine"), std::string::npos);
    // writer, which only has an error, is not mentioned anywhere in the prompt.
    EXPECT_EQ(prompt.find("writer"), std::string::npos);

    ASSERT_EQ(session->decisions.size(), 1u);
    const Json recorded = session->decisions[0];  // a copy: the next decision moves the list
    EXPECT_EQ(recorded["action"], "revise");
    // The skill adds a floating-point timestamp as the last member of the recorded decision and
    // returns the same object.
    ASSERT_TRUE(recorded["timestamp"].is_number_float());
    EXPECT_EQ(std::prev(recorded.end()).key(), "timestamp");
    EXPECT_EQ(Json::parse(text), recorded);
    // Non-ASCII text from the model is escaped here too.
    EXPECT_NE(text.find("\"feedback\": \"A\\u00f1ade pruebas\""), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n}"));

    // The router's fail-safe decision is recorded too.
    const Json fail_safe = Json::parse(parts.call("llm_decide", {{"session_id", id}}));
    ASSERT_EQ(session->decisions.size(), 2u);
    // A failed model call yields an "approve" fallback whose reason carries the error text, and
    // that fallback is recorded like any other decision.
    EXPECT_EQ(fail_safe["action"], "approve");
    EXPECT_EQ(fail_safe["reason"], "Decision error: LLM down");
    EXPECT_EQ(fail_safe, session->decisions[1]);
    EXPECT_GE(session->decisions[1]["timestamp"].get<double>(), recorded["timestamp"].get<double>());
    // Recording decisions leaves the session's state and iteration count as they were.
    EXPECT_EQ(session->state, SessionState::CREATED);
    EXPECT_EQ(session->iteration, 0);
}

TEST(LLMDecisions, SummarizeAnswersTheRoutersTextUnchanged)
{
    RoutedComponents parts;
    parts.script->answers = {"The final answer: ☕", "Nothing to add", "!LLM down"};

    EXPECT_EQ(parts.call("llm_summarize", {{"user_request", "r"}, {"agent_outputs", {{"coder", "code"}}}}),
              "The final answer: ☕");
    EXPECT_NE(parts.script->prompt(0).find("code"), std::string::npos);
    EXPECT_EQ(parts.call("llm_summarize", {{"user_request", "r"}}), "Nothing to add");
    // With no agent_outputs the prompt says "(no outputs)".
    EXPECT_NE(parts.script->prompt(1).find("(no outputs)"), std::string::npos);
    // The third call fails, and the fallback text joins the outputs as "## agent" sections
    // separated by a blank line.
    EXPECT_EQ(parts.call("llm_summarize",
                         {{"user_request", "r"}, {"agent_outputs", {{"coder", "code"}, {"code_reviewer", "ok"}}}}),
              "## coder\ncode\n\n## code_reviewer\nok");
}

// ---- the list -----------------------------------------------------------------------------------

TEST(Toolchest, ListsTwelveNewSkillsInOrder)
{
    const std::vector<std::string> names{"publish_message", "subscribe_messages", "filter_message", "enqueue_task",
                                         "execute_task",    "idle_scheduler",     "delegate_task",  "report_result",
                                         "llm_plan",        "llm_route",          "llm_decide",     "llm_summarize"};
    // Two calls, to check the toolchest hands out new skill objects each time.
    const auto first = get_toolchest();
    const auto second = get_toolchest();
    ASSERT_EQ(first.size(), 12u);
    ASSERT_EQ(second.size(), 12u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(first[i]->name(), names[i]);
        EXPECT_EQ(second[i]->name(), names[i]);
        // Same names, but different objects from each call.
        EXPECT_NE(first[i], second[i]);
    }

    AsyncCatalog catalog;
    catalog.register_many(first);
    // The catalog lists names in registration order, and its tool list follows the same order.
    EXPECT_EQ(catalog.list_names(), names);
    const Json tools = catalog.as_openai_tools();
    ASSERT_EQ(tools.size(), 12u);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(tools[i]["function"]["name"], names[i]);
}

// ---- the whole road -----------------------------------------------------------------------------

TEST(Toolchest, ASessionRunsFromDelegationThroughDecisionToSummary)
{
    RoutedComponents parts;
    // Consumed in call order: the route decision, the session decision wrapped in a json code
    // fence that the router must strip, and the summary.
    parts.script->answers = {
        R"({"action": "execute", "target_agent": "", "reason": "mine"})",
        R"(```json
{"action": "approve", "feedback": "", "reason": "good"}
```)",
        "Here is your sorted list.",
    };
    CreateSessionOptions options;
    options.origin_sender = "user";
    options.origin_payload = Json{{"task", "Sort a list"}};
    const auto session = parts.tally.create_session(options);
    const std::string id = session->session_id;
    // The session is activated first, as the host does before any work starts.
    parts.tally.activate(id);

    // main delegates to coder.
    FakeAgent main_agent("main");
    // A second agent whose context names "main" but shares the hub, tally, catalog and router with
    // coder.
    main_agent.context = parts.context("main");
    const std::string delegated = parts.runtime.block_on(
        main_agent.invoke_skill("delegate_task",
                                {{"target_agent", "coder"}, {"task", "Sort a list"}, {"session_id", id}}));
    ASSERT_TRUE(starts_with(delegated, "Task delegated to 'coder': ")) << delegated;
    ASSERT_EQ(parts.hub.published.size(), 1u);
    // A copy, not a reference: the report's publish appends to published, which may move its
    // elements.
    const AsyncMessage task = parts.hub.published[0];
    EXPECT_EQ(session->pending_tasks, (Json{{task.task_id, "coder"}}));

    // coder routes the task it received, does it and reports back.
    const Json route = Json::parse(parts.runtime.block_on(parts.agent.invoke_skill(
        "llm_route", {{"agent_name", "coder"}, {"agent_role", "writes code"}, {"message", task.to_dict()}})));
    EXPECT_EQ(route["action"], "execute");
    const std::string reported = parts.runtime.block_on(parts.agent.invoke_skill(
        "report_result",
        {{"receiver", task.sender}, {"result", "sorted()"}, {"task_id", task.task_id}, {"session_id", id}}));
    EXPECT_EQ(reported, "Result reported to 'main' (task: " + task.task_id.substr(0, 8) + ")");
    // The report cleared the only pending task and recorded coder's result before publishing.
    EXPECT_TRUE(session->all_tasks_done());
    EXPECT_EQ(session->results, (Json{{"coder", "sorted()"}}));
    ASSERT_EQ(parts.hub.published.size(), 2u);
    EXPECT_EQ(parts.hub.published[1].type, "result");
    EXPECT_EQ(parts.hub.published[1].payload["result"], "sorted()");

    // main decides and sums up.
    const Json decision =
        Json::parse(parts.runtime.block_on(main_agent.invoke_skill("llm_decide", {{"session_id", id}})));
    EXPECT_EQ(decision["action"], "approve");
    ASSERT_EQ(session->decisions.size(), 1u);
    EXPECT_EQ(session->decisions[0], decision);
    // The decision prompt, the model's second call, includes the task from the session's origin
    // payload.
    EXPECT_NE(parts.script->prompt(1).find("Task: Sort a list\n"), std::string::npos);

    const std::string summary = parts.runtime.block_on(main_agent.invoke_skill(
        "llm_summarize", {{"user_request", "Sort a list"}, {"agent_outputs", session->results}}));
    EXPECT_EQ(summary, "Here is your sorted list.");
    EXPECT_NE(parts.script->prompt(2).find("sorted()"), std::string::npos);
    // Exactly three model calls: route, decide and summarize.
    EXPECT_EQ(parts.script->prompts.size(), 3u);
}
