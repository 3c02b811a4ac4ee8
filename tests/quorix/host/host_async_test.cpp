// The host's async hub and agent base: delivery on a later turn (tasks through the task queue,
// results to on_result), the capped log and its queries, broadcasts, undeliverable tasks refused
// and results dropped, handlers that interleave, errors that escape a handler, the skill context,
// publish_result and metrics.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "quorix/agents/async_core/catalog.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/host/async_loop_fixture.h"
#include "quorix/host/async_switchyard.h"
#include "quorix/host/async_workbench.h"
#include "quorix/support/errors.h"
#include "quorix/support/logging.h"

namespace quorix::host {
namespace {

using namespace std::chrono_literals;
using agents::async_core::AsyncBaseSkill;
using agents::async_core::AsyncRuntime;
using agents::async_core::TaskOptions;

using testing::pause;

// An agent that notes what reaches it; its handlers can wait a while or fail.
class FakeAgent : public AsyncWorkbench {
public:
    // The fourth base argument is null, so the skill context of this agent carries no arbiter, as
    // the skill test checks.
    FakeAgent(std::string name, std::shared_ptr<AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
              std::shared_ptr<AsyncCatalog> catalog, WorkbenchOptions options = {})
        : AsyncWorkbench(std::move(hub), std::move(tally), std::move(catalog), nullptr, options),
          _name(std::move(name))
    {
    }

    // The fixed name of this agent: the tests address messages to it, and it comes back as
    // agent_name in the skill context and as "agent" in the metrics.
    std::string name() const override { return _name; }
    std::string role() const override { return "test agent"; }

    // These fields are written by the handlers on the loop, so the test thread reads them only
    // through on_loop or eventually.
    std::vector<AsyncMessage> tasks;
    std::vector<AsyncMessage> results;
    std::chrono::milliseconds hold{0};
    // Counts handle_task calls that have started but not yet reached the decrement; most_running
    // keeps its high mark, which reaches 3 only if three handlers are suspended in the pause at
    // once.
    int running = 0;
    int most_running = 0;
    int busy_while_running = 0;  // handlers that saw the agent busy in its metrics
    // Makes both handlers throw, but only after they have recorded the message, so a failed
    // delivery still shows up in tasks or results.
    bool fail = false;

protected:
    // running is raised before the metrics are read, so each handler checks is_busy while it is
    // counted, and the message is pushed only after the pause, so tasks.size() counts finished
    // handlers rather than started ones.
    asio::awaitable<void> handle_task(AsyncMessage message) override
    {
        most_running = std::max(most_running, ++running);
        if (get_metrics()["is_busy"] == true) ++busy_while_running;
        // With a zero hold no timer is awaited, and the handler runs to its end in one go.
        if (hold.count()) co_await pause(hold);
        --running;
        tasks.push_back(message);
        if (fail) throw std::runtime_error("task went wrong");
    }

    asio::awaitable<void> on_result(AsyncMessage message) override
    {
        results.push_back(message);
        if (fail) throw std::runtime_error("result went wrong");
        // The only co_return or co_await here, so it is what makes this function a coroutine
        // returning an awaitable.
        co_return;
    }

private:
    std::string _name;
};

// A skill that keeps the context it was called with.
class ContextSkill : public AsyncBaseSkill {
public:
    // The name invoke_skill looks the skill up by in the catalog.
    std::string name() const override { return "show_context"; }
    std::string description() const override { return "Shows the context."; }
    Json parameters() const override { return Json::object(); }
    // Keeps a copy of the context for the test and answers "seen " followed by the string under
    // "x", or an empty string when "x" is absent.
    asio::awaitable<std::string> execute(Json args, SkillContext context) override
    {
        seen = context;
        co_return "seen " + args.value("x", std::string());
    }

    SkillContext seen;
};

class HostAsync : public testing::AsyncLoopFixture {
protected:
    // A derived destructor's body runs before its members are destroyed, and the base destructor
    // only after, so the loop must be stopped here for no handler to run against an agent already
    // gone.
    ~HostAsync() override { stop_loop(); }  // before the agents go

