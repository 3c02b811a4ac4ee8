/*
 * Tests the Foreman manager agent end to end: the text of its planning prompt, how it reads a plan
 * out of a model answer, and how it runs that plan. Running a plan means creating a Blackboard
 * project, dispatching tasks through the Switchyard and reporting failed saves or calls back to
 * the requester. The ForemanTest fixture scripts the model so that planning calls return a plan or
 * failure the test sets, while every other call echoes its last message after "answer: ".
 * TestForeman exposes protected state, so tests can wait on _project_id and _pending_msg instead
 * of sleeping. The known-worker list is static and shared, so it is cleared before and after each
 * test.
 */
#include "quorix/agents/builtin/foreman.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "../agent_test_kit.h"
#include "harness/full_disk.h"

#include "quorix/agents/agent_message.h"
#include "quorix/agents/blackboard.h"
#include "quorix/agents/switchyard.h"
#include "quorix/host/llm_service.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"

namespace quorix::agents::builtin {
namespace {

using namespace std::chrono_literals;

using tests::Inbox;
using tests::ScriptedLlm;

// Upper bound in milliseconds for the qWaitFor polls below; a wait that hits it fails the
// surrounding expectation instead of hanging.
constexpr int WAIT_MS = 5000;

// Tells a planning call from a plain task call by its shape: exactly a system and a user message,
// with the user text opening with the header the planning call writes. A plain task call's user
// text opens with "## Task" and so falls through.
bool is_planning_call(const host::LlmRequest& request)
{
    return request.messages.size() == 2 && request.messages[1].content.starts_with("## User Request\n");
}

// Opens the manager's protected state to the tests.
class TestForeman : public Foreman {
public:
    using Foreman::Foreman;
    using Foreman::_drain_task_queue;
    using Foreman::_on_plan_ready;
    using Foreman::_pending_msg;
    using Foreman::_project_id;
    using Foreman::_worker;
};

// Each test gets a fresh manager wired to the scripted model and an empty worker list; without any
// set_plan call, planning answers an empty plan titled "Empty".
class ForemanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the manager is built, so its prompt starts out offering no workers.
        Foreman::clear_known_workers();
        // Planning calls get the current plan or error; any other call, such as a fallback or the
        // manager's own task, is answered "answer: " plus its last message, which lets tests check
        // the exact prompt that was sent.
        llm.respond_with([this](const host::LlmRequest& request) {
            if (!is_planning_call(request)) return host::LlmResult::answer("answer: " + request.messages.back().content);
            // set_plan may run on the test thread while a call is being answered, so both fields
            // are read under the same mutex that set_plan takes.
            std::lock_guard lock(_plan_mutex);
            // An empty plan_error means the planning call succeeds with plan_answer; any other
            // text makes it fail with that text.
            return plan_error.empty() ? host::LlmResult::answer(plan_answer) : host::LlmResult::failure(plan_error);
        });
        manager = std::make_unique<TestForeman>();
        // The "scripted" provider sends the manager's calls to llm, which records them and answers
        // through the function above.
        manager->configure_llm("scripted", "", "test-model");
    }

    void TearDown() override
    {
        // Releases any call a test left held with hold_all, so cleanup does not wait on a blocked
        // planning thread.
        llm.release();
        manager->cleanup();
        manager.reset();
        // Cleared again so no worker name leaks into the next test, including the plain TEST cases
        // that build no fixture.
        Foreman::clear_known_workers();
    }

    // The default error argument is empty, so a plain set_plan(answer) also clears a failure set
    // earlier.
    void set_plan(std::string answer, std::string error = "")
    {
        std::lock_guard lock(_plan_mutex);
        plan_answer = std::move(answer);
        plan_error = std::move(error);
    }

    // Builds a "task" message for the manager with an empty input; the task text, context and
    // priority become the payload fields the manager reads.
    static AgentMessagePtr request(const std::string& task, const std::string& sender = "requester",
                                   const std::string& priority = "medium", const std::string& context = "")
    {
        return AgentMessage::create(sender, FOREMAN_NAME, "task", task, "", context, priority);
    }

    // Sends a request through the hub and waits until its plan has been handled.
    std::string plan_request(const AgentMessagePtr& message)
    {
        // The project id from before the send lets the wait tell a new plan from the previous one;
        // each handled plan creates a new project, so the id must change.
        const auto before = manager->_project_id;
        Switchyard::instance().send(message);
        // Both conditions are needed: the id changes when the project is created, but the request
        // stays pending until the whole plan has been handled.
        EXPECT_TRUE(QTest::qWaitFor([&] { return manager->_project_id != before && !manager->_pending_msg; },
                                    WAIT_MS));
        // On timeout the expectation above fails and an empty id comes back, so later lookups find
        // no project instead of crashing.
        return manager->_project_id.value_or("");
    }

    static std::vector<Json> tasks_of(const std::string& project_id)
    {
        return Blackboard::instance()->list_tasks(project_id);
    }

    // Formats each project log entry as "agent: event" in stored order; a missing project gives an
    // empty list, so comparisons fail plainly.
    static std::vector<std::string> log_lines(const std::string& project_id)
    {
        std::vector<std::string> lines;
        const auto project = Blackboard::instance()->get_project(project_id);
        if (!project) return lines;
        for (const auto& entry : project->at("logs"))
            lines.push_back(entry.at("agent").get<std::string>() + ": " + entry.at("event").get<std::string>());
        return lines;
    }

    tests::FastAgentTimings timings;
    ScriptedLlm llm;
    std::unique_ptr<TestForeman> manager;

private:
    std::mutex _plan_mutex;
    // The default plan has no tasks, so a request without set_plan yields an empty project and no
    // worker messages.
    std::string plan_answer = R"({"project_title": "Empty", "tasks": []})";
    std::string plan_error;
};

// ---- planning prompt and planning call ----

// The planning protocol byte for byte while no worker is known: every blank, quote and the em dash
// of the last line count, which a length check would miss.
constexpr std::string_view PROTOCOL_WITHOUT_WORKERS = R"golden(## Role: Manager / Orchestrator
You are the central Manager Agent responsible for planning and coordinating tasks.

## Available Worker Agents
The following specialized agents are available: none

## Task Decomposition Protocol
When you receive a complex user request:
1. Break it into clear sub-tasks.
2. Assign each sub-task to the most appropriate agent.
3. Return a JSON plan with the structure below.

## Plan JSON Format
```json
{
  "project_title": "...",
  "tasks": [
    {
      "agent": "<agent_name>",
      "title": "...",
      "description": "...",
      "input": "...",
      "depends_on": []
    }
  ]
}
```
Use only agents from the available list. If the task is simple enough to handle directly, return a JSON with a single task assigned to yourself (manager).
ONLY return JSON — no extra prose before or after the JSON block.
)golden";

