/*
 * Tests WorkerAgent, which takes task messages from the Switchyard hub or from enqueue_task and
 * queues them by priority. It runs one LLM call at a time on a worker thread, retrying transient
 * failures. It replies to the sender and records results in the Blackboard and the Vault. The file
 * also tests the Conductor base, which fans sub-tasks out to workers and synthesises their
 * replies. ScriptedLlm answers the calls from a script or callback and can hold calls until
 * released. Inbox collects a named recipient's messages, and Probe and ProbeConductor expose
 * protected members to the tests.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "agent_test_kit.h"
#include "harness/temp_dir.h"
#include "quorix/agents/blackboard.h"
#include "quorix/agents/conductor_base.h"
#include "quorix/agents/switchyard.h"
#include "quorix/agents/vault.h"
#include "quorix/agents/workbench.h"
#include "quorix/host/retrieval.h"
#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/logging.h"

using namespace quorix;
using namespace quorix::agents;
using quorix::tests::FastAgentTimings;
using quorix::tests::Inbox;
using quorix::tests::ScriptedLlm;
using quorix::tests::messages_sent_by;
using quorix::tests::unique_agent_name;
using quorix::tests::wait_until;
namespace fs = std::filesystem;

namespace {

// A worker with a role and a settable prompt extension that opens the protected state to tests.
class Probe : public WorkerAgent {
public:
    // The context defaults to null; only the retrieval test passes one, to see it handed to the
    // prompt builder.
    explicit Probe(std::string name, std::string extra = "", host::AppContext* context = nullptr)
        : WorkerAgent(std::move(name), context), extra(std::move(extra))
    {
    }

    std::string role() const override { return "Tester"; }
    // When throw_in_extra is set, every prompt build throws, which lets tests push an exception
    // through each path that starts an LLM call.
    std::string system_prompt_extra() const override
    {
        if (throw_in_extra) throw std::runtime_error("prompt extension broke");
        return extra;
    }

    using WorkerAgent::_begin_busy_call;
    using WorkerAgent::_build_system_prompt;
    using WorkerAgent::_drain_task_queue;
    using WorkerAgent::_on_hub_message;
    using WorkerAgent::_pending_msg;
    using WorkerAgent::_release_busy_call;
    using WorkerAgent::_seen_msg_ids;
    using WorkerAgent::_task_user_text;
    using WorkerAgent::_worker;
    using WorkerAgent::delegate;

    std::string extra;
    bool throw_in_extra = false;
};

// Sends with type "task" and priority "medium" unless told otherwise; extra entries such as
// project_id and task_id are merged into the payload and tie the task to a Blackboard task.
AgentMessagePtr make_task(const std::string& sender, const std::string& receiver, const std::string& task,
                          const std::string& input = "", const std::string& context = "",
                          const std::string& priority = "medium", const Json& extra = nullptr)
{
    return AgentMessage::create(sender, receiver, "task", task, input, context, priority, extra);
}

// Keeps the map's iteration order, which the status test uses to check the order of keys in the
// record.
std::vector<std::string> keys_of(const Json& map)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

// The user text of each recorded LLM call.
std::vector<std::string> user_texts(const ScriptedLlm& llm)
{
    std::vector<std::string> texts;
    for (const auto& request : llm.requests()) texts.push_back(request.messages.back().content);
    return texts;
}

void write_text(const fs::path& path, const std::string& text)
{
    support::make_dirs(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class WorkerAgentTest : public ::testing::Test {
protected:
    // Points the defaults at an empty temporary directory, so an agent seeds identity files only
    // from what a test writes there; TearDown returns to the normal lookup.
    void SetUp() override { WorkerAgent::set_agent_defaults_dir(defaults.path()); }
    void TearDown() override { WorkerAgent::set_agent_defaults_dir(std::nullopt); }

    // An agent with a model, its LLM configured to the scripted service.
    std::unique_ptr<Probe> make_agent(const std::string& prefix, std::string extra = "")
    {
        auto agent = std::make_unique<Probe>(unique_agent_name(prefix), std::move(extra));
        agent->configure_llm("openai", "", "test-model");
        return agent;
    }

    // A blackboard project with one task; returns {project id, task id}.
    static std::pair<std::string, std::string> board_task(const std::string& owner)
    {
        // Uses the process-wide Blackboard; value() throws if add_task gives no task id.
        Blackboard* board = Blackboard::instance();
        const std::string project = board->create_project("project of " + owner);
        return {project, board->add_task(project, owner, "a task").value()};
    }

    // Shortened timers for the whole test; the retry log checks below expect a backoff base of 20
    // ms.
    FastAgentTimings timings;
    tests::TempDir defaults;
    ScriptedLlm llm;
};

// ---- queue entry and queue ----

TEST(TaskEntry, OrdersByPriorityThenSequenceIgnoringMessageAndRetries)
{
    // Fields are priority, sequence, message and retry count; with std::greater the heap pops the
    // smallest entry first.
    std::vector<detail::TaskEntry> heap = {{1, 3, nullptr, 0}, {0, 7, nullptr, 0}, {1, 2, nullptr, 5}};
    std::make_heap(heap.begin(), heap.end(), std::greater<>{});
    std::vector<std::pair<int, std::uint64_t>> order;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
        order.emplace_back(heap.back().priority, heap.back().seq);
        heap.pop_back();
    }
    // Priority 0 beats 1, then the lower sequence wins, so {1, 2} comes before {1, 3} even though
    // it carries five retries.
    EXPECT_EQ(order, (std::vector<std::pair<int, std::uint64_t>>{{0, 7}, {1, 2}, {1, 3}}));
    // Equality looks only at priority and sequence: the message and the retry count differ here
    // and are ignored.
    EXPECT_EQ((detail::TaskEntry{1, 4, make_task("a", "b", "x"), 0}), (detail::TaskEntry{1, 4, nullptr, 3}));
}

// The first task holds the only call, so every later task waits in the queue. The queued tasks
// then start high before medium before low, and tasks with the same rank start in arrival order.
TEST_F(WorkerAgentTest, QueuedTasksStartByPriorityWithTiesInArrivalOrder)
{
    auto agent = make_agent("queue");
    llm.hold_all();
    agent->enqueue_task(make_task("", agent->name, "first"));
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1; }));
    EXPECT_TRUE(agent->is_busy());

    support::LogCapture log;
    for (const auto& [task, priority] : std::vector<std::pair<std::string, std::string>>{
             {"low", "low"}, {"high-a", "high"}, {"medium", "medium"}, {"high-b", "high"}})
        agent->enqueue_task(make_task("", agent->name, task, "", "", priority));
    // A priority outside the vocabulary (only an extra payload entry can carry one) ranks as "medium".
    agent->enqueue_task(make_task("", agent->name, "shouted", "", "", "medium", Json{{"priority", "HIGH"}}));
    // A message with only an id and a sender has no payload at all; it still queues as medium,
    // with every section empty.
    agent->enqueue_task(std::make_shared<AgentMessage>(Json{{"id", "no-payload"}, {"sender", ""}}));
    // The log shows the raw "HIGH" that was asked for, although the queue ranks it as medium, as
    // the order of calls shows.
    EXPECT_TRUE(log.contains(spdlog::level::debug, agent->name + ": task enqueued (priority=HIGH, queue=5)"));
    EXPECT_TRUE(log.contains(spdlog::level::debug, agent->name + ": task enqueued (priority=medium, queue=6)"));
    EXPECT_EQ(agent->queue_depth(), 6u);

    llm.release();
    // Seven calls: the held first task plus the six queued ones.
    ASSERT_TRUE(wait_until([&] { return llm.calls() == 7 && !agent->is_busy(); }));
    std::vector<std::string> expected;
    // Every user text keeps all three headings, even with empty input and context, and ends at "##
    // Context" with no trailing newline.
    for (const char* task : {"first", "high-a", "high-b", "medium", "shouted"}) expected.push_back(std::string("## Task\n") + task + "\n\n## Input\n\n\n## Context");
    expected.push_back("## Task\n\n\n## Input\n\n\n## Context");
    expected.push_back("## Task\nlow\n\n## Input\n\n\n## Context");
    EXPECT_EQ(user_texts(llm), expected);
}

// With no model, each accepted task is refused at once with error_occurred, so the refusal count
// is the number of tasks accepted past the duplicate filter.
TEST_F(WorkerAgentTest, DuplicateIdsAreDroppedUntil500NewerIdsPushedThemOut)
{
    auto agent = std::make_unique<Probe>(unique_agent_name("dedup"));  // no model: every task is refused at once
    QSignalSpy refused(agent.get(), &WorkerAgent::error_occurred);
    const auto repeated = make_task("", agent->name, "again");

    agent->enqueue_task(repeated);
    agent->enqueue_task(repeated);
    EXPECT_EQ(refused.count(), 1);

    const auto without_id = std::make_shared<AgentMessage>(Json{{"sender", ""}, {"receiver", agent->name}, {"type", "task"}});
    agent->enqueue_task(without_id);
    agent->enqueue_task(without_id);
    EXPECT_EQ(refused.count(), 3);  // never recorded, so queued every time

    // After these, the remembered ids are "repeated" plus 499 fillers, which is exactly
    // SEEN_IDS_CAPACITY, so "repeated" is still known and is dropped.
    for (int i = 0; i < 499; ++i) agent->enqueue_task(make_task("", agent->name, "filler"));
    agent->enqueue_task(repeated);
    EXPECT_EQ(refused.count(), 3 + 499);
    // One more new id evicts the oldest one, which is "repeated", so the next send of it is
    // accepted and refused once more.
    agent->enqueue_task(make_task("", agent->name, "the 500th"));
    EXPECT_EQ(agent->_seen_msg_ids.size(), WorkerAgent::SEEN_IDS_CAPACITY);
    agent->enqueue_task(repeated);
    EXPECT_EQ(refused.count(), 3 + 499 + 1 + 1);
}

// A task for an agent without a model gets an immediate error reply through the hub and never
// starts processing. Its Blackboard task stays pending and tasks_failed stays zero. Unlike a
// failed LLM call, the reply carries no project or task id.
TEST_F(WorkerAgentTest, TaskWithoutModelIsRefusedWithTheErrorReply)
{
    auto agent = std::make_unique<Probe>(unique_agent_name("nomodel"));
    Inbox boss(unique_agent_name("boss"));
    QSignalSpy refused(agent.get(), &WorkerAgent::error_occurred);
    QSignalSpy busy(agent.get(), &WorkerAgent::processing);

    const auto board = board_task(agent->name);
    Switchyard::instance().send(make_task(boss.name(), agent->name, "Summarise the report", "", "", "medium",
                                          Json{{"project_id", board.first}, {"task_id", board.second}}));
    ASSERT_TRUE(boss.wait_for(1));

    const auto reply = boss.at(0);
    EXPECT_EQ(reply->msg_type(), "error");
    EXPECT_EQ(reply->sender(), agent->name);
    EXPECT_EQ(reply->payload(), (Json{{"task", "Summarise the report"},
                                      {"input", "Agent '" + agent->name + "' has no LLM model configured."},
                                      {"context", ""},
                                      {"priority", "medium"}}));
    ASSERT_EQ(refused.count(), 1);
    // The signal's text adds a settings hint that the reply's input does not have.
    EXPECT_EQ(refused.at(0).at(1).toString().toStdString(),
              "Agent '" + agent->name + "' has no LLM model configured. Please set a model in Settings → Agent Config.");
    EXPECT_EQ(busy.count(), 0);
    EXPECT_EQ(agent->get_status(), "error");
    const Json status = agent->get_detailed_status();
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["last_error"], "No LLM model configured");
    EXPECT_EQ(status["current_task"], "Summarise the report");
    EXPECT_EQ(status["tasks_failed"], 0);
    EXPECT_EQ(Blackboard::instance()->get_task(board.first, board.second).value()["status"], "pending");
}

// ---- retry policy ----

TEST(RetryPolicy, ErrorTextsAreClassifiedByPhrase)
{
    const struct {
        const char* error;
        bool retried;
    } cases[] = {
        {"Rate limit exceeded (429)", true},
        {"connection refused", true},
        {"Request timed out", true},
        {"something odd happened", true},
        {"", true},
        {"AUTHENTICATION failed", false},
        {"HTTP 401 unauthorized", false},
        {"Invalid API key provided", false},
        {"model not found", false},
        {"404 not found", false},
        {"insufficient balance", false},
        {"payment required (402)", false},
        {"502 bad gateway: invalid api key", false},  // a permanent phrase wins
        {"No LLM model configured", false},
        {"content policy violation", false},
        {"forbidden", false},
    };
    for (const auto& c : cases) EXPECT_EQ(WorkerAgent::_should_retry(c.error), c.retried) << c.error;
}

// A permanent failure on the first call ends the task at once. The error reply carries "[After 1
// attempt(s)]", the origin id and retry_count 1. The Blackboard task is marked failed, and the
// counters and current_task are updated.
TEST_F(WorkerAgentTest, PermanentFailureAtFirstAttemptRepliesAndFailsTheTask)
{
    llm.script({host::LlmResult::failure("Authentication failed: check the key")});
    auto agent = make_agent("permanent");
    Inbox boss(unique_agent_name("boss"));
    QSignalSpy failed(agent.get(), &WorkerAgent::error_occurred);
    const auto board = board_task(agent->name);
    const auto request = make_task(boss.name(), agent->name, "Write it", "", "", "low",
                                   Json{{"project_id", board.first}, {"task_id", board.second}});
    Switchyard::instance().send(request);
    ASSERT_TRUE(boss.wait_for(1));

    const auto reply = boss.at(0);
    EXPECT_EQ(reply->msg_type(), "error");
    // The reply's priority is medium even though the request asked for low.
    EXPECT_EQ(reply->payload(), (Json{{"task", "Write it"},
                                      {"input", "[After 1 attempt(s)] Authentication failed: check the key"},
                                      {"context", ""},
                                      {"priority", "medium"},
                                      {"project_id", board.first},
                                      {"task_id", board.second},
                                      {"origin_id", request->msg_id()},
                                      {"retry_count", 1}}));
    const Json task = Blackboard::instance()->get_task(board.first, board.second).value();
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["error"], "Failed after 1 attempt(s): Authentication failed: check the key");
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(1).toString(), "Authentication failed: check the key");
    EXPECT_EQ(llm.calls(), 1u);
    const Json status = agent->get_detailed_status();
    EXPECT_EQ(status["tasks_failed"], 1);
    EXPECT_EQ(status["tasks_completed"], 0);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["current_task"], "");
    EXPECT_EQ(status["last_error"], "Authentication failed: check the key");
}

// Three transient failures followed by an answer take four calls in all; the waits double from the
// 20 ms base (20, 40 and 80 ms) and the task ends as a success.
TEST_F(WorkerAgentTest, ThreeTransientFailuresThenSuccessRetryAfterGrowingDelays)
{
    support::LogCapture log;
    llm.script({host::LlmResult::failure("rate limit exceeded"), host::LlmResult::failure("rate limit exceeded"),
                host::LlmResult::failure("rate limit exceeded"), host::LlmResult::answer("finally")});
    auto agent = make_agent("transient");
    Inbox boss(unique_agent_name("boss"));
    QSignalSpy failed(agent.get(), &WorkerAgent::error_occurred);
    const auto board = board_task(agent->name);
    Switchyard::instance().send(make_task(boss.name(), agent->name, "Flaky job", "", "", "medium",
                                          Json{{"project_id", board.first}, {"task_id", board.second}}));
    ASSERT_TRUE(boss.wait_for(1));

    EXPECT_EQ(llm.calls(), 4u);
    EXPECT_EQ(boss.at(0)->msg_type(), "response");
    EXPECT_EQ(boss.at(0)->payload_text("input"), "finally");
    EXPECT_EQ(failed.count(), 0);
    // Starts at the fixture's 20 ms base and doubles for each attempt, matching the logged waits.
    int delay = 20;
    for (int attempt = 1; attempt <= 3; ++attempt, delay *= 2)
        EXPECT_TRUE(log.contains(spdlog::level::warn,
                                 agent->name + ": task 'Flaky job' failed (attempt " + std::to_string(attempt) +
                                     "/3): rate limit exceeded — retrying in " + std::to_string(delay) + "ms"));
    const Json task = Blackboard::instance()->get_task(board.first, board.second).value();
    EXPECT_EQ(task["status"], "done");
    EXPECT_EQ(task["result"], "finally");
    // The Blackboard task keeps its last retry note in "error" even though it is done; the agent's
    // last_error uses the form "Retry 3/3".
    EXPECT_EQ(task["error"], "Retry 3: rate limit exceeded");
    const Json status = agent->get_detailed_status();
    EXPECT_EQ(status["tasks_completed"], 1);
    EXPECT_EQ(status["tasks_failed"], 0);
    EXPECT_EQ(status["last_error"], "Retry 3/3: rate limit exceeded");
}

// A fourth transient failure exhausts the three retries and is reported as a permanent failure
// after 4 attempts.
TEST_F(WorkerAgentTest, FourTransientFailuresEndAsAPermanentFailure)
{
    support::LogCapture log;
    llm.respond_with([](const host::LlmRequest&) { return host::LlmResult::failure("connection reset by peer"); });
    auto agent = make_agent("fourfold");
    Inbox boss(unique_agent_name("boss"));
    Switchyard::instance().send(make_task(boss.name(), agent->name, "Doomed"));
    ASSERT_TRUE(boss.wait_for(1));

    EXPECT_EQ(llm.calls(), 4u);
    const auto reply = boss.at(0);
    EXPECT_EQ(reply->msg_type(), "error");
    EXPECT_EQ(reply->payload_text("input"), "[After 4 attempt(s)] connection reset by peer");
    EXPECT_EQ(reply->payload_get("retry_count"), 4);
    // A task not tied to the board still has project_id in the reply, as an empty string, so the
    // "absent" default is not used.
    EXPECT_EQ(reply->payload_text("project_id", "absent"), "");
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             agent->name + ": task 'Doomed' permanently failed after 4 attempt(s): connection reset by peer"));
    EXPECT_EQ(agent->get_detailed_status()["tasks_failed"], 1);
}

// A model that answers nothing (after a content filter, or a token limit spent on reasoning) got
// nothing done: each such answer is a failed call, retried, and four of them fail the task. A real
// answer, however short, is the result.
TEST_F(WorkerAgentTest, AnAnswerThatSaysNothingIsAFailedCallRetriedLikeAnyOther)
{
    // Empty text, whitespace (including non-breaking and ideographic spaces), a bare null and a
    // fenced null all count as no answer.
    for (const std::string nothing : {"", " \n\t ", "null", "```json\nnull\n```", "\u00a0\u3000"}) {
        SCOPED_TRACE("answer: '" + nothing + "'");
        // respond_with answers every call the same way, so all four attempts get the same empty
        // answer; calls are counted as a difference because llm keeps counting across iterations.
        llm.respond_with([nothing](const host::LlmRequest&) { return host::LlmResult::answer(nothing); });
        const std::size_t calls_before = llm.calls();
        support::LogCapture log;
        auto agent = make_agent("silent");
        Inbox boss(unique_agent_name("boss"));
        QSignalSpy answered(agent.get(), &WorkerAgent::response_ready);
        const auto board = board_task(agent->name);
        Switchyard::instance().send(make_task(boss.name(), agent->name, "Say it", "", "", "medium",
                                              Json{{"project_id", board.first}, {"task_id", board.second}}));
        ASSERT_TRUE(boss.wait_for(1));

        EXPECT_EQ(llm.calls() - calls_before, 4u);
        EXPECT_EQ(boss.at(0)->msg_type(), "error");
        EXPECT_EQ(boss.at(0)->payload_text("input"), "[After 4 attempt(s)] the model answered nothing");
        EXPECT_TRUE(log.contains(spdlog::level::warn, agent->name + ": task 'Say it' failed (attempt 1/3): the model "
                                                                    "answered nothing — retrying in 20ms"));
        const Json task = Blackboard::instance()->get_task(board.first, board.second).value();
        EXPECT_EQ(task["status"], "failed");
        EXPECT_EQ(task["error"], "Failed after 4 attempt(s): the model answered nothing");
        EXPECT_EQ(task["result"], nullptr);
        EXPECT_EQ(answered.count(), 0);
        EXPECT_EQ(agent->get_detailed_status()["tasks_completed"], 0);
        EXPECT_EQ(agent->get_detailed_status()["tasks_failed"], 1);
    }

    // One silent answer and then a short one: the retry gets the result.
    llm.respond_with(nullptr);
    llm.script({host::LlmResult::answer(""), host::LlmResult::answer("0")});
    const std::size_t calls_before = llm.calls();
    auto agent = make_agent("terse");
    Inbox boss(unique_agent_name("boss"));
    Switchyard::instance().send(make_task(boss.name(), agent->name, "Count the errors"));
    ASSERT_TRUE(boss.wait_for(1));
    EXPECT_EQ(llm.calls() - calls_before, 2u);
    EXPECT_EQ(boss.at(0)->msg_type(), "response");
    EXPECT_EQ(boss.at(0)->payload_text("input"), "0");
    EXPECT_EQ(agent->get_detailed_status()["tasks_completed"], 1);
    // The retry note stays in last_error even though the task went on to succeed.
    EXPECT_EQ(agent->get_detailed_status()["last_error"], "Retry 1/3: the model answered nothing");
}

// A retry waiting out its backoff does not hold the agent: the queued "steady" task runs and
// answers, and the agent reports idle meanwhile.
TEST_F(WorkerAgentTest, WhileARetryWaitsTheNextQueuedTaskRuns)
{
    llm.respond_with([](const host::LlmRequest& request) {
        return request.messages.at(1).content.find("flaky") != std::string::npos
                   ? host::LlmResult::failure("503 service unavailable")
                   : host::LlmResult::answer("fine");
    });
    // Built after the fixture's timings and before the agent, so this agent gets a one-minute
    // backoff and the retry cannot fire during the test.
    tests::FastAgentTimings slow_retry({.drain_interval_ms = 10, .heartbeat_interval_ms = 50,
                                        .retry_backoff_base_ms = 60000, .cleanup_wait_ms = 100});
    auto agent = make_agent("waiting");
    QSignalSpy answered(agent.get(), &WorkerAgent::response_ready);
    agent->enqueue_task(make_task("", agent->name, "flaky"));
    agent->enqueue_task(make_task("", agent->name, "steady"));
    ASSERT_TRUE(wait_until([&] { return answered.count() == 1; }));
    EXPECT_EQ(agent->get_status(), "online");
    EXPECT_EQ(agent->get_detailed_status()["status"], "idle");
    EXPECT_EQ(agent->get_detailed_status()["last_error"], "Retry 1/3: 503 service unavailable");
}

// ---- replies ----

TEST_F(WorkerAgentTest, AnswerIsRepliedByTheResponseConvention)
{
    llm.script({host::LlmResult::answer("The answer \xff!")});
    auto agent = make_agent("answer");
    Inbox boss(unique_agent_name("boss"));
    QSignalSpy answered(agent.get(), &WorkerAgent::response_ready);
    QSignalSpy busy(agent.get(), &WorkerAgent::processing);
    const auto board = board_task(agent->name);
    const auto request = make_task(boss.name(), agent->name, "Question", "some input", "some context", "high",
                                   Json{{"project_id", board.first}, {"task_id", board.second}});
    Switchyard::instance().send(request);
    ASSERT_TRUE(boss.wait_for(1));

    // The invalid byte from the model comes back everywhere as U+FFFD encoded in UTF-8.
    const std::string answer = "The answer \xef\xbf\xbd!";
    const auto reply = boss.at(0);
    EXPECT_EQ(reply->msg_type(), "response");
    EXPECT_EQ(reply->sender(), agent->name);
    EXPECT_EQ(reply->payload(), (Json{{"task", "Question"},
                                      {"input", answer},
                                      {"context", "In response to message " + request->msg_id()},
                                      {"priority", "medium"},
                                      {"project_id", board.first},
                                      {"task_id", board.second},
                                      {"origin_id", request->msg_id()}}));
    ASSERT_EQ(answered.count(), 1);
    EXPECT_EQ(answered.at(0).at(2).toString().toStdString(), request->msg_id());
    EXPECT_EQ(Vault::instance().session_read(agent->name + "_last_response"), answer);
    const Json task = Blackboard::instance()->get_task(board.first, board.second).value();
    EXPECT_EQ(task["status"], "done");
    EXPECT_EQ(task["result"], answer);
    const Json logs = Blackboard::instance()->read_entry(board.first, "logs").value();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["event"], "Started: Question");
    EXPECT_EQ(logs[1]["event"], "Task " + board.second + " completed");
    // The busy-off signal may arrive after the reply, so it is waited for.
    ASSERT_TRUE(wait_until([&] { return busy.count() == 2; }));
    EXPECT_TRUE(busy.at(0).at(1).toBool());
    EXPECT_FALSE(busy.at(1).at(1).toBool());

    const auto calls = llm.requests();
    const auto& call = calls.at(0);
    EXPECT_EQ(call.messages.at(1).content, "## Task\nQuestion\n\n## Input\nsome input\n\n## Context\nsome context");
    EXPECT_EQ(call.model, "test-model");
    // With no temperature or token limit given to configure_llm, calls use 0.7 and 4096.
    EXPECT_EQ(call.temperature, 0.7);
    EXPECT_EQ(call.max_tokens, 4096);
}

// The task is still done and counted, but no reply is sent when the sender is empty or
// "broadcast".
TEST_F(WorkerAgentTest, NoReplyGoesToAnEmptyOrBroadcastSender)
{
    for (const char* sender : {"", "broadcast"}) {
        auto agent = make_agent("silent");
        QSignalSpy answered(agent.get(), &WorkerAgent::response_ready);
        agent->enqueue_task(make_task(sender, agent->name, "Quiet"));
        ASSERT_TRUE(wait_until([&] { return answered.count() == 1; }));
        EXPECT_EQ(agent->get_detailed_status()["tasks_completed"], 1);
        EXPECT_TRUE(messages_sent_by(agent->name).empty()) << "sender " << sender;
    }
}

// ---- identity files and system prompt ----

TEST_F(WorkerAgentTest, SystemPromptJoinsIdentitySectionsAndTheExtension)
{
    // IDENTITY and SOUL come first, unheaded; then AGENTS, TOOLS and MEMORY, each under its own
    // heading, then the extension, all joined by blank lines. An empty file is left out, while
    // text that is only a newline is kept as it is. The fallback line appears only when there is
    // nothing else, extension included.
    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        std::string extra;
        std::string expected;  // "{name}" stands for the agent's name
    } cases[] = {
        {{{"IDENTITY.md", "I"}, {"SOUL.md", "S"}, {"AGENTS.md", "A"}, {"MEMORY.md", "M"}, {"TOOLS.md", "T"}},
         "X",
         "I\n\nS\n\n## Team & Delegation Protocol\n\nA\n\n## Available Tools & Skills\n\nT\n\n## Long-Term Memory\n\nM\n\nX"},
        {{{"MEMORY.md", "M"}}, "", "## Long-Term Memory\n\nM"},
        {{{"SOUL.md", "\n"}, {"IDENTITY.md", ""}}, "", "\n"},
        {{{"AGENTS.md", "\n"}}, "X", "## Team & Delegation Protocol\n\n\n\n\nX"},
        {{}, "", "You are {name}, a helpful AI agent."},
        {{}, "Only the extension", "Only the extension"},
    };
    for (const auto& c : cases) {
        const std::string name = unique_agent_name("prompt");
        // Identity files are read from agents_root()/<name>; the defaults directory is empty here,
        // so nothing is seeded.
        for (const auto& [file, text] : c.files) write_text(agents_root() / name / file, text);
        Probe agent(name, c.extra);
        std::string expected = c.expected;
        // 6 is the length of "{name}".
        if (const auto at = expected.find("{name}"); at != std::string::npos) expected.replace(at, 6, name);
        EXPECT_EQ(agent._build_system_prompt(), expected);
    }
}

// The prompt builder gets the base prompt, the agent's context and a query made from the pending
// task's task, input and context, joined by spaces and trimmed. With no pending task the query is
// empty. If the builder throws, the base prompt is used.
TEST_F(WorkerAgentTest, RetrievalServiceGetsBasePromptQueryAndContextOrIsSkippedWhenItFails)
{
    struct Seen {
        std::string base, query;
        host::AppContext* context = nullptr;
    } seen;
    host::set_system_prompt_builder([&](const std::string& base, const std::string& query, host::AppContext* context) {
        seen = {base, query, context};
        if (query == "fail") throw std::runtime_error("retrieval down");
        return base + " + retrieved";
    });
    host::AppContext context;
    Probe agent(unique_agent_name("retrieval"), "X", &context);

    EXPECT_EQ(agent._build_system_prompt(), "X + retrieved");
    EXPECT_EQ(seen.query, "");
    EXPECT_EQ(seen.context, &context);
    agent._pending_msg = make_task("user", agent.name, " A", "B", "C ");
    EXPECT_EQ(agent._build_system_prompt(), "X + retrieved");
    EXPECT_EQ(seen.base, "X");
    EXPECT_EQ(seen.query, "A B C");
    agent._pending_msg = make_task("user", agent.name, "T");
    agent._build_system_prompt();
    EXPECT_EQ(seen.query, "T");
    agent._pending_msg = make_task("user", agent.name, "fail");
    EXPECT_EQ(agent._build_system_prompt(), "X");
    agent._pending_msg = nullptr;
    // Clears the builder so no later test sees it.
    host::set_system_prompt_builder({});
}

// Each missing identity file is copied from defaults/<name> with a debug log line; line endings
// become LF and invalid bytes become U+FFFD. A file the user has edited, even to empty, is never
// overwritten, and only a deleted one is seeded again.
TEST_F(WorkerAgentTest, IdentityFilesAreSeededFromDefaultsWithoutOverwriting)
{
    support::LogCapture log;
    const std::string name = unique_agent_name("seed");
    for (const auto& file : AGENT_MD_FILES) write_text(defaults.path() / name / file, "default " + file);
    write_text(defaults.path() / name / "SOUL.md", "soul\r\nwith CRLF\rand CR, and a bad byte \xfe.");

    {
        Probe first(name);
        // With no file named, IDENTITY.md is read; a name outside the identity set gives an empty
        // text.
        EXPECT_EQ(first.get_identity_text(), "default IDENTITY.md");
        EXPECT_EQ(first.get_identity_text("SOUL.md"), "soul\nwith CRLF\nand CR, and a bad byte \xef\xbf\xbd.");
        EXPECT_EQ(first.get_identity_text("README.md"), "");
    }
    for (const auto& file : AGENT_MD_FILES)
        EXPECT_TRUE(log.contains(spdlog::level::debug, "WorkerAgent: seeded " + file + " for agent '" + name + "'"));

    const fs::path dir = agents_root() / name;
    write_text(dir / "IDENTITY.md", "edited by the user");
    write_text(dir / "MEMORY.md", "");
    fs::remove(dir / "TOOLS.md");
    Probe second(name);
    EXPECT_EQ(second.get_identity_text(), "edited by the user");
    EXPECT_EQ(second.get_identity_text("MEMORY.md"), "");
    EXPECT_EQ(second.get_identity_text("TOOLS.md"), "default TOOLS.md");
    EXPECT_EQ(*support::read_file(dir / "IDENTITY.md"), "edited by the user");
}

// Every file and directory the stores create comes out as 0600 or 0700 even under umask 0, so the
// modes come from the code itself. The pre-existing hub log keeps its modes, and the project file
// that was opened up to 0644 is rewritten as 0600.
TEST_F(WorkerAgentTest, WhatTheStoresCreateUnderTheDataDirectoryIsTheOwnersAlone)
{
    // Each store does its real work in a fresh data directory under a umask that lets every bit
    // through: what they create is 0700 or 0600 all the same. A hub log folder and file left by
    // an earlier version keep their modes as they are appended to; a project file made readable
    // to all is private again once it is rewritten.
    tests::TempDir data;
    const fs::path old_log = data.path() / "hub_log" / "messages.ndjson";
    write_text(old_log, "");
    fs::permissions(old_log.parent_path(), fs::perms(0755));
    fs::permissions(old_log, fs::perms(0644));
    const std::string name = unique_agent_name("private");
    for (const auto& file : AGENT_MD_FILES) write_text(defaults.path() / name / file, "default " + file);
    const auto mode_of = [](const fs::path& path) {
        // symlink_status reports a link's own mode instead of its target's.
        return static_cast<unsigned>(fs::symlink_status(path).permissions());
    };

    std::vector<fs::path> expected = {data.path() / "memory" / Vault::LONG_TERM_FILE_NAME};
    for (const auto& file : AGENT_MD_FILES) expected.push_back(agents_root() / name / file);
    // umask returns the old mask so that it can be restored after the block.
    const mode_t saved = ::umask(0);
    {
        Blackboard board(data.path() / "blackboard");
        const std::string project = board.create_project("mine");
        expected.push_back(data.path() / "blackboard" / (project + ".json"));
        fs::permissions(expected.back(), fs::perms(0644));
        board.add_task(project, "writer", "a task");
        Vault vault(data.path() / "memory");
        vault.write("key", "value");
        Switchyard hub(data.path());
        hub.enable_persistent_log();
        hub.send(make_task("user", "main", "x"));
        Probe agent(name);  // seeds its identity files under the home's data directory
    }
    ::umask(saved);

    EXPECT_EQ(mode_of(old_log.parent_path()), 0755u);
    EXPECT_EQ(mode_of(old_log), 0644u);
    // The old log is no longer empty, so the hub appended to it rather than replacing it.
    EXPECT_FALSE(support::read_file(old_log)->empty());
    std::vector<fs::path> checked = {agents_root() / name};
    for (const fs::path& top : {data.path(), agents_root() / name})
        for (const auto& entry : fs::recursive_directory_iterator(top))
            if (entry.path() != old_log && entry.path() != old_log.parent_path()) checked.push_back(entry.path());
    for (const fs::path& path : checked)
        EXPECT_EQ(mode_of(path), fs::is_directory(path) ? 0700u : 0600u) << path;
    // Each file the stores must have written has to be among the checked paths, so a missing file
    // cannot pass the mode checks unnoticed.
    for (const fs::path& path : expected)
        EXPECT_NE(std::find(checked.begin(), checked.end(), path), checked.end()) << path << " was not written";
}

// Each identity file that cannot be read as a regular file within the size bound is logged with
// its reason and read as empty; the agent still builds.
TEST_F(WorkerAgentTest, UnreadableIdentityFileIsLeftOutWithAWarning)
{
    // Whatever stands in an identity file's place costs a warning and that file, never the agent:
    // a named pipe with no writer would hold the constructor for ever, a link to /dev/zero would
    // fill the memory, and a file larger than its bound would go into every prompt.
    const std::string name = unique_agent_name("unreadable");
    const fs::path dir = agents_root() / name;
    write_text(dir / "IDENTITY.md", "me");
    fs::create_directories(dir / "SOUL.md");  // a directory cannot be read as a file
    ASSERT_EQ(::mkfifo((dir / "AGENTS.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "TOOLS.md");
    // One byte over the bound, which is enough to leave the file out.
    write_text(dir / "MEMORY.md", std::string(MAX_IDENTITY_FILE_BYTES + 1, 'm'));
    support::LogCapture log;
    Probe agent(name);
    EXPECT_EQ(agent.get_identity_text(), "me");
    const std::pair<const char*, std::string> left_out[] = {
        {"SOUL.md", "Is a directory"},
        {"AGENTS.md", "not a regular file"},
        {"TOOLS.md", "not a regular file"},
        {"MEMORY.md", "larger than 1048576 bytes, the most an identity file may hold"},
    };
    for (const auto& [file, reason] : left_out) {
        EXPECT_EQ(agent.get_identity_text(file), "") << file;
        EXPECT_TRUE(log.contains(spdlog::level::warn, "WorkerAgent: could not read " + (dir / file).string() + ": " + reason))
            << log.joined();
    }
    // At its bound a file is read whole.
    write_text(dir / "MEMORY.md", std::string(MAX_IDENTITY_FILE_BYTES, 'm'));
    Probe again(name);
    // A file of exactly MAX_IDENTITY_FILE_BYTES is read whole.
    EXPECT_EQ(again.get_identity_text("MEMORY.md").size(), MAX_IDENTITY_FILE_BYTES);
}

// A name that is empty, a dot entry, holds a separator or holds a NUL cannot be used as a
// directory name, so the agent seeds and loads nothing and falls back to the default prompt line.
TEST_F(WorkerAgentTest, NameThatIsNoSafePathComponentSeedsAndLoadsNothing)
{
    // Defaults that a name walking out of its directory would reach.
    for (const auto& file : AGENT_MD_FILES) write_text(defaults.path() / file, "escaped");
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                                   std::string("a/b"), std::string("a\\b"), std::string("nul\0byte", 8)}) {
        support::LogCapture log;
        Probe agent(name);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "cannot name a directory")) << name;
        EXPECT_EQ(agent.get_identity_text(), "") << name;
        EXPECT_EQ(agent._build_system_prompt(), "You are " + name + ", a helpful AI agent.");
        agent.cleanup();
    }
    // Nothing was written above or at agents_root, or into a directory made from part of a name.
    EXPECT_FALSE(fs::exists(agents_root().parent_path() / "IDENTITY.md"));
    EXPECT_FALSE(fs::exists(agents_root() / "IDENTITY.md"));
    EXPECT_FALSE(fs::exists(agents_root() / "a"));
}

// ---- status, heartbeat and shutdown ----

TEST_F(WorkerAgentTest, StatusRecordHasItsTenKeysInOrderAndNeverTheApiKey)
{
    const std::string secret = "sk-test-0123456789-SECRET";
    auto agent = make_agent("status");
    agent->configure_llm("replay", secret, "model-x", "http://localhost:1", 0.2, 1000);
    EXPECT_EQ(agent->get_status(), "online");
    const Json record = agent->get_detailed_status();
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"name", "status", "current_task", "queue_depth",
                                                         "tasks_completed", "tasks_failed", "last_error",
                                                         "uptime_seconds", "model", "provider"}));
    EXPECT_EQ(record, (Json{{"name", agent->name},
                            {"status", "idle"},
                            {"current_task", ""},
                            {"queue_depth", 0},
                            {"tasks_completed", 0},
                            {"tasks_failed", 0},
                            {"last_error", ""},
                            {"uptime_seconds", 0},
                            {"model", "model-x"},
                            {"provider", "replay"}}));

    // The heartbeat runs on a timer, so its Blackboard record is waited for.
    ASSERT_TRUE(wait_until([&] { return Blackboard::instance()->get_agent_status(agent->name).has_value(); }));
    const Json stored = Blackboard::instance()->get_agent_status(agent->name).value();
    EXPECT_TRUE(stored.contains("last_heartbeat"));
    EXPECT_EQ(stored.dump().find(secret), std::string::npos);

    agent->configure_llm("openai", secret, "m");  // the rest back to the defaults
    llm.hold_all();
    support::LogCapture log;
    agent->enqueue_task(make_task("", agent->name, "While it runs"));
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1; }));
    // These show that a shorter configure_llm call returned the temperature, token limit and base
    // URL to their defaults.
    EXPECT_EQ(llm.requests().at(0).temperature, 0.7);
    EXPECT_EQ(llm.requests().at(0).max_tokens, 4096);
    EXPECT_EQ(llm.requests().at(0).base_url, "");
    EXPECT_EQ(agent->get_status(), "busy");
    agent->enqueue_task(make_task("", agent->name, "Waiting"));
    const Json running = agent->get_detailed_status();
    EXPECT_EQ(running["status"], "processing");
    EXPECT_EQ(running["current_task"], "While it runs");
    EXPECT_EQ(running["queue_depth"], 1);
    llm.release();
    ASSERT_TRUE(wait_until([&] { return llm.calls() == 2 && !agent->is_busy(); }));
    EXPECT_EQ(log.joined().find(secret), std::string::npos);
}

// Cleanup while idle unregisters from the hub, reports idle to the Blackboard, and no later
// delivery reaches the agent.
TEST_F(WorkerAgentTest, CleanupWhileIdleLeavesTheHubAndReportsIdle)
{
    auto agent = make_agent("cleanidle");
    QSignalSpy answered(agent.get(), &WorkerAgent::response_ready);
    agent->cleanup();
    EXPECT_TRUE(agent->delegate->is_cleaned_up());
    EXPECT_EQ(Blackboard::instance()->get_agent_status(agent->name).value()["status"], "idle");

    Switchyard::instance().send(make_task("user", agent->name, "Too late"));
    Inbox probe_after(unique_agent_name("probe"));
    Switchyard::instance().send(make_task("user", probe_after.name(), "marker"));
    ASSERT_TRUE(probe_after.wait_for(1));  // routing is in order: the agent's message has been routed
    QCoreApplication::processEvents();     // and a delivery to the agent would have been handled now
    EXPECT_EQ(agent->_pending_msg, nullptr);
    EXPECT_EQ(agent->queue_depth(), 0u);
    EXPECT_EQ(answered.count(), 0);
}

// Cleanup during a held call reports offline and leaves the call running; the released call still
// replies, and a cleanup once the agent is idle reports idle.
TEST_F(WorkerAgentTest, CleanupDuringACallReportsOfflineAndTheCallStillAnswers)
{
    auto agent = make_agent("cleanbusy");
    Inbox boss(unique_agent_name("boss"));
    llm.hold_all();
    Switchyard::instance().send(make_task(boss.name(), agent->name, "Long job"));
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1; }));

    agent->cleanup();  // waits its 100 ms, then gives up on the call
    EXPECT_EQ(Blackboard::instance()->get_agent_status(agent->name).value()["status"], "offline");
    EXPECT_TRUE(agent->is_busy());

    llm.release();
    ASSERT_TRUE(boss.wait_for(1));
    EXPECT_EQ(boss.at(0)->msg_type(), "response");
    ASSERT_TRUE(wait_until([&] { return !agent->is_busy(); }));
    agent->cleanup();
    EXPECT_EQ(Blackboard::instance()->get_agent_status(agent->name).value()["status"], "idle");
}

// Destroying the agent leaves its running worker thread without a parent, so it outlives the
// agent; the call is cancelled and the thread deletes itself without sending any message.
TEST_F(WorkerAgentTest, DestroyingAnAgentWhoseCallRunsCancelsAndDetachesTheThread)
{
    auto agent = make_agent("destroyed");
    Inbox boss(unique_agent_name("boss"));
    llm.hold_all();
    Switchyard::instance().send(make_task(boss.name(), agent->name, "Outlived"));
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1; }));
    // QPointer turns null when the thread object is deleted, which is how the test sees it go.
    QPointer<detail::AgentLLMWorker> thread = agent->_worker.data();
    ASSERT_TRUE(thread);

    const std::string name = agent->name;
    agent->cleanup();
    agent.reset();
    ASSERT_TRUE(thread);  // on its own now
    EXPECT_EQ(thread->parent(), nullptr);

    // Nobody wants its answer: the call is cancelled and the thread goes without the LLM's answer.
    ASSERT_TRUE(wait_until([&] { return thread.isNull(); }));
    EXPECT_EQ(llm.waiting(), 0);
    EXPECT_TRUE(messages_sent_by(name).empty());  // the result was dropped
}

// cancel_llm_calls ends the held call at once, so cleanup returns well inside the 5 s wait it
// would otherwise allow; the cancelled call then fails like any other.
TEST_F(WorkerAgentTest, CancelledCallsEndAtOnceSoCleanupDoesNotWait)
{
    auto agent = make_agent("cancelled");
    agent->set_timings({.drain_interval_ms = 10, .heartbeat_interval_ms = 50, .retry_backoff_base_ms = 60000,
                        .cleanup_wait_ms = 5000});
    llm.hold_all();
    agent->enqueue_task(make_task("", agent->name, "Long job"));
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    agent->cancel_llm_calls();
    agent->cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(llm.waiting(), 0);
    // The call ended as a failure of its own, which the agent handles as any other.
    EXPECT_TRUE(wait_until([&] {
        return agent->get_detailed_status()["last_error"].get<std::string>().find(host::CANCELLED_ERROR) !=
               std::string::npos;
    })) << agent->get_detailed_status().dump();
}

// A finished notice from a thread that is no longer the agent's busy call must not free the agent.
// Only the end of the current call, once handled, starts the next queued task.
TEST_F(WorkerAgentTest, FinishedNoticeOfAnOlderThreadNeverClearsANewerOne)
{
    auto agent = make_agent("stale");
    llm.hold_all();
    agent->enqueue_task(make_task("", agent->name, "first"));
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1; }));
    QPointer<detail::AgentLLMWorker> first = agent->_worker.data();
    agent->enqueue_task(make_task("", agent->name, "second"));

    // Lets a call's thread end without handling its notices on this thread yet.
    const auto end_without_notice = [&](const QPointer<detail::AgentLLMWorker>& thread) {
        llm.release();
        // Waits up to about five seconds, one millisecond at a time, without handling events, so
        // the finished notice stays pending.
        for (int i = 0; i < 5000 && !thread->isFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(thread->isFinished());
        EXPECT_TRUE(agent->is_busy());  // its end is not handled yet
        agent->_drain_task_queue();
        EXPECT_EQ(agent->queue_depth(), 1u);  // so nothing new started
    };
    end_without_notice(first);

    // A subclass's own call, begun as the agent's busy call, survives the old notice and holds the
    // agent until its own end has been handled.
    llm.hold_all();
    // A call built and begun by the test itself, with the agent as parent, stands in for a
    // subclass's own call.
    QPointer<detail::AgentLLMWorker> newer =
        new detail::AgentLLMWorker("openai", "", "m", {{"user", "newer"}}, 0.3, 100, "", agent.get());
    agent->_begin_busy_call(newer);
    QObject::connect(newer, &detail::AgentLLMWorker::finished, agent.get(), &Probe::_release_busy_call);
    newer->start();
    // The wait lets the first thread's pending notice be handled, which deletes that thread; newer
    // stays the busy call.
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1 && first.isNull(); }));
    EXPECT_EQ(agent->_worker.data(), newer);
    EXPECT_TRUE(agent->is_busy());
    EXPECT_EQ(agent->queue_depth(), 1u);
    end_without_notice(newer);

    // Three calls: first, newer, and then "second", which starts only after newer's end has been
    // handled.
    ASSERT_TRUE(wait_until([&] { return llm.calls() == 3 && agent->queue_depth() == 0 && !agent->is_busy(); }));
    EXPECT_TRUE(newer.isNull());  // released once its end was handled
    EXPECT_EQ(user_texts(llm).back(), "## Task\nsecond\n\n## Input\n\n\n## Context");
}

// Exceptions in hub intake, the queue drain timer, the retry single-shot and the hub callback are
// each logged with their own message and swallowed, and the agent keeps working.
TEST_F(WorkerAgentTest, ErrorsInsideSlotsAndTheHubCallbackAreLoggedAndSwallowed)
{
    auto agent = make_agent("throwing");
    agent->throw_in_extra = true;
    support::LogCapture log;
    Switchyard::instance().send(make_task("user", agent->name, "Boom"));
    // The thrown text is logged as well as the line naming where it happened.
    ASSERT_TRUE(wait_until([&] { return log.contains(spdlog::level::err, "prompt extension broke"); }));
    EXPECT_TRUE(log.contains(spdlog::level::err, agent->name + ": unhandled error in message intake"));

    // The agent goes on: the next task is processed.
    agent->throw_in_extra = false;
    QSignalSpy answered(agent.get(), &WorkerAgent::response_ready);
    Switchyard::instance().send(make_task("user", agent->name, "Fine"));
    ASSERT_TRUE(wait_until([&] { return answered.count() == 1; }));

    // The drain timer: a task queued behind a running call fails to start on a later tick.
    llm.hold_all();
    agent->enqueue_task(make_task("", agent->name, "Running"));
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1; }));
    agent->enqueue_task(make_task("", agent->name, "Queued"));
    // Throwing is switched on before the release, so the drain that would start "Queued" is the
    // build that fails.
    agent->throw_in_extra = true;
    llm.release();
    ASSERT_TRUE(wait_until([&] { return log.contains(spdlog::level::err, agent->name + ": unhandled error in task queue drain"); }));

    // The retry single-shot: the retried attempt fails to start.
    agent->throw_in_extra = false;
    // The first attempt fails transiently and a retry is scheduled; throwing is on by the time
    // that retry fires.
    llm.script({host::LlmResult::failure("server overloaded")});
    llm.hold_all();
    agent->enqueue_task(make_task("", agent->name, "Retried"));
    ASSERT_TRUE(wait_until([&] { return llm.waiting() == 1; }));
    agent->throw_in_extra = true;
    llm.release();
    ASSERT_TRUE(wait_until([&] { return log.contains(spdlog::level::err, agent->name + ": unhandled error in task retry"); }));

    // A record without "receiver" makes the hub callback's accessor throw.
    agent->_on_hub_message(std::make_shared<AgentMessage>(Json{{"sender", "user"}}));
    EXPECT_TRUE(log.contains(spdlog::level::err, agent->name + ": hub delivery failed"));
}

// ---- hooks and messaging ----

TEST_F(WorkerAgentTest, BaseHooksAndSendMessage)
{
    WorkerAgent plain(unique_agent_name("plain"));
    Conductor conductor(unique_agent_name("conductor"));
    const auto role_error = [](const WorkerAgent& agent) -> std::string {
        try {
            (void)agent.role();
        } catch (const NotImplementedError& error) {
            return error.what();
        }
        return "no error";
    };
    EXPECT_EQ(role_error(plain), "WorkerAgent must define 'role'");
    EXPECT_EQ(role_error(conductor), "Conductor must define 'role'");
    EXPECT_EQ(plain.system_prompt_extra(), "");

    const auto sent = plain.send_message("writer", "task");
    EXPECT_EQ(sent->sender(), plain.name);
    EXPECT_EQ(sent->receiver(), "writer");
    EXPECT_EQ(sent->payload(), (Json{{"task", ""}, {"input", ""}, {"context", ""}, {"priority", "medium"}}));
    EXPECT_THROW(plain.send_message("writer", "task", "", "", "", "urgent"), InvalidValueError);
}

// The lookup order is: a directory set by the call, then QUORIX_AGENT_DEFAULTS, then the source
// tree, whose defaults include a "writer" directory.
TEST(AgentDefaults, SetDirectoryWinsOverTheEnvironmentWhichWinsOverTheSourceTree)
{
    const fs::path source_tree = WorkerAgent::agent_defaults_dir();
    EXPECT_TRUE(fs::is_directory(source_tree / "writer")) << source_tree;
    ::setenv("QUORIX_AGENT_DEFAULTS", "/from/env", 1);
    EXPECT_EQ(WorkerAgent::agent_defaults_dir(), fs::path("/from/env"));
    WorkerAgent::set_agent_defaults_dir("/set/here");
    EXPECT_EQ(WorkerAgent::agent_defaults_dir(), fs::path("/set/here"));
    WorkerAgent::set_agent_defaults_dir(std::nullopt);
    ::unsetenv("QUORIX_AGENT_DEFAULTS");
    EXPECT_EQ(WorkerAgent::agent_defaults_dir(), source_tree);
}

// All three headings are always present and only the end of the whole text is trimmed: the task's
// own padding stays, while the context loses its trailing newlines.
TEST_F(WorkerAgentTest, UserTextKeepsAllThreeHeadingsAndIsTrimmed)
{
    EXPECT_EQ(Probe::_task_user_text(make_task("u", "a", "T")), "## Task\nT\n\n## Input\n\n\n## Context");
    EXPECT_EQ(Probe::_task_user_text(std::make_shared<AgentMessage>(Json{{"id", "x"}})),
              "## Task\n\n\n## Input\n\n\n## Context");
    EXPECT_EQ(Probe::_task_user_text(make_task("u", "a", "  T ", "I", "  C\n\n")),
              "## Task\n  T \n\n## Input\nI\n\n## Context\n  C");
}

// ---- orchestrator base ----

class ProbeConductor : public Conductor {
public:
    explicit ProbeConductor(std::string name) : Conductor(std::move(name)) {}
    // Overridden because the base Conductor's role() throws.
    std::string role() const override { return "Probe orchestrator"; }

    using Conductor::_complete_session;
    using Conductor::_dispatch_existing_task;
    using Conductor::_dispatch_task;
    using Conductor::_sessions;
    using Conductor::_start_session;
    using Conductor::_synthesize;
    using Conductor::_task_origin_map;
};

// A session gets the request's id and a Blackboard project titled from the task and described by
// the context. Each dispatched sub-task is tracked until its reply arrives. When the last reply is
// in, the session completes on its own: results come before errors in the synthesis, the requester
// gets it, the project is closed, and the session state is dropped.
TEST_F(WorkerAgentTest, ConductorSessionDispatchesTwoSubTasksAndCompletes)
{
    // Worker one answers, worker two fails for good: the synthesis lists results before errors.
    auto one = make_agent("one", "I am worker one");
    auto two = make_agent("two", "I am worker two");
    llm.respond_with([](const host::LlmRequest& request) {
        const std::string& system = request.messages.at(0).content;
        if (system.find("worker one") != std::string::npos) return host::LlmResult::answer("Alpha from one");
        // Worker two's error is permanent, so it fails after a single attempt.
        return host::LlmResult::failure("invalid api key");
    });
    ProbeConductor conductor(unique_agent_name("conductor"));
    Inbox requester(unique_agent_name("requester"));
    QSignalSpy final_answer(&conductor, &Conductor::final_answer_ready);
    QSignalSpy response(&conductor, &WorkerAgent::response_ready);

    const auto request = make_task(requester.name(), conductor.name, "Big job", "", "the context");
    const std::string session_id = conductor._start_session(request);
    EXPECT_EQ(session_id, request->msg_id());
    const std::string project_id = conductor._sessions.at(session_id).project_id;
    const Json project = Blackboard::instance()->get_project(project_id).value();
    EXPECT_EQ(project["title"], "Big job");
    EXPECT_EQ(project["description"], "the context");

    const std::string first = conductor._dispatch_task(session_id, one->name, "Part one", "input one");
    const std::string second = conductor._dispatch_task(session_id, two->name, "Part two", "input two", "ctx two");
    // pending maps each sub-task id to the worker it was sent to.
    EXPECT_EQ(conductor._sessions.at(session_id).pending, (Json{{first, one->name}, {second, two->name}}));
    EXPECT_EQ(conductor._task_origin_map.size(), 2u);

    ASSERT_TRUE(requester.wait_for(1));
    // Completion removes the session and its origin-map entries.
    EXPECT_TRUE(conductor._sessions.empty());
    EXPECT_TRUE(conductor._task_origin_map.empty());

    const std::string expected = "Alpha from one\n\n[Error in task " + second +
                                 "]: [After 1 attempt(s)] invalid api key";
    const auto reply = requester.at(0);
    EXPECT_EQ(reply->sender(), conductor.name);
    EXPECT_EQ(reply->msg_type(), "response");
    EXPECT_EQ(reply->payload(), (Json{{"task", "Big job"},
                                      {"input", expected},
                                      {"context", "Synthesis of session " + session_id},
                                      {"priority", "medium"}}));
    ASSERT_EQ(final_answer.count(), 1);
    EXPECT_EQ(final_answer.at(0).at(1).toString().toStdString(), expected);
    EXPECT_EQ(final_answer.at(0).at(2).toString().toStdString(), session_id);
    EXPECT_EQ(response.count(), 1);

    const Json done = Blackboard::instance()->get_project(project_id).value();
    EXPECT_EQ(done["status"], "done");
    ASSERT_EQ(done["artifacts"].size(), 1u);
    EXPECT_EQ(done["artifacts"][0]["name"], "final_answer");
    EXPECT_EQ(done["artifacts"][0]["type"], "text");
    EXPECT_EQ(done["artifacts"][0]["content"], expected);
    EXPECT_EQ(done["logs"].back()["event"], "All tasks complete");
    EXPECT_EQ(done["tasks"][0]["status"], "done");
    EXPECT_EQ(done["tasks"][1]["status"], "failed");

    const auto sub_tasks = llm.requests();
    ASSERT_EQ(sub_tasks.size(), 2u);
    for (const auto& call : sub_tasks) {
        const std::string& text = call.messages.at(1).content;
        EXPECT_TRUE(text == "## Task\nPart one\n\n## Input\ninput one\n\n## Context" ||
                    text == "## Task\nPart two\n\n## Input\ninput two\n\n## Context\nctx two")
            << text;
    }

    // The session is gone, so a second completion finds nothing and emits nothing.
    conductor._complete_session(session_id);  // a second completion does nothing
    EXPECT_EQ(final_answer.count(), 1);
}

// Dispatching into an unknown session logs and returns "" for an existing task but throws
// MissingKeyError for a new one. A request with no task is titled "Untitled project", and a
// session with only errors marks its project failed.
TEST_F(WorkerAgentTest, ConductorEdgeCases)
{
    support::LogCapture log;
    ProbeConductor conductor(unique_agent_name("edges"));
    QSignalSpy final_answer(&conductor, &Conductor::final_answer_ready);

    EXPECT_EQ(conductor._dispatch_existing_task("nope", "t", "w", "title"), "");
    EXPECT_TRUE(log.contains(spdlog::level::err, "Conductor: session nope not found"));
    EXPECT_THROW(conductor._dispatch_task("nope", "w", "title"), MissingKeyError);

    // Untitled request, errors only: project "failed"; a broadcast requester gets no reply.
    const auto request = std::make_shared<AgentMessage>(
        Json{{"id", "req-1"}, {"sender", "broadcast"}, {"receiver", conductor.name}, {"type", "task"}, {"payload", Json::object()}});
    const std::string session_id = conductor._start_session(request);
    const std::string project_id = conductor._sessions.at(session_id).project_id;
    EXPECT_EQ(Blackboard::instance()->get_project(project_id).value()["title"], "Untitled project");
    conductor._sessions.at(session_id).errors["t1"] = "E";
    conductor._complete_session(session_id);
    EXPECT_EQ(Blackboard::instance()->get_project(project_id).value()["status"], "failed");
    ASSERT_EQ(final_answer.count(), 1);
    EXPECT_EQ(final_answer.at(0).at(1).toString(), "[Error in task t1]: E");
    // The requester is "broadcast", so no reply is sent even though final_answer_ready fired.
    EXPECT_TRUE(messages_sent_by(conductor.name).empty());

    // A reply nobody dispatched goes to the worker hook: nothing happens.
    conductor.receive_message(AgentMessage::create("w", conductor.name, "response", "", "x", "", "medium",
                                                   Json{{"origin_id", "unknown"}}));
    // A response whose origin id no session dispatched is left to the worker hook and changes
    // nothing.
    EXPECT_EQ(final_answer.count(), 1);

    // Default synthesis.
    EXPECT_EQ(conductor._synthesize(Json{{"t1", "A"}, {"t2", "B"}}, Json{{"t3", "E"}}, request),
              "A\n\nB\n\n[Error in task t3]: E");
    // "(no results)" appears only when both maps are empty; a single empty result gives an empty
    // text.
    EXPECT_EQ(conductor._synthesize(Json::object(), Json::object(), request), "(no results)");
    EXPECT_EQ(conductor._synthesize(Json{{"t1", ""}}, Json::object(), request), "");
}

}  // namespace