    std::shared_ptr<Tally> tally = std::make_shared<Tally>();
    std::shared_ptr<AsyncCatalog> catalog = std::make_shared<AsyncCatalog>();
    // Holds every agent for the whole test; agent() hands out references to the objects these
    // pointers own, which stay put even when the vector grows.
    std::vector<std::shared_ptr<FakeAgent>> agents;

    // A non-null skills catalog replaces the shared one for this agent only; start() is called
    // before the reference is returned, so the agent is running before the test publishes
    // anything.
    FakeAgent& agent(const std::string& name, WorkbenchOptions options = {}, std::shared_ptr<AsyncCatalog> skills = {})
    {
        agents.push_back(std::make_shared<FakeAgent>(name, hub, tally, skills ? skills : catalog, options));
        agents.back()->start();
        return *agents.back();
    }

    // Publishes the messages within one turn of the loop, so their deliveries are queued together
    // however slowly the machine runs.
    static asio::awaitable<void> publish_together(std::shared_ptr<AsyncSwitchyard> hub, std::vector<AsyncMessage> messages)
    {
        // The messages are moved out of the vector one by one, so it is left holding moved-from
        // messages.
        for (auto& message : messages) co_await hub->publish(std::move(message));
    }

    // The sender is always "main"; the session is empty unless one is given, and the receiver may
    // also be "broadcast".
    static AsyncMessage task_for(const std::string& receiver, const std::string& session = "")
    {
        return AsyncMessage::task("main", receiver, Json{{"task", "do it"}}, TaskOptions{.session_id = session});
    }
};

// Starts at 99 so a field that was never set cannot be mistaken for a count of 0.
struct TurnSeen {
    std::size_t tasks_right_after_publish = 99;
    std::size_t results_right_after_publish = 99;
};

// Runs as one coroutine on the loop and reads each count right after its publish completes; the
// test expects 0 both times, so delivery has not happened by then.
asio::awaitable<TurnSeen> publish_and_look(AsyncSwitchyard* hub, FakeAgent* agent)
{
    TurnSeen seen;
    auto task = AsyncMessage::task("main", agent->name(), Json{{"task", "t"}});
    auto publishing = hub->publish(std::move(task));
    // An asio awaitable is move-only, so a stored one must be moved into co_await.
    co_await std::move(publishing);
    seen.tasks_right_after_publish = agent->tasks.size();
    auto result = AsyncMessage::result("main", agent->name(), Json{{"result", "r"}});
    auto publishing_result = hub->publish(std::move(result));
    co_await std::move(publishing_result);
    seen.results_right_after_publish = agent->results.size();
    co_return seen;
}

TEST_F(HostAsync, PublishDeliversOnALaterTurnTasksToHandleTaskResultsToOnResult)
{
    FakeAgent& coder = agent("coder");
    TurnSeen seen = runtime->block_on(publish_and_look(hub.get(), &coder));
    EXPECT_EQ(seen.tasks_right_after_publish, 0u);
    EXPECT_EQ(seen.results_right_after_publish, 0u);

    ASSERT_TRUE(eventually([&] { return coder.tasks.size() == 1 && coder.results.size() == 1; }));
    EXPECT_EQ(on_loop<std::string>([&] { return coder.tasks[0].type; }), "task");
    EXPECT_EQ(on_loop<std::string>([&] { return coder.results[0].type; }), "result");
    // Only the task counts here: the delivered result leaves tasks_processed at 1.
    EXPECT_EQ(on_loop<Json>([&] { return coder.get_metrics(); })["tasks_processed"], 1);
}

TEST_F(HostAsync, MessageForAnUnknownReceiverIsDroppedWithAWarningAndStillLogged)
{
    support::LogCapture capture;
    FakeAgent& coder = agent("coder");
    // A task waits for an answer that could never come: its publisher learns at once.
    EXPECT_THROW(publish(task_for("ghost")), InvalidValueError);
    EXPECT_EQ(hub->dropped(), 1u);
    // Nobody waits for a result: it is dropped on its way.
    publish(AsyncMessage::result("coder", "ghost", Json{{"result", "r"}}));
    // A result is refused only on its way, after publish has returned, so the count has to be
    // waited for.
    ASSERT_TRUE(eventually([&] { return hub->dropped() == 2; }));
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "no agent 'ghost'"));
    // Both refused messages stay in the log and match a query for "ghost", since agent matches the
    // receiver as well as the sender.
    EXPECT_EQ(on_loop<std::size_t>([&] { return hub->get_messages({.agent = "ghost"}).size(); }), 2u);
    EXPECT_TRUE(on_loop<bool>([&] { return coder.tasks.empty(); }));
}