// The same protocol offering `workers` on its fifth line.
std::string protocol_with(const std::string& workers)
{
    // Starts from the golden text and swaps in the worker list; find cannot miss because the
    // constant holds "available: none\n" exactly once.
    std::string text(PROTOCOL_WITHOUT_WORKERS);
    const std::string listed = "available: none\n";
    // For example, protocol_with("writer, analysis") yields a fifth line ending "available:
    // writer, analysis".
    text.replace(text.find(listed), listed.size(), "available: " + workers + "\n");
    return text;
}

// planning_protocol is static, so the text can be checked without a fixture or manager.
TEST(ForemanProtocol, IsTheGoldenTextByteForByte)
{
    EXPECT_EQ(Foreman::planning_protocol({}), PROTOCOL_WITHOUT_WORKERS);
    // Pins the constant's own byte length, so an edit to the golden text itself is caught; the em
    // dash is three bytes in UTF-8.
    EXPECT_EQ(PROTOCOL_WITHOUT_WORKERS.size(), 847u);
    EXPECT_TRUE(PROTOCOL_WITHOUT_WORKERS.ends_with("ONLY return JSON \xE2\x80\x94 no extra prose before or after the JSON block.\n"));
}

TEST_F(ForemanTest, PlanningPromptNamesTheKnownWorkersOrNone)
{
    // system_prompt_extra is expected to be the protocol built from the worker list at the time of
    // the call.
    EXPECT_EQ(manager->role(), "task_planning_and_orchestration");
    EXPECT_EQ(manager->system_prompt_extra(), protocol_with("none"));

    // Names are joined with ", " in the order given, not sorted.
    Foreman::set_known_workers({"writer", "analysis"});
    EXPECT_EQ(manager->system_prompt_extra(), protocol_with("writer, analysis"));

    // Names that join to nothing count as none; the list is read afresh at every use.
    Foreman::set_known_workers({""});
    // The list {""} joins to empty text, which the prompt shows as "none".
    EXPECT_EQ(manager->system_prompt_extra(), protocol_with("none"));
    // add_known_worker reports whether the name was new; a duplicate returns false and leaves the
    // list as it is.
    EXPECT_TRUE(Foreman::add_known_worker("code_reviewer"));
    EXPECT_FALSE(Foreman::add_known_worker("code_reviewer"));
    // The empty name is still in the list, so {"", "code_reviewer"} joins to ", code_reviewer"
    // rather than "none".
    EXPECT_EQ(manager->system_prompt_extra(), protocol_with(", code_reviewer"));
    // Removing "" succeeds because it was listed; removing a name never added returns false.
    EXPECT_TRUE(Foreman::remove_known_worker(""));
    EXPECT_FALSE(Foreman::remove_known_worker("nobody"));
    EXPECT_EQ(Foreman::known_workers(), std::vector<std::string>{"code_reviewer"});
}

TEST_F(ForemanTest, PlanningCallUsesItsOwnTemperatureAndTheAgentsTokenLimit)
{
    Foreman::set_known_workers({"writer"});
    // The agent is configured with temperature 0.9 and a 1234-token limit; the planning call must
    // keep 0.3 while taking the limit, model and base URL from here.
    manager->configure_llm("scripted", "", "test-model", "http://base", 0.9, 1234);

    plan_request(request("Write the release notes"));

    const auto calls = llm.requests();
    // The default plan has no tasks, so planning is the only model call made for this request.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].temperature, 0.3);
    EXPECT_EQ(calls[0].max_tokens, 1234);
    EXPECT_EQ(calls[0].model, "test-model");
    EXPECT_EQ(calls[0].base_url, "http://base");
    ASSERT_EQ(calls[0].messages.size(), 2u);
    EXPECT_EQ(calls[0].messages[0].role, "system");
    // The system message carries the agent's own prompt first, so only its end is compared with
    // the protocol.
    EXPECT_TRUE(calls[0].messages[0].content.ends_with(protocol_with("writer")));
    EXPECT_EQ(calls[0].messages[1].role, "user");
    // The request's task text sits between the "## User Request" header and a fixed closing
    // instruction.
    EXPECT_EQ(calls[0].messages[1].content,
              "## User Request\nWrite the release notes\n\nProduce the task-decomposition JSON plan as described.");
}

// ---- plan reading ----