TEST_F(HostAsync, OnlyAnAttachedAgentCountsAsAnAgentOfItsName)
{
    hub->attach_callback("user", [](const AsyncMessage&) {});
    agent("coder");
    hub->attach_callback("code_reviewer", [](const AsyncMessage&) {});
    agent("code_reviewer");  // an agent in place of a callback
    // A callback counts as an endpoint but not as an agent, and an agent attached after a callback
    // of the same name does count as an agent.
    for (const char* name : {"user", "coder", "code_reviewer"}) EXPECT_TRUE(hub->has_endpoint(name)) << name;
    EXPECT_FALSE(hub->has_agent("user"));
    EXPECT_TRUE(hub->has_agent("coder"));
    EXPECT_TRUE(hub->has_agent("code_reviewer"));
    EXPECT_FALSE(hub->has_agent("ghost"));
}

TEST_F(HostAsync, LogKeepsTheNewestMessagesAndQueriesKeepTheNewestWithinTheLimit)
{
    // A hub whose log keeps at most 4 messages; the five sends below push out the first.
    auto small = std::make_shared<AsyncSwitchyard>(runtime->executor(), 4);
    // Callbacks for every name, so each of the five messages has somewhere to go.
    for (const char* name : {"main", "coder", "code_reviewer"}) small->attach_callback(name, [](const AsyncMessage&) {});
    auto send = [&](AsyncMessage m) { runtime->block_on(small->publish(std::move(m))); };
    send(AsyncMessage::task("main", "coder", Json{{"task", "0"}}, {.session_id = "s1"}));  // pushed out
    send(AsyncMessage::task("main", "coder", Json{{"task", "1"}}, {.session_id = "s1"}));
    send(AsyncMessage::result("coder", "main", Json{{"result", "2"}}, {.session_id = "s1"}));
    send(AsyncMessage::task("main", "code_reviewer", Json{{"task", "3"}}, {.session_id = "s2"}));
    send(AsyncMessage::result("code_reviewer", "main", Json{{"result", "4"}}, {.session_id = "s2"}));
    EXPECT_EQ(small->log_size(), 4u);

    struct Case {
        MessageQuery query;
        std::vector<std::string> markers;  // the payload texts, in order
    };
    // Tasks are "pending" while results come back "done", so status "pending" picks the two tasks;
    // a limit of 0 yields nothing rather than meaning no limit.
    const Case cases[] = {
        {{}, {"1", "2", "3", "4"}},
        {{.agent = "coder"}, {"1", "2"}},  // sender or receiver
        {{.msg_type = "result"}, {"2", "4"}},
        {{.status = "pending"}, {"1", "3"}},
        {{.session_id = "s2"}, {"3", "4"}},
        {{.agent = "main", .msg_type = "task", .session_id = "s1"}, {"1"}},
        {{.limit = 2}, {"3", "4"}},  // the newest two, oldest first
        {{.limit = 0}, {}},
        {{.agent = "nobody"}, {}},
    };
    for (const auto& c : cases) {
        auto found = on_loop<std::vector<AsyncMessage>>([&] { return small->get_messages(c.query); });
        std::vector<std::string> markers;
        // The marker is read from "task", falling back to "result", then to an empty string.
        for (const auto& m : found) markers.push_back(m.payload.value("task", m.payload.value("result", "")));
        EXPECT_EQ(markers, c.markers);
    }
}

TEST_F(HostAsync, LogIsBoundedInBytesAsWellAsInCountAndDropsTheOldest)
{
    // Megabyte messages: by count alone the default log would keep all 48. Results, since a task
    // for a name without an agent is refused before it is routed.
    const std::string megabyte(std::size_t{1} << 20, 'x');
    // No endpoint named "main" is attached here, so each result is dropped on its way but still
    // logged, as the unknown-receiver test shows.
    for (int i = 0; i < 48; ++i)
        publish(AsyncMessage::result("coder", "main", Json{{"task", std::to_string(i)}, {"input", megabyte}}));
    // With a megabyte each, the default byte bound lets only part of the 48 stay, but more than
    // 16.
    EXPECT_LT(hub->log_size(), 48u);
    EXPECT_GT(hub->log_size(), 16u);
    EXPECT_LE(hub->log_bytes(), AsyncSwitchyard::DEFAULT_LOG_BYTES);
    auto newest = on_loop<std::vector<AsyncMessage>>([&] { return hub->get_messages({.limit = 1}); });
    ASSERT_EQ(newest.size(), 1u);
    // The newest message is always the last one sent, "47".
    EXPECT_EQ(newest[0].payload["task"], "47");
    // A million empty maps: 3 MB as text, some 48 MiB in memory, which is what the log counts, so
    // more than the whole default log may hold: delivered, not kept, and nothing pushed out.
    Json maps = Json::array();
    for (int i = 0; i < 1'000'000; ++i) maps.push_back(Json::object());
    const std::size_t kept = hub->log_size();
    publish(AsyncMessage::result("coder", "main", Json{{"task", "maps"}, {"input", std::move(maps)}}));
    newest = on_loop<std::vector<AsyncMessage>>([&] { return hub->get_messages({.limit = 1}); });
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].payload["task"], "47");
    // The oversized message left the log untouched: same size, same newest entry.
    EXPECT_EQ(hub->log_size(), kept);

    // Up to 1000 messages but only 2.5 MiB, so the byte bound is the one that bites.
    auto bounded = std::make_shared<AsyncSwitchyard>(runtime->executor(), 1000, std::size_t{5} << 19);  // 2.5 MiB
    auto send = [&](const std::string& marker, std::size_t size) {
        runtime->block_on(bounded->publish(
            AsyncMessage::result("coder", "main", Json{{"task", marker}, {"input", std::string(size, 'x')}})));
    };
    auto markers = [&] {
        std::vector<std::string> found;
        for (const auto& m : on_loop<std::vector<AsyncMessage>>([&] { return bounded->get_messages({}); }))
            found.push_back(m.payload["task"]);
        return found;
    };
    // Each message takes a little more than 1 MiB, so two fit within 2.5 MiB and three would not:
    // "0" and "1" are pushed out.
    for (int i = 0; i < 4; ++i) send(std::to_string(i), megabyte.size());
    EXPECT_EQ(markers(), (std::vector<std::string>{"2", "3"}));
    // Ten bytes fit in what the two megabyte messages leave free, so nothing is pushed out.
    send("small", 10);
    EXPECT_EQ(markers(), (std::vector<std::string>{"2", "3", "small"}));
    // Larger than the whole bound: not kept, and it pushes nothing out.
    send("huge", std::size_t{3} << 20);
    EXPECT_EQ(markers(), (std::vector<std::string>{"2", "3", "small"}));
    EXPECT_LE(bounded->log_bytes(), bounded->log_byte_capacity());
}