TEST(ForemanParsePlan, ReadsTheFirstJsonFenceElseTheBraceSpan)
{
    // Each case gives a model answer, the plan expected from it in compact dump form, and whether
    // the parse-failure debug line must be logged.
    struct Case {
        const char* text;
        const char* plan;  // the expected plan in single-line form, or nullptr for none
        bool debug_line;
    };
    // Expectations, in order: a fence tag is matched in any case; the first fence wins; a first
    // fence of invalid JSON ends the search even with a valid object after it; a bare fence and an
    // unclosed fence are read; prose around one object is cut off; two objects make a span that is
    // not JSON; an array or an object without "tasks" is no plan; an object inside an array is
    // found; "tasks": null still counts; empty text and an empty fence give nothing.
    const Case cases[] = {
        {"Here:\n```JSON\n{\"tasks\": []}\n```\nDone.", R"({"tasks":[]})", false},
        {"```json {\"tasks\": [1]} ``` and ```json {\"tasks\": [2]} ```", R"({"tasks":[1]})", false},
        {"```json\nnot json\n```\n{\"tasks\": []}", nullptr, true},
        {"```\n{\"tasks\": [3]}\n```", R"({"tasks":[3]})", false},
        {"```json\n{\"tasks\": [4]}", R"({"tasks":[4]})", false},
        {"Sure! {\"project_title\": \"P\", \"tasks\": []} Hope it helps.", R"({"project_title":"P","tasks":[]})",
         false},
        {"{\"tasks\": []} and then {\"tasks\": []}", nullptr, true},
        {"[1, 2]", nullptr, false},
        {"{\"project_title\": \"no tasks\"}", nullptr, false},
        {"[{\"tasks\": []}]", R"({"tasks":[]})", false},
        {"{\"tasks\": null}", R"({"tasks":null})", false},
        {"", nullptr, true},
        {"```json```", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The capture is made per case so each debug-line check sees only that case's output.
        support::LogCapture capture;
        const auto plan = Foreman::_parse_plan(c.text);
        if (c.plan) {
            ASSERT_TRUE(plan.has_value());
            EXPECT_EQ(plan->dump(), c.plan);
        } else {
            EXPECT_FALSE(plan.has_value());
        }
        // The debug line is expected only where no candidate text could be read as JSON; JSON of
        // the wrong shape yields no plan silently.
        EXPECT_EQ(capture.contains(spdlog::level::debug, "Foreman: could not parse plan JSON from LLM output"),
                  c.debug_line);
    }
}

TEST(ForemanParsePlan, AnAnswerTooLargeToReadIsRefusedButAnExampleInProseIsNoPlan)
{
    std::string values = "[0";
    // The leading 0 plus MAX_ANSWER_VALUES more zeros makes the array one value past the limit, so
    // reading it must hit the value-count refusal.
    for (std::size_t i = 0; i < support::MAX_ANSWER_VALUES; ++i) values += ",0";
    values += "]";
    const std::string plan = "{\"tasks\": [{\"agent\": \"writer\", \"input\": " + values + "}]}";
    struct Case {
        std::string text;
        bool refused;  // else no plan
    };
    // The plan is refused when it is where parsing starts: at the very beginning, in a fence at
    // the beginning, or in an unclosed fence. Once prose comes first, the oversized text yields no
    // plan instead of an exception.
    const Case cases[] = {
        {plan, true},
        {"\n```json\n" + plan + "\n```\n", true},
        {plan + "\nThat is the plan.", true},  // starts as the plan: refused before the prose is seen
        {"```\n" + plan + "\n```", true},
        {"```json\n" + plan, true},  // a fence never closed
        {"Data this large looks like " + plan + " and no parser takes it.", false},
        {"An example:\n```json\n" + plan + "\n```", false},
    };
    for (const Case& c : cases) {
        // Only the first 40 characters go into the trace, because the full text holds the
        // oversized array.
        SCOPED_TRACE(c.text.substr(0, 40));
        if (!c.refused) {
            EXPECT_EQ(Foreman::_parse_plan(c.text), std::nullopt);
            continue;
        }
        try {
            Foreman::_parse_plan(c.text);
            // Reached only if _parse_plan returned instead of throwing for a text that must be
            // refused.
            ADD_FAILURE() << "not refused";
        } catch (const Json::parse_error& error) {
            // The exception must be the value-count refusal, not some other parse error.
            EXPECT_TRUE(support::is_too_many_values(error)) << error.what();
        }
    }
}

// ---- plan execution ----

TEST_F(ForemanTest, DispatchesKnownWorkersAndFailsUnknownOnes)
{
    // Each Inbox receives hub messages for its name; "Writer" differs from "writer" only in case,
    // to show that agent names are matched exactly.
    Inbox writer("writer"), coder("coder"), shouted("Writer"), requester("requester");
    Foreman::set_known_workers({"writer"});
    // The first entry maps to a running writer task; "coder" is not a known worker; "Writer" is
    // unknown because matching is case-sensitive.
    set_plan(R"(```json
{"project_title": "Docs", "tasks": [
  {"agent": "writer", "title": "T", "description": "D", "input": "I", "depends_on": [1]},
  {"agent": "coder", "title": "Code it"},
  {"agent": "Writer", "title": "Shout it"}
]}
```)");
    // The request's context "for the team" is expected to become the project description, and its
    // "high" priority is expected on every dispatched task.
    const auto message = request("Write docs", "requester", "high", "for the team");
    const std::string project_id = plan_request(message);

    const auto project = Blackboard::instance()->get_project(project_id);
    ASSERT_TRUE(project.has_value());
    EXPECT_EQ(project->at("title"), "Docs");
    EXPECT_EQ(project->at("description"), "for the team");
    EXPECT_EQ(project->at("status"), "active");
    EXPECT_EQ(log_lines(project_id),
              std::vector<std::string>{"manager: Plan created for request: " + message->msg_id()});

    const auto tasks = tasks_of(project_id);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].at("owner"), "writer");
    EXPECT_EQ(tasks[0].at("status"), "running");
    EXPECT_EQ(tasks[0].at("title"), "T");
    EXPECT_EQ(tasks[0].at("description"), "D");
    // The plan's depends_on list is not carried over: the stored dependencies stay an empty array.
    EXPECT_EQ(tasks[0].at("dependencies"), Json::array());
    EXPECT_EQ(tasks[1].at("owner"), "coder");
    EXPECT_EQ(tasks[1].at("status"), "failed");
    EXPECT_EQ(tasks[1].at("error"), "Agent 'coder' not available");
    EXPECT_EQ(tasks[2].at("status"), "failed");
    EXPECT_EQ(tasks[2].at("error"), "Agent 'Writer' not available");

    ASSERT_TRUE(writer.wait_for(1));
    const auto sent = writer.at(0);
    EXPECT_EQ(sent->sender(), "manager");
    EXPECT_EQ(sent->msg_type(), "task");
    // The entry's title becomes "task", its input "input" and its description "context"; the
    // priority comes from the request, and the project and task ids let the worker's reply be
    // matched.
    EXPECT_EQ(sent->payload(), (Json{{"task", "T"},
                                     {"input", "I"},
                                     {"context", "D"},
                                     {"priority", "high"},
                                     {"project_id", project_id},
                                     {"task_id", tasks[0].at("task_id")}}));
    // Nothing goes to unknown agents, and the requester gets no answer from the manager.
    QTest::qWait(50);
    EXPECT_EQ(writer.size(), 1u);
    EXPECT_EQ(coder.size(), 0u);
    EXPECT_EQ(shouted.size(), 0u);
    EXPECT_EQ(requester.size(), 0u);
}

TEST_F(ForemanTest, UnknownAgentNamesAreQuotedInTheError)
{
    // A name of half a megabyte is quoted cut, whether a text or not; the task's owner keeps it.
    const std::string long_name(500'000, 'n');
    // Agent values: a name holding a single quote, one holding a backslash, a 500,000-character
    // name and an array holding that name.
    set_plan(Json{{"tasks", {{{"agent", "it's"}}, {{"agent", "a\\b"}}, {{"agent", long_name}},
                             {{"agent", Json::array({long_name})}}}}}
                 .dump());
    const auto tasks = tasks_of(plan_request(request("Go")));
    ASSERT_EQ(tasks.size(), 4u);
    // A name containing a single quote is quoted with double quotes instead.
    EXPECT_EQ(tasks[0].at("error"), "Agent \"it's\" not available");
    // The backslash comes back doubled inside single quotes.
    EXPECT_EQ(tasks[1].at("error"), "Agent 'a\\\\b' not available");
    // A long name keeps its first 79 characters inside the quotes, followed by an ellipsis.
    EXPECT_EQ(tasks[2].at("error"), "Agent '" + std::string(79, 'n') + "…' not available");
    EXPECT_EQ(tasks[2].at("owner"), long_name);
    // A non-text agent appears as its JSON text, cut after 79 characters (the opening bracket and
    // quote plus 77 n's) and followed by an ellipsis with no closing quote.
    EXPECT_EQ(tasks[3].at("error"), "Agent [\"" + std::string(77, 'n') + "…" + " not available");
}

TEST_F(ForemanTest, APlanPastTheBoundRunsItsFirstTasksAndTellsTheRestOnce)
{
    // 40 entries for the writer, two that are no object among them: 32 tasks, 6 left out.
    Inbox writer("writer");
    Foreman::set_known_workers({"writer"});
    Json entries = Json::array();
    for (int i = 0; i < 40; ++i) {
        // Indices 3 and 30 become null, leaving 38 object entries; 38 minus the bound of 32 gives
        // the 6 tasks left out.
        if (i == 3 || i == 30) entries.push_back(nullptr);
        else entries.push_back({{"agent", "writer"}, {"title", "T" + std::to_string(i)}});
    }
    set_plan(Json{{"tasks", entries}}.dump());
    // The spies are made before the request so the signals emitted while the plan is handled are
    // counted.
    QSignalSpy left_out(manager.get(), &Foreman::plan_tasks_left_out);
    QSignalSpy changes(Blackboard::instance(), &Blackboard::project_changed);
    const auto message = request("Long plan");
    const std::string project_id = plan_request(message);

    const auto tasks = tasks_of(project_id);
    ASSERT_EQ(tasks.size(), MAX_PLAN_TASKS);
    // Tasks are taken in plan order: indices 0 to 33 without 3 and 30 make 32 entries, so T33 is
    // the last one kept.
    EXPECT_EQ(tasks.back().at("title"), "T33");
    for (const auto& task : tasks) EXPECT_EQ(task.at("status"), "running");
    ASSERT_TRUE(writer.wait_for(MAX_PLAN_TASKS));
    QTest::qWait(50);
    EXPECT_EQ(writer.size(), MAX_PLAN_TASKS);
    EXPECT_EQ(log_lines(project_id),
              (std::vector<std::string>{"manager: Plan created for request: " + message->msg_id(),
                                        "manager: 6 plan tasks left out: a plan may have at most 32"}));
    ASSERT_EQ(left_out.count(), 1);
    EXPECT_EQ(left_out.at(0).at(0).toString().toStdString(), project_id);
    // The signal carries the project id and the number of entries left out.
    EXPECT_EQ(left_out.at(0).at(1).toLongLong(), 6);
    // The tasks in one save and their starts in another, not a save of the whole project per task.
    EXPECT_EQ(changes.count(), 2);
}

TEST_F(ForemanTest, APlanTooLargeToReadFailsTheRequestAsAPlanningFailure)
{
    Inbox requester("requester"), writer("writer");
    Foreman::set_known_workers({"writer"});
    std::string values = "[0";
    // The array gets MAX_ANSWER_VALUES + 1 values and is closed by the "]" in the plan text below.
    for (std::size_t i = 0; i < support::MAX_ANSWER_VALUES; ++i) values += ",0";
    set_plan(R"(```json
{"tasks": [{"agent": "writer", "title": "W", "input": )" + values + "]}]}\n```");
    const auto sent = request("Plan it");
    Switchyard::instance().send(sent);

    // The refusal must reach the requester as an "error" reply that names the original message
    // through "origin_id".
    ASSERT_TRUE(requester.wait_for(1));
    const auto reply = requester.at(0);
    EXPECT_EQ(reply->msg_type(), "error");
    EXPECT_EQ(reply->payload_text("origin_id"), sent->msg_id());
    EXPECT_EQ(reply->payload_text("input"), plan_too_large_text());
    // Neither a project nor a plain task's second call: the answer is not read, nor sent on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !manager->_pending_msg && !manager->is_busy(); }, WAIT_MS));
    QTest::qWait(50);
    EXPECT_FALSE(manager->_project_id.has_value());
    // A single call shows that the refused plan was not retried as a plain task, unlike an
    // unreadable one.
    EXPECT_EQ(llm.calls(), 1u);
    EXPECT_EQ(requester.size(), 1u);
    EXPECT_EQ(writer.size(), 0u);
}

// Builds the message from raw JSON so a test can leave "task" or "priority" out of the payload, or
// give a priority value; create() always sets a priority.
AgentMessagePtr raw_request(const std::string& id, const Json& payload)
{
    return std::make_shared<AgentMessage>(Json{{"id", id},
                                               {"sender", "requester"},
                                               {"receiver", "manager"},
                                               {"type", "task"},
                                               {"payload", payload},
                                               {"timestamp", ""},
                                               {"status", "pending"}});
}

// The project title is taken from the plan's "project_title" when that key exists, even when
// empty; otherwise from the request's "task", even when empty; otherwise it is "Project".
TEST_F(ForemanTest, ProjectTitleAndPriorityFallBackToTheRequest)
{
    struct Case {
        const char* name;
        const char* plan;
        Json payload;
        const char* title;
    };
    const Case cases[] = {
        {"plan title", R"({"project_title": "Plan", "tasks": []})", {{"task", "Req"}}, "Plan"},
        {"empty plan title", R"({"project_title": "", "tasks": []})", {{"task", "Req"}}, ""},
        {"request task", R"({"tasks": []})", {{"task", "Req"}}, "Req"},
        {"empty request task", R"({"tasks": []})", {{"task", ""}}, ""},
        {"neither", R"({"tasks": []})", Json::object(), "Project"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_plan(c.plan);
        // Each case's name doubles as its message id, so the requests stay distinct.
        const auto project = Blackboard::instance()->get_project(plan_request(raw_request(c.name, c.payload)));
        ASSERT_TRUE(project.has_value());
        EXPECT_EQ(project->at("title"), c.title);
        // These raw payloads have no "context", so every project description is empty.
        EXPECT_EQ(project->at("description"), "");
    }

    // A request without "priority" sends its tasks with "medium".
    Inbox writer("writer");
    Foreman::set_known_workers({"writer"});
    set_plan(R"({"tasks": [{"agent": "writer", "title": "W"}]})");
    plan_request(raw_request("no priority", {{"task", "x"}}));
    ASSERT_TRUE(writer.wait_for(1));
    // A payload without "priority" gives its tasks "medium".
    EXPECT_EQ(writer.at(0)->payload_text("priority"), "medium");
}

// A priority that no message may carry stops the plan at its first task message: the plan's tasks
// stay as written, the error is logged and the agent takes the next request.
TEST_F(ForemanTest, ARequestPriorityThatNoMessageCarriesStopsThePlan)
{
    Foreman::set_known_workers({"writer"});
    // Entry 0 fails as an unknown agent before any message is sent; the message for entry 1
    // carries the invalid priority and raises the logged error.
    set_plan(R"({"tasks": [{"agent": "coder"}, {"agent": "writer", "title": "W"}, {"agent": "writer"}]})");
    support::LogCapture capture;
    // "urgent" is not a priority a message may carry; raw_request is used because it lets the
    // payload hold it.
    Switchyard::instance().send(raw_request("urgent request", {{"task", "x"}, {"priority", "urgent"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return capture.contains(spdlog::level::err, "Invalid priority"); }, WAIT_MS));

    ASSERT_TRUE(manager->_project_id.has_value());
    const auto tasks = tasks_of(*manager->_project_id);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].at("status"), "failed");
    // Both writer tasks were already marked running before their messages were built, and they
    // remain so after the error.
    EXPECT_EQ(tasks[1].at("status"), "running");
    EXPECT_EQ(tasks[2].at("status"), "running");

    set_plan(R"({"project_title": "Next", "tasks": []})");
    // The manager must have returned to idle, or this request would be answered as busy and no new
    // project made.
    const auto project = Blackboard::instance()->get_project(plan_request(request("Next request")));
    EXPECT_EQ(project->at("title"), "Next");
}

TEST_F(ForemanTest, AProjectThatCannotBeCreatedIsAnsweredWithAnErrorAtOnce)
{
    // The file cannot be written (a full disk), or the title cannot go into it (not UTF-8).
    struct Case {
        const char* name;
        bool full_disk;
        std::string task;
        std::string reason;
    };
    const Case cases[] = {
        {"full disk", true, "Plan it", "the blackboard could not save the project ("},
        {"title not UTF-8", false, "bad \xff\xfe title", "invalid UTF-8"},
    };
    Foreman::set_known_workers({"writer"});
    set_plan(R"({"tasks": [{"agent": "writer", "title": "W"}]})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox requester("requester"), writer("writer");
        // The full disk is optional so the UTF-8 case runs with a working disk.
        std::optional<tests::FullDisk> full_disk;
        if (c.full_disk) full_disk.emplace();
        Switchyard::instance().send(raw_request(c.name, {{"task", c.task}}));
        const bool replied = requester.wait_for(1);
        // The disk is freed as soon as the reply is in, so the checks below and the next case run
        // with working storage.
        full_disk.reset();
        ASSERT_TRUE(replied) << "no reply";

        const auto reply = requester.at(0);
        EXPECT_EQ(reply->sender(), "manager");
        EXPECT_EQ(reply->msg_type(), "error");
        const std::string text = reply->payload_text("input");
        // rfind with position 0 matches only at the start, so this is a starts-with check.
        EXPECT_EQ(text.rfind("Request could not be started: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // Nothing of the plan went out, and the manager takes the next request.
        EXPECT_EQ(writer.size(), 0u);
        // A project that could not be created leaves no current project behind.
        EXPECT_FALSE(manager->_project_id.has_value());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !manager->_pending_msg && !manager->is_busy(); }, WAIT_MS));
    }
}

TEST_F(ForemanTest, ASaveThePlanNeedsThatFailsEndsTheRequestAtOnce)
{
    // The disk fills up at one step of the plan; every save from there on fails. Each of these
    // saves is one the plan's progress cannot show without (a task, its start, its end), so the
    // requester gets one "error" reply that names it at once instead of waiting for a task that
    // stays "running" for good, and nothing more of the plan goes out.
    struct Case {
        const char* name;
        const char* plan;
        // The disk is full from the log line starting with `event`, the task update to `status`,
        // or (`writer_reply` given) just before the writer sends that reply.
        std::string event;
        std::string status;
        std::string writer_reply;
        std::string reply;
        std::size_t sent;  // task messages the writer got
    };
    // Expected replies: failures before any task goes out start with "could not be started" and
    // send no worker messages. Failures of saves that follow a worker's reply start with "Request
    // stopped" and come after the one task message. The manager-only plan starts with "Request
    // stopped" too, but sends no worker messages.
    const Case cases[] = {
        {"tasks", R"({"tasks": [{"agent": "writer", "title": "W"}, {"agent": "writer", "title": "X"}]})",
         "Plan created", "", "", "Request could not be started: the blackboard could not save the plan's tasks (", 0},
        {"task", R"({"tasks": [{"agent": "writer", "title": "W"}]})", "Plan created", "", "",
         "Request could not be started: the blackboard could not save task 'W' (", 0},
        {"start", R"({"tasks": [{"agent": "writer", "title": "W"}, {"agent": "writer", "title": "X"}]})", "",
         "pending", "", "Request could not be started: the blackboard could not save the start of the plan's tasks (",
         0},
        {"one start", R"({"tasks": [{"agent": "writer", "title": "W"}]})", "", "pending", "",
         "Request could not be started: the blackboard could not save the start of task 'W' (", 0},
        {"unknown agent's failure", R"({"tasks": [{"agent": "ghost", "title": "G"}]})", "", "pending", "",
         "Request could not be started: the blackboard could not save the failure of task 'G' (", 0},
        {"worker's result", R"({"tasks": [{"agent": "writer", "title": "W"}]})", "", "", "response",
         "Request stopped: the blackboard could not save the result of task ", 1},
        {"worker's failure", R"({"tasks": [{"agent": "writer", "title": "W"}]})", "", "", "error",
         "Request stopped: the blackboard could not save the failure of task ", 1},
        {"manager's own result", R"({"tasks": [{"agent": "manager", "title": "M"}]})", "", "running", "",
         "Request stopped: the blackboard could not save the result of task ", 0},
    };
    Foreman::set_known_workers({"writer"});
    Blackboard* board = Blackboard::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_plan(c.plan);
        Inbox requester("requester"), writer("writer");
        // A fresh DiskFullFrom per case, filled from the log event or task status the case names;
        // an empty value leaves that trigger unused.
        tests::DiskFullFrom full_disk(board, c.event, c.status);
        // error_occurred must fire exactly once per failed request, however many saves fail after
        // the first.
        QSignalSpy errors(manager.get(), &WorkerAgent::error_occurred);
        const auto sent = request(c.name);
        Switchyard::instance().send(sent);
        if (!c.writer_reply.empty()) {
            ASSERT_TRUE(writer.wait_for(1));
            const auto task = writer.at(0);
            // Here the disk is filled only after the task message has gone out, so the failing
            // save is the one for the worker's reply.
            full_disk.fill();
            // The reply copies the project and task ids from the task message, so the manager can
            // find the task it should update.
            Switchyard::instance().send(AgentMessage::create(
                "writer", "manager", c.writer_reply, "W", "it ended", "", "medium",
                {{"project_id", task->payload_text("project_id")}, {"task_id", task->payload_text("task_id")}}));
        }
        // Returns the first "error" among the requester's messages; other replies may come before
        // it, as a manager-owned task answers the requester.
        const auto error_reply = [&]() -> AgentMessagePtr {
            for (const auto& message : requester.messages())
                if (message->msg_type() == "error") return message;
            return nullptr;
        };
        const bool replied = QTest::qWaitFor([&] { return error_reply() != nullptr; }, WAIT_MS);
        // Lifted before the assertion, so a missing reply does not leave the disk full for later
        // cases.
        full_disk.lift();
        ASSERT_TRUE(replied) << "no error reply";

        const auto reply = error_reply();
        EXPECT_EQ(reply->sender(), "manager");
        EXPECT_EQ(reply->payload_text("origin_id"), sent->msg_id());
        const std::string text = reply->payload_text("input");
        EXPECT_EQ(text.rfind(c.reply, 0), 0u) << text;
        // The reply must carry the underlying save error's text along with the step that failed.
        EXPECT_NE(text.find("File too large"), std::string::npos) << text;
        EXPECT_EQ(errors.count(), 1);
        ASSERT_TRUE(manager->_project_id.has_value());
        std::size_t sent_tasks = 0;
        // Counts only task messages for the current project.
        for (const auto& message : writer.messages())
            if (message->payload_text("project_id") == *manager->_project_id) ++sent_tasks;
        EXPECT_EQ(sent_tasks, c.sent);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !manager->_pending_msg && !manager->is_busy(); }, WAIT_MS));
    }
}

TEST_F(ForemanTest, AWorkersFailureThatDidNotReachTheBlackboardIsRecordedByTheManager)
{
    // The worker records its own failure after its reply; when that save is lost the manager
    // records it, so the task does not stay "running". A task the worker closed stays as it is.
    Foreman::set_known_workers({"writer"});
    set_plan(R"({"tasks": [{"agent": "writer", "title": "W"}, {"agent": "writer", "title": "X"}]})");
    const std::string project_id = plan_request(request("Two tasks"));
    const auto tasks = tasks_of(project_id);
    ASSERT_EQ(tasks.size(), 2u);
    const std::string open = tasks[0].at("task_id"), closed = tasks[1].at("task_id");
    Blackboard* board = Blackboard::instance();
    // The closed task is marked failed with its own text before the manager hears of it.
    board->update_task(project_id, closed, {.status = "failed", .error = "Failed after 1 attempt(s): boom"});

    // receive_message is called directly, so its effect on the blackboard can be checked as soon
    // as it returns.
    for (const std::string& task_id : {open, closed})
        manager->receive_message(AgentMessage::create("writer", "manager", "error", "W", "[After 1 attempt(s)] boom",
                                                      "", "medium", {{"task_id", task_id}}));
    EXPECT_EQ(board->get_task(project_id, open)->at("status"), "failed");
    // A task still open takes the reply's input as its error text.
    EXPECT_EQ(board->get_task(project_id, open)->at("error"), "[After 1 attempt(s)] boom");
    // A task already failed keeps the error it was given; the manager's copy does not replace it.
    EXPECT_EQ(board->get_task(project_id, closed)->at("error"), "Failed after 1 attempt(s): boom");
}

TEST_F(ForemanTest, WorkerRepliesMarkTasksOfTheCurrentProjectDone)
{
    Foreman::set_known_workers({"writer"});
    set_plan(R"({"tasks": [{"agent": "writer", "title": "W"}]})");
    const std::string first = plan_request(request("First"));
    const std::string first_task = tasks_of(first)[0].at("task_id");

    auto reply = [&](const std::string& type, const std::string& input, const Json& extra) {
        manager->receive_message(AgentMessage::create("writer", "manager", type, "W", input, "", "medium", extra));
    };
    auto task = [&] { return *Blackboard::instance()->get_task(first, first_task); };

    // A "response" with a task id marks the task done and stores the reply's input as its result.
    reply("response", "draft 1", {{"task_id", first_task}, {"project_id", first}});
    EXPECT_EQ(task().at("status"), "done");
    EXPECT_EQ(task().at("result"), "draft 1");
    // Without "project_id" the reply is still applied, to the current project, and overwrites the
    // earlier result.
    reply("response", "draft 2", {{"task_id", first_task}});
    EXPECT_EQ(task().at("result"), "draft 2");
    // Three log lines: the plan's creation and one completion for each of the two replies.
    EXPECT_EQ(log_lines(first).size(), 3u);
    EXPECT_EQ(log_lines(first).back(), "writer: Task " + first_task + " completed");

    // No "task_id", or an "error" reply: nothing changes on the blackboard.
    {
        support::LogCapture capture;
        // A reply without "task_id" is ignored.
        reply("response", "ignored", nullptr);
        reply("error", "it broke", {{"task_id", first_task}});
        // An "error" reply from a worker is only logged as a warning here and changes no task.
        EXPECT_TRUE(capture.contains(spdlog::level::warn, "Foreman received error from writer: it broke"));
    }
    EXPECT_EQ(task().at("result"), "draft 2");
    EXPECT_EQ(log_lines(first).size(), 3u);

    // Replies always go to the newest project, which has no task of an earlier plan.
    const std::string second = plan_request(request("Second"));
    // After the second plan the late reply goes to the new project: the first project's task keeps
    // "draft 2", while the completion is still logged in the second project.
    reply("response", "late", {{"task_id", first_task}});
    EXPECT_EQ(task().at("result"), "draft 2");
    EXPECT_EQ(log_lines(second).back(), "writer: Task " + first_task + " completed");
}

TEST_F(ForemanTest, AReplyOrEventBeforeAnyPlanChangesNothing)
{
    // Neither a response nor an event starts planning or creates a project while no plan has been
    // made.
    manager->receive_message(AgentMessage::create("writer", "manager", "response", "W", "x", "", "medium",
                                                  {{"task_id", "t-1"}}));
    manager->receive_message(AgentMessage::create("writer", "manager", "event"));
    EXPECT_FALSE(manager->_project_id.has_value());
    EXPECT_FALSE(manager->_pending_msg);
    EXPECT_EQ(llm.calls(), 0u);
}

TEST_F(ForemanTest, ARequestWhilePlanningGetsTheBusyReply)
{
    Inbox requester("requester"), second("second");
    // Holds every model call, so the first request stays pending in its planning call.
    llm.hold_all();
    const auto first = request("First request");
    Switchyard::instance().send(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return llm.calls() == 1; }, WAIT_MS));

    Switchyard::instance().send(request("Second request", "second"));
    ASSERT_TRUE(second.wait_for(1));
    const auto busy = second.at(0);
    EXPECT_EQ(busy->sender(), "manager");
    EXPECT_EQ(busy->msg_type(), "error");
    // The busy reply repeats the second request's task, context and priority, with the busy text
    // as its input.
    EXPECT_EQ(busy->payload(), (Json{{"task", "Second request"},
                                     {"input", "Manager is busy, please wait."},
                                     {"context", ""},
                                     {"priority", "medium"}}));
    // The held request stays pending; the busy reply does not replace it.
    EXPECT_EQ(manager->_pending_msg, first);

    llm.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->_project_id.has_value() && !manager->_pending_msg; }, WAIT_MS));
    EXPECT_EQ(llm.calls(), 1u);
    // The empty plan gives the first requester no message, and the second request never reached
    // the model.
    EXPECT_EQ(requester.size(), 0u);
}

TEST_F(ForemanTest, AnUnreadablePlanIsAnsweredAsAPlainTask)
{
    Inbox requester("requester");
    // An answer with no JSON in it is no plan, so the request is handled as a plain task by a
    // second model call.
    set_plan("I would rather not plan.");
    Switchyard::instance().send(request("Say hello", "requester", "medium", "politely"));

    ASSERT_TRUE(requester.wait_for(1));
    EXPECT_EQ(requester.at(0)->msg_type(), "response");
    // The plain task prompt puts the task, the empty input and the context under "## Task", "##
    // Input" and "## Context", separated by blank lines.
    EXPECT_EQ(requester.at(0)->payload_text("input"),
              "answer: ## Task\nSay hello\n\n## Input\n\n\n## Context\npolitely");
    EXPECT_FALSE(manager->_project_id.has_value());
    EXPECT_EQ(llm.calls(), 2u);
}

TEST_F(ForemanTest, AFailedPlanningCallIsHandledLikeAFailedTask)
{
    Inbox requester("requester");

    // A permanent failure is answered at once; a transient one is tried again as a plain task.
    set_plan("", "401 unauthorized");
    Switchyard::instance().send(request("Plan this"));
    ASSERT_TRUE(requester.wait_for(1));
    EXPECT_EQ(requester.at(0)->msg_type(), "error");
    EXPECT_EQ(requester.at(0)->payload_text("input"), "[After 1 attempt(s)] 401 unauthorized");

    // "connection reset" counts as transient, so the request is retried as a plain task and
    // answered with a response.
    set_plan("", "connection reset");
    Switchyard::instance().send(request("Plan that"));
    ASSERT_TRUE(requester.wait_for(2));
    EXPECT_EQ(requester.at(1)->msg_type(), "response");
    // With an empty context the prompt ends right after "## Context", with no trailing newline.
    EXPECT_EQ(requester.at(1)->payload_text("input"), "answer: ## Task\nPlan that\n\n## Input\n\n\n## Context");
    EXPECT_FALSE(manager->_project_id.has_value());
    // One failed call for the first request, then a failed planning call and the fallback call for
    // the second.
    EXPECT_EQ(llm.calls(), 3u);
}

// The answer of a planning call can be handled while its thread still counts as running: the
// request then waits in the queue instead of starting a second call of the same agent.
TEST_F(ForemanTest, AFallbackDuringTheAgentsOwnCallIsQueued)
{
    Inbox requester("requester");
    set_plan("no plan either");
    llm.hold_all();
    Switchyard::instance().send(request("Hold on"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return llm.calls() == 1; }, WAIT_MS));

    // Handing in an answer while the held planning thread still runs moves the request into the
    // queue and clears pending, instead of starting a second call.
    manager->_on_plan_ready("not a plan");
    EXPECT_FALSE(manager->_pending_msg);
    EXPECT_EQ(manager->queue_depth(), 1u);
    EXPECT_TRUE(manager->is_busy());

    // Once released, the queued request runs as a plain task; the held planning call's own answer
    // gives the requester no second message, as the size check after the short wait shows.
    llm.release();
    ASSERT_TRUE(requester.wait_for(1));
    EXPECT_EQ(requester.at(0)->payload_text("input"), "answer: ## Task\nHold on\n\n## Input\n\n\n## Context");
    EXPECT_EQ(llm.calls(), 2u);
    QTest::qWait(50);
    EXPECT_EQ(requester.size(), 1u);
}

// Between the end of the planning thread and the handling of its answer, neither a queued task nor
// a new request may take the pending request's place.
TEST_F(ForemanTest, NothingStartsBeforeThePlanningAnswerIsHandled)
{
    Inbox requester("requester"), queued("queued"), late("late");
    set_plan(R"({"project_title": "Planned", "tasks": []})");
    llm.hold_all();
    const auto planned = request("Plan me");
    Switchyard::instance().send(planned);
    ASSERT_TRUE(QTest::qWaitFor([&] { return llm.calls() == 1; }, WAIT_MS));
    // Enqueued behind the pending request while planning is held; it must stay queued until the
    // planning answer has been handled.
    manager->enqueue_task(request("Queued task", "queued"));
    ASSERT_EQ(manager->queue_depth(), 1u);

    // Let the planning thread end without letting this thread handle its answer.
    llm.release();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The loop yields rather than calling qWait, so the event loop does not run and the planning
    // answer stays unhandled while the thread finishes.
    while (manager->_worker && manager->_worker->isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(manager->_worker->isRunning());

    // Draining now must start nothing, because the request is still pending even though its thread
    // has ended.
    manager->_drain_task_queue();
    EXPECT_EQ(manager->queue_depth(), 1u);
    EXPECT_EQ(manager->_pending_msg, planned);
    // A new request in this gap gets the busy reply instead of replacing the pending one.
    manager->receive_message(request("Late request", "late"));
    EXPECT_EQ(manager->_pending_msg, planned);
    EXPECT_EQ(llm.calls(), 1u);

    // Letting the event loop run handles the answer, then the queued task and the busy reply for
    // the late request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->_project_id.has_value(); }, WAIT_MS));
    EXPECT_EQ(Blackboard::instance()->get_project(*manager->_project_id)->at("title"), "Planned");
    ASSERT_TRUE(queued.wait_for(1));
    EXPECT_EQ(queued.at(0)->payload_text("input"), "answer: ## Task\nQueued task\n\n## Input\n\n\n## Context");
    ASSERT_TRUE(late.wait_for(1));
    EXPECT_EQ(late.at(0)->payload_text("input"), "Manager is busy, please wait.");
    EXPECT_EQ(requester.size(), 0u);
}

TEST_F(ForemanTest, EntriesWithoutAnAgentAreTheManagersAndOddAgentsFail)
{
    Inbox writer("writer");
    Inbox requester("requester");
    Foreman::set_known_workers({"writer"});
    // Entries 0 and 4 are not objects; the rest cover a missing agent, a numeric agent, an empty
    // name and a known worker.
    set_plan(R"({"tasks": [5, {"title": "no agent", "input": "mine"}, {"agent": 7}, {"agent": ""}, null,
                           {"agent": "writer", "title": "W"}]})");
    support::LogCapture capture;
    const std::string project_id = plan_request(request("Mixed plan"));

    // Entries that are no objects are skipped with a warning; the others each get a task.
    const auto tasks = tasks_of(project_id);
    ASSERT_EQ(tasks.size(), 4u);
    // Warnings give the entry's index in the plan's list, not among the created tasks.
    for (const char* line : {"Foreman: skipping plan entry 0: not an object",
                             "Foreman: skipping plan entry 4: not an object"})
        EXPECT_TRUE(capture.contains(spdlog::level::warn, line)) << line;

    // No "agent": the manager's own entry, carried out and answered to the requester.
    EXPECT_EQ(tasks[0].at("owner"), "manager");
    EXPECT_EQ(tasks[0].at("title"), "no agent");
    ASSERT_TRUE(requester.wait_for(1));
    EXPECT_EQ(requester.at(0)->msg_type(), "response");
    // The manager's own task answers the requester with the task's id.
    EXPECT_EQ(requester.at(0)->payload_text("task_id"), tasks[0].at("task_id"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return tasks_of(project_id)[0].at("status") == "done"; }, WAIT_MS));

    // An agent that is no text, or the empty name, is no agent the manager knows.
    EXPECT_EQ(tasks[1].at("owner"), "7");
    EXPECT_EQ(tasks[1].at("status"), "failed");
    EXPECT_EQ(tasks[1].at("error"), "Agent 7 not available");
    EXPECT_EQ(tasks[2].at("owner"), "");
    EXPECT_EQ(tasks[2].at("status"), "failed");
    EXPECT_EQ(tasks[2].at("error"), "Agent '' not available");

    EXPECT_EQ(tasks[3].at("owner"), "writer");
    EXPECT_EQ(tasks[3].at("status"), "running");
    EXPECT_TRUE(writer.wait_for(1));

    // A "tasks" value that is no list gives a project without tasks.
    set_plan(R"({"tasks": "write it"})");
    // A "tasks" value of the wrong type gives an empty project rather than no plan.
    EXPECT_TRUE(tasks_of(plan_request(request("Odd plan"))).empty());
}

// A model that answers nothing got no task done, whether the task is a worker's or the manager's
// own: each call fails and is retried, and the task ends failed rather than done with no result.
TEST_F(ForemanTest, TasksWhoseModelAnswersNothingFail)
{
    // A real worker named "writer" shares the scripted model, so both the worker's task and the
    // manager's own task reach the "null" answer.
    WorkerAgent writer("writer");
    writer.configure_llm("scripted", "", "test-model");
    Foreman::set_known_workers({"writer"});
    llm.respond_with([](const host::LlmRequest& request) {
        // Every non-planning call answers "null", which counts as the model answering nothing.
        if (!is_planning_call(request)) return host::LlmResult::answer("null");
        return host::LlmResult::answer(R"({"tasks": [{"agent": "writer", "title": "W"}, {"agent": "manager", "title": "M"}]})");
    });
    const std::string project_id = plan_request(request("Two tasks"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto tasks = tasks_of(project_id);
            return tasks.size() == 2 && tasks[0].at("status") == "failed" && tasks[1].at("status") == "failed";
        },
        WAIT_MS));
    for (const Json& task : tasks_of(project_id)) {
        // Both tasks end after 4 attempts each, with no result stored.
        EXPECT_EQ(task.at("error"), "Failed after 4 attempt(s): the model answered nothing");
        EXPECT_EQ(task.at("result"), nullptr);
    }
    // One planning call plus four attempts for each of the two tasks.
    EXPECT_EQ(llm.calls(), 1u + 4u + 4u);
    // The worker is not owned by the fixture, so it is cleaned up here.
    writer.cleanup();
}

TEST_F(ForemanTest, AnEntryForTheManagerIsAnsweredToTheRequester)
{
    Inbox requester("requester");
    set_plan(R"({"project_title": "Simple", "tasks": [
        {"agent": "manager", "title": "Greet", "description": "be brief", "input": "Ann"}]})");
    const std::string project_id = plan_request(request("Greet Ann", "requester", "low"));
    const std::string task_id = tasks_of(project_id)[0].at("task_id");

    ASSERT_TRUE(requester.wait_for(1));
    const auto answer = requester.at(0);
    EXPECT_EQ(answer->sender(), "manager");
    EXPECT_EQ(answer->msg_type(), "response");
    // The entry's title, input and description fill the plain task prompt; the answer goes
    // straight to the requester.
    EXPECT_EQ(answer->payload_text("input"), "answer: ## Task\nGreet\n\n## Input\nAnn\n\n## Context\nbe brief");
    EXPECT_EQ(answer->payload_text("project_id"), project_id);
    EXPECT_EQ(answer->payload_text("task_id"), task_id);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Blackboard::instance()->get_task(project_id, task_id)->at("status") == "done"; }, WAIT_MS));
    const auto task = Blackboard::instance()->get_task(project_id, task_id);
    EXPECT_EQ(task->at("owner"), "manager");
    // The blackboard keeps the same text that was sent to the requester.
    EXPECT_EQ(task->at("result"), answer->payload_text("input"));
    // One planning call and one call for the manager's own task.
    EXPECT_EQ(llm.calls(), 2u);
}

TEST(ForemanKnownWorkers, CanBeChangedFromAnotherThreadWhileRead)
{
    // A plain TEST has no fixture, so the shared list is cleared here and again at the end.
    Foreman::clear_known_workers();
    std::thread writer([] {
        for (int i = 0; i < 2000; ++i) {
            // Names cycle through w0 to w6, so additions, duplicates and removals of listed and
            // unlisted names all happen while the main thread reads.
            Foreman::add_known_worker("w" + std::to_string(i % 7));
            Foreman::remove_known_worker("w" + std::to_string((i + 3) % 7));
        }
        Foreman::set_known_workers({"writer", "analysis"});
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string protocol = Foreman::planning_protocol(Foreman::known_workers());
        // Every protocol built during the churn must still hold its fixed header line, whatever
        // the list was at that moment.
        ASSERT_NE(protocol.find("The following specialized agents are available: "), std::string::npos);
        Foreman::is_known_worker("w1");
    }
    writer.join();
    // After the join, the final set_known_workers call must be the list that remains.
    EXPECT_EQ(Foreman::known_workers(), (std::vector<std::string>{"writer", "analysis"}));
    Foreman::clear_known_workers();
}

}  // namespace
}  // namespace quorix::agents::builtin