TEST_F(HostAsync, BroadcastReachesOnlyTheAgentsThatTakeBroadcasts)
{
    FakeAgent& listens = agent("a", {.broadcast = true});
    FakeAgent& deaf = agent("b");
    // The subscription is made before "c" exists, and the agent attached later still takes the
    // broadcast.
    hub->subscribe("c", true);  // before the agent attaches
    FakeAgent& late = agent("c");
    publish(task_for("broadcast"));
    ASSERT_TRUE(eventually([&] { return listens.tasks.size() == 1 && late.tasks.size() == 1; }));
    EXPECT_TRUE(on_loop<bool>([&] { return deaf.tasks.empty(); }));
    // An agent that does not take broadcasts simply misses one; it is not counted as a drop.
    EXPECT_EQ(hub->dropped(), 0u);
}

TEST_F(HostAsync, HandlersOfOneAgentInterleaveAndTheAgentIsBusyMeanwhile)
{
    // What the handlers record while they run, not a moment sampled from outside: on a loaded
    // machine the first one may be done before a poll sees all three at once.
    FakeAgent& coder = agent("coder");
    // Each task pauses 30 ms, long enough for all three handlers to be suspended in their pauses
    // together.
    coder.hold = 30ms;
    runtime->block_on(publish_together(hub, {task_for("coder"), task_for("coder"), task_for("coder")}));
    ASSERT_TRUE(eventually([&] { return coder.tasks.size() == 3; }));
    EXPECT_EQ(on_loop<int>([&] { return coder.most_running; }), 3);
    EXPECT_EQ(on_loop<int>([&] { return coder.busy_while_running; }), 3);

    Json idle = on_loop<Json>([&] { return coder.get_metrics(); });
    std::vector<std::string> keys;
    for (const auto& [key, value] : idle.items()) keys.push_back(key);
    // The keys are compared as a sequence, so the order of keys in the metrics is part of what is
    // tested.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "is_busy", "task_queue_size", "tasks_processed",
                                              "tasks_failed", "avg_processing_time_s"}));
    EXPECT_EQ(idle["agent"], "coder");
    EXPECT_EQ(idle["is_busy"], false);
    EXPECT_EQ(idle["task_queue_size"], 0);
    EXPECT_EQ(idle["tasks_processed"], 3);
    EXPECT_EQ(idle["tasks_failed"], 0);
    // Each task paused 30 ms, so the average must be at least that; 0.025 leaves room for rounding
    // in the timing.
    EXPECT_GE(idle["avg_processing_time_s"].get<double>(), 0.025);
}

TEST_F(HostAsync, WhatEscapesAHandlerIsLoggedAndCountedAndTheAgentGoesOn)
{
    support::LogCapture capture;
    FakeAgent& coder = agent("coder");
    coder.fail = true;
    publish(task_for("coder"));
    publish(AsyncMessage::result("main", "coder", Json{{"result", "r"}}));
    ASSERT_TRUE(eventually([&] { return coder.tasks.size() == 1 && coder.results.size() == 1; }));
    // Two failures: one thrown from handle_task and one from on_result, so failures in on_result
    // are counted too.
    ASSERT_TRUE(eventually([&] { return coder.get_metrics()["tasks_failed"] == 2; }));
    EXPECT_TRUE(capture.contains(spdlog::level::err, "handle_task failed"));
    EXPECT_TRUE(capture.contains(spdlog::level::err, "task went wrong"));
    EXPECT_TRUE(capture.contains(spdlog::level::err, "on_result failed"));

    // The assignment yields false; it runs through on_loop so the write happens on the loop, where
    // the handlers read the field.
    on_loop<bool>([&] { return coder.fail = false; });
    publish(task_for("coder"));
    ASSERT_TRUE(eventually([&] { return coder.tasks.size() == 2; }));
    Json metrics = on_loop<Json>([&] { return coder.get_metrics(); });
    // The failed task did not count as processed, so only the later one does.
    EXPECT_EQ(metrics["tasks_processed"], 1);
    EXPECT_EQ(metrics["tasks_failed"], 2);
    EXPECT_EQ(metrics["is_busy"], false);
}

TEST_F(HostAsync, InvokeSkillRunsTheRegistrySkillWithTheAgentsWholeContext)
{
    auto skill = std::make_shared<ContextSkill>();
    catalog->register_skill(skill);
    FakeAgent& coder = agent("coder");

    EXPECT_EQ(runtime->block_on(coder.invoke_skill("show_context", Json{{"x", "this"}})), "seen this");
    SkillContext seen = on_loop<SkillContext>([&] { return skill->seen; });
    EXPECT_EQ(seen.hub, hub.get());
    EXPECT_EQ(seen.tally, tally.get());
    EXPECT_EQ(seen.catalog, catalog.get());
    // The agent was built with a null fourth argument.
    EXPECT_EQ(seen.arbiter, nullptr);  // built without a router
    EXPECT_EQ(seen.agent_name, "coder");
    EXPECT_EQ(seen.agent, &coder);

    std::string unknown = runtime->block_on(coder.invoke_skill("no_such_skill", Json::object()));
    // rfind with position 0 only matches at the start, so this checks that the reply begins with
    // the prefix.
    EXPECT_EQ(unknown.rfind("[Error] Unknown skill", 0), 0u) << unknown;

    // Built with a null catalog and never started; it is kept in agents so the destructor stops
    // the loop before it goes.
    auto lone = std::make_shared<FakeAgent>("lone", hub, tally, nullptr);
    agents.push_back(lone);
    EXPECT_EQ(runtime->block_on(lone->invoke_skill("show_context", Json::object())),
              "[Error] Skill Registry not available.");
}

asio::awaitable<void> post_result(FakeAgent* agent)
{
    // Every field of the post is set, so each one can be checked on the message that arrives.
    ResultPost post{.receiver = "user", .payload = Json{{"result", "the answer"}}, .task_id = "t-1",
                    .session_id = "s-1"};
    auto publishing = agent->publish_result(std::move(post));
    co_await std::move(publishing);
}

TEST_F(HostAsync, PublishResultReachesTheUserEndpoint)
{
    std::vector<AsyncMessage> answers;
    // answers is written by the callback, so it is read only through eventually and on_loop.
    hub->attach_callback("user", [&answers](const AsyncMessage& m) { answers.push_back(m); });
    FakeAgent& coder = agent("coder");
    runtime->block_on(post_result(&coder));
    ASSERT_TRUE(eventually([&] { return answers.size() == 1; }));
    AsyncMessage answer = on_loop<AsyncMessage>([&] { return answers[0]; });
    EXPECT_EQ(answer.type, "result");
    EXPECT_EQ(answer.status, "done");
    EXPECT_EQ(answer.sender, "coder");
    EXPECT_EQ(answer.receiver, "user");
    EXPECT_EQ(answer.payload, (Json{{"result", "the answer"}}));
    EXPECT_EQ(answer.task_id, "t-1");
    EXPECT_EQ(answer.session_id, "s-1");
}

TEST_F(HostAsync, TaskQueueTakesTasksDirectlyUpToItsCapacity)
{
    // A capacity of 1 means the second put must be refused.
    FakeAgent& coder = agent("coder", {.task_queue_capacity = 1});
    // Both puts run in one call on the loop, with nothing awaited in between, so the agent cannot
    // take the first task before the second put.
    std::string refused = on_loop<std::string>([&] {
        coder.task_queue().put_nowait(task_for("coder"));
        if (coder.task_queue().qsize() != 1) return std::string("not queued");
        try {
            coder.task_queue().put_nowait(task_for("coder"));
        } catch (const std::length_error& error) {
            return std::string(error.what());
        }
        return std::string("taken");
    });
    EXPECT_EQ(refused, "task queue is full (1 messages)");
    ASSERT_TRUE(eventually([&] { return coder.tasks.size() == 1; }));
    // The agent takes the queued task and handles it, leaving the queue empty.
    EXPECT_EQ(on_loop<std::size_t>([&] { return coder.task_queue().qsize(); }), 0u);
}

}  // namespace
}  // namespace quorix::host
