// Tests of the main orchestrator: how it reads and checks a plan, its retry rule and synthesis
// input, and the whole road of a request through the real hub, blackboard and worker agents with
// short timings and a scripted LLM, once through the "openai" provider against a loopback server.

#include "quorix/agents/builtin/conductor.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../agent_test_kit.h"
#include "quorix/agents/blackboard.h"
#include "quorix/agents/builtin/auditor.h"
#include "quorix/agents/builtin/penman.h"
#include "quorix/agents/builtin/sleuth.h"
#include "quorix/agents/switchyard.h"
#include "quorix/host/llm_service.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/text.h"
#include "quorix/support/uuid.h"

namespace quorix::agents::builtin {
namespace {

using namespace std::chrono_literals;
using host::LlmRequest;
using host::LlmResult;

constexpr int WAIT_MS = 10000;  // upper bound of every wait for the team; normally a few ms

// The loopback peer must be reached directly, whatever proxy the environment names.
const bool no_proxy_for_loopback = [] {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    return true;
}();

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---- the scripted LLM ----

// One LLM call as the LLM saw it.
struct Call {
    std::string kind;   // "plan", "synthesis" or "worker"
    std::string title;  // a worker call's task title
    std::string system;
    std::string user;
    double temperature = 0;
    int max_tokens = 0;
};

Call classify(const std::vector<host::ChatMessage>& messages, double temperature, int max_tokens)
{
    Call call;
    call.temperature = temperature;
    call.max_tokens = max_tokens;
    for (const auto& message : messages) (message.role == "system" ? call.system : call.user) += message.content;
    if (call.system == Helmsman::PLAN_SYSTEM) {
        call.kind = "plan";
    } else if (call.system == Helmsman::SYNTHESIS_SYSTEM) {
        call.kind = "synthesis";
    } else {
        call.kind = "worker";
        const std::string head = "## Task\n";
        const auto end = call.user.find("\n\n## Input");
        call.title = call.user.substr(head.size(), end == std::string::npos ? std::string::npos : end - head.size());
    }
    return call;
}

// The LLM of a test: a plan for planning calls, "Answer to <title>" for worker calls and the
// synthesis input itself behind "Synthesis:\n" for synthesis calls, unless `script` answers first.
// Records every call. Thread-safe: the agents call it from their LLM threads.
class ScriptedLlm {
public:
    // The answer of one call, or nothing for the default; `attempt` counts the calls of the same
    // kind and title so far, this one included.
    using Script = std::function<std::optional<LlmResult>(const Call& call, int attempt)>;

    explicit ScriptedLlm(std::string plan, Script script = {}) : _plan(std::move(plan)), _script(std::move(script)) {}

    LlmResult answer(const Call& call)
    {
        int attempt = 0;
        {
            std::lock_guard lock(_mutex);
            _calls.push_back(call);
            for (const Call& seen : _calls) attempt += seen.kind == call.kind && seen.title == call.title;
        }
        if (_script)
            if (std::optional<LlmResult> scripted = _script(call, attempt)) return *scripted;
        if (call.kind == "plan") return LlmResult::answer(_plan);
        if (call.kind == "synthesis") return LlmResult::answer("Synthesis:\n" + call.user);
        return LlmResult::answer("Answer to " + call.title);
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(_mutex);
        return _calls;
    }

    int count(const std::string& kind, const std::string& title = "") const
    {
        int n = 0;
        for (const Call& call : calls()) n += call.kind == kind && (title.empty() || call.title == title);
        return n;
    }

    // Position of the first call of that kind and title, -1 when there is none.
    int position(const std::string& kind, const std::string& title = "") const
    {
        const auto seen = calls();
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i].kind == kind && (title.empty() || seen[i].title == title)) return static_cast<int>(i);
        return -1;
    }

private:
    std::string _plan;
    Script _script;
    mutable std::mutex _mutex;
    std::vector<Call> _calls;
};

// Holds callers until `count` of them have arrived (or 5 s have passed), so LLM calls overlap.
class Gate {
public:
    explicit Gate(int count) : _count(count) {}

    void arrive_and_wait()
    {
        std::unique_lock lock(_mutex);
        ++_arrived;
        _cv.notify_all();
        _cv.wait_for(lock, 5s, [this] { return _arrived >= _count || _open; });
    }

    void open()
    {
        std::lock_guard lock(_mutex);
        _open = true;
        _cv.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    int _count;
    int _arrived = 0;
    bool _open = false;
};

// ---- the loopback OpenAI-compatible server ----

// Answers chat completions on 127.0.0.1 from a ScriptedLlm, so the "openai" provider's real HTTP
// client is on the road.
class LoopbackLlmServer {
public:
    explicit LoopbackLlmServer(ScriptedLlm& llm)
    {
        _server.Post("/v1/chat/completions", [&llm, this](const httplib::Request& request, httplib::Response& response) {
            const Json body = Json::parse(request.body);
            {
                std::lock_guard lock(_mutex);
                _authorizations.push_back(request.get_header_value("Authorization"));
                _models.push_back(body.value("model", ""));
            }
            std::vector<host::ChatMessage> messages;
            for (const Json& message : body["messages"]) messages.push_back(message.get<host::ChatMessage>());
            const LlmResult result =
                llm.answer(classify(messages, body.value("temperature", 0.0), body.value("max_tokens", 0)));
            if (!result.ok()) {
                response.status = 500;
                response.set_content(Json{{"error", {{"message", result.error}}}}.dump(), "application/json");
                return;
            }
            const Json answer = {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", result.text}}}}})}};
            response.set_content(answer.dump(), "application/json");
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running()) std::this_thread::sleep_for(1ms);
    }

    ~LoopbackLlmServer()
    {
        _server.stop();
        _thread.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/v1"; }

    std::vector<std::string> authorizations() const
    {
        std::lock_guard lock(_mutex);
        return _authorizations;
    }
    std::vector<std::string> models() const
    {
        std::lock_guard lock(_mutex);
        return _models;
    }

private:
    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
    mutable std::mutex _mutex;
    std::vector<std::string> _authorizations;
    std::vector<std::string> _models;
};

// ---- the team, the requester and the blackboard ----

// Every message the hub routes to a name, collected on the routing thread.
class Inbox {
public:
    explicit Inbox(std::string name = "user") : _name(std::move(name))
    {
        Switchyard::instance().subscribe(_name, this, [this](const AgentMessagePtr& message) {
            if (message->get_text("receiver") != _name) return;
            std::lock_guard lock(_mutex);
            _messages.push_back(message);
        });
    }
    ~Inbox() { Switchyard::instance().unsubscribe(_name, this); }

    std::vector<AgentMessagePtr> messages() const
    {
        std::lock_guard lock(_mutex);
        return _messages;
    }

    bool wait_for(std::size_t count, int timeout_ms = WAIT_MS) const
    {
        return QTest::qWaitFor([&] { return messages().size() >= count; }, timeout_ms);
    }

private:
    std::string _name;
    mutable std::mutex _mutex;
    std::vector<AgentMessagePtr> _messages;
};

struct TeamOptions {
    std::string provider = "scripted";
    std::string base_url;
    std::string api_key;
    std::string main_model = "test-model";
    HelmsmanTimings timings = {.watchdog_ms = 5000, .retry_delay_ms = 20};
};

// "main" and the three specialists on this thread, with short timings; no "coder".
struct Team {
    explicit Team(const TeamOptions& options = {})
    {
        WorkerAgent::set_default_timings(
            {.drain_interval_ms = 5, .heartbeat_interval_ms = 60000, .retry_backoff_base_ms = 10, .cleanup_wait_ms = 2000});
        main = std::make_unique<Helmsman>("main", nullptr, nullptr, options.timings);
        writer = std::make_unique<Penman>();
        analysis = std::make_unique<Sleuth>();
        reviewer = std::make_unique<Auditor>();
        main->configure_llm(options.provider, options.api_key, options.main_model, options.base_url);
        for (WorkerAgent* worker : {static_cast<WorkerAgent*>(writer.get()), static_cast<WorkerAgent*>(analysis.get()),
                                    static_cast<WorkerAgent*>(reviewer.get())})
            worker->configure_llm(options.provider, options.api_key, "test-model", options.base_url);
    }

    std::unique_ptr<Helmsman> main;
    std::unique_ptr<Penman> writer;
    std::unique_ptr<Sleuth> analysis;
    std::unique_ptr<Auditor> reviewer;
};

// A request from "user" to "main", sent through the hub.
AgentMessagePtr send_request(const std::string& task, const std::string& input)
{
    AgentMessagePtr request = AgentMessage::create("user", "main", "task", task, input);
    Switchyard::instance().send(request);
    return request;
}

// The project a request opened, found by its title (every test's request title is unique).
std::optional<Json> project_titled(const std::string& title)
{
    for (const std::string& id : Blackboard::instance()->list_projects()) {
        const std::optional<Json> project = Blackboard::instance()->get_project(id);
        if (project && project->value("title", "") == title) return project;
    }
    return std::nullopt;
}

std::vector<std::string> log_events(const Json& project)
{
    std::vector<std::string> events;
    for (const Json& entry : project["logs"]) events.push_back(entry.value("event", ""));
    return events;
}

bool has_event(const Json& project, const std::string& fragment)
{
    for (const std::string& event : log_events(project))
        if (contains(event, fragment)) return true;
    return false;
}

// A unique request title for this test, so one run of the whole binary keeps projects apart.
std::string unique_title(const std::string& base)
{
    return base + " " + support::short_id(support::new_uuid4());
}

// A text of `count` JSON values: a list of that many zeros.
std::string list_of_values(std::size_t count)
{
    std::string text = "[0";
    text.reserve(2 * count + 1);
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
}

// ---- the whole road ----

const char* const THREE_TASK_PLAN = R"(```json
{
  "project_title": "Ignored title",
  "tasks": [
    {"agent": "writer", "title": "Draft", "description": "Write the draft", "input": "Draft input", "depends_on": []},
    {"agent": "analysis", "title": "Analyse", "description": "Analyse the draft", "input": "Analysis input", "depends_on": [0]},
    {"agent": "code_reviewer", "title": "Review", "description": "Review the code", "input": "Review input", "depends_on": []}
  ]
}
```)";

// Sends one request down the road of a three-task plan and checks everything it leaves behind.
void run_three_task_road(Team& team, ScriptedLlm& llm)
{
    Inbox user;
    QSignalSpy final_answers(team.main.get(), &Conductor::final_answer_ready);
    QSignalSpy processing(team.main.get(), &WorkerAgent::processing);
    const std::string title = unique_title("Announce the release");
    const AgentMessagePtr request = send_request(title, "Write and check the release announcement");

    ASSERT_TRUE(user.wait_for(1));
    // Nothing else reaches the requester.
    QTest::qWait(50);
    const auto replies = user.messages();
    ASSERT_EQ(replies.size(), 1u);
    const AgentMessagePtr& reply = replies.front();
    EXPECT_EQ(reply->sender(), "main");
    EXPECT_EQ(reply->msg_type(), "response");
    const Json payload = reply->payload();
    EXPECT_EQ(payload["task"], title);
    EXPECT_EQ(payload["context"], "Synthesis complete");
    EXPECT_EQ(payload["priority"], "medium");
    EXPECT_FALSE(payload.contains("origin_id"));
    const std::string final_text = payload["input"];
    EXPECT_TRUE(contains(final_text, "Synthesis:\nOriginal user request:\nWrite and check the release announcement"));

    ASSERT_EQ(final_answers.count(), 1);
    EXPECT_EQ(final_answers.at(0).at(1).toString().toStdString(), final_text);
    EXPECT_EQ(final_answers.at(0).at(2).toString().toStdString(), request->msg_id());

    // Only the planning call counts as main's processing; the synthesis does not.
    ASSERT_EQ(processing.count(), 2);
    EXPECT_TRUE(processing.at(0).at(1).toBool());
    EXPECT_FALSE(processing.at(1).at(1).toBool());

    // The LLM calls: the plan, the analysis only after the draft, the synthesis last.
    const auto calls = llm.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls.front().kind, "plan");
    EXPECT_EQ(calls.front().user, "User request:\nWrite and check the release announcement");
    EXPECT_DOUBLE_EQ(calls.front().temperature, 0.3);
    EXPECT_EQ(calls.front().max_tokens, 1024);
    EXPECT_LT(llm.position("worker", "Draft"), llm.position("worker", "Analyse"));
    EXPECT_EQ(llm.count("worker", "Review"), 1);
    EXPECT_EQ(calls.back().kind, "synthesis");
    EXPECT_DOUBLE_EQ(calls.back().temperature, 0.5);
    EXPECT_EQ(calls.back().max_tokens, 4096);
    for (const char* block : {"### Agent result 1\n", "### Agent result 2\n", "### Agent result 3\n", "Answer to Draft",
                              "Answer to Analyse", "Answer to Review"})
        EXPECT_TRUE(contains(calls.back().user, block)) << block;
    // A worker gets the plan entry's title, input and description.
    const Call& draft = calls[static_cast<std::size_t>(llm.position("worker", "Draft"))];
    EXPECT_TRUE(contains(draft.user, "## Input\nDraft input\n\n## Context\nWrite the draft"));

    // The blackboard: the project titled from the request, three tasks done, their artifacts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return project_titled(title).has_value(); }, WAIT_MS));
    const Json project = *project_titled(title);
    EXPECT_EQ(project["status"], "done");
    const Json& tasks = project["tasks"];
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0]["owner"], "writer");
    EXPECT_EQ(tasks[1]["owner"], "analysis");
    EXPECT_EQ(tasks[2]["owner"], "code_reviewer");
    EXPECT_EQ(tasks[1]["dependencies"], Json::array({tasks[0]["task_id"]}));
    EXPECT_EQ(tasks[2]["dependencies"], Json::array());
    for (const Json& task : tasks) {
        EXPECT_EQ(task["status"], "done");
        EXPECT_EQ(task["result"], "Answer to " + task["title"].get<std::string>());
    }
    EXPECT_TRUE(has_event(project, "Plan created with 3 task(s)"));
    EXPECT_TRUE(has_event(project, "All tasks complete — starting synthesis"));

    std::vector<std::string> intermediate;
    std::optional<Json> checkpoint;
    for (const Json& artifact : project["artifacts"]) {
        if (artifact["type"] == "intermediate_result") intermediate.push_back(artifact["name"]);
        if (artifact["name"] == "synthesis_checkpoint") checkpoint = artifact;
    }
    EXPECT_EQ(intermediate.size(), 3u);
    for (const Json& task : tasks)
        EXPECT_NE(std::find(intermediate.begin(), intermediate.end(),
                            "result_" + support::short_id(task["task_id"].get<std::string>())),
                  intermediate.end());
    ASSERT_TRUE(checkpoint.has_value());
    EXPECT_EQ((*checkpoint)["type"], "checkpoint");
    EXPECT_EQ((*checkpoint)["created_by"], "main");
    const Json recorded = support::parse_json((*checkpoint)["content"].get<std::string>());
    EXPECT_EQ(recorded["errors"], Json::object());
    ASSERT_EQ(recorded["results"].size(), 3u);
    for (const Json& task : tasks)
        EXPECT_EQ(recorded["results"][task["task_id"].get<std::string>()], "Answer to " + task["title"].get<std::string>());
}

TEST(HelmsmanRoad, ThreeTaskPlanRunsInDependencyOrderToOneAnswer)
{
    ScriptedLlm llm(THREE_TASK_PLAN);
    host::ScopedLlmServiceFactory factory(
        host::make_llm_service([&](const LlmRequest& request) {
            return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
        }));
    Team team;
    run_three_task_road(team, llm);
}

TEST(HelmsmanRoad, ThreeTaskPlanThroughTheOpenAiProvider)
{
    ScriptedLlm llm(THREE_TASK_PLAN);
    LoopbackLlmServer server(llm);
    TeamOptions options;
    options.provider = "openai";
    options.base_url = server.base_url();
    options.api_key = "sk-loopback-key";
    Team team(options);
    run_three_task_road(team, llm);
    for (const std::string& authorization : server.authorizations()) EXPECT_EQ(authorization, "Bearer sk-loopback-key");
    for (const std::string& model : server.models()) EXPECT_EQ(model, "test-model");
}

// ---- variants of the road ----

struct Variant {
    std::string name;
    std::string plan;
    ScriptedLlm::Script script;
    TeamOptions team;
    std::string reply_type;                          // of the one message "user" gets
    std::vector<std::string> answer_contains;        // in its payload "input"
    std::string project_status;                      // "" when no project may exist
    std::map<std::string, int> worker_calls;         // title -> calls
    std::vector<std::string> events;                 // project log fragments that must be there
    std::vector<std::string> absent_events;          // ... and that must not
    std::optional<std::string> answer = {};          // the whole payload "input", when given
    // Log lines that must be written, each the one line at warning level or above that mentions
    // the synthesis.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> synthesis_logs = {};
};

// What the project's log says when the synthesis gives way to the agents' outputs.
const std::string ANSWERED_WITH_OUTPUTS = "answering with the agents' outputs";

const std::string SINGLE_DRAFT_PLAN = R"({"tasks": [{"agent": "writer", "title": "Draft", "input": "x"}]})";

std::vector<Variant> variants()
{
    std::vector<Variant> cases(7);

    Variant& transient = cases[0];
    transient.name = "TransientWorkerFailureIsSentAgain";
    transient.plan = SINGLE_DRAFT_PLAN;
    // The writer itself tries four times, then reports the failure; main sends the task once more
    // and the fifth call succeeds.
    transient.script = [](const Call& call, int attempt) -> std::optional<LlmResult> {
        if (call.title == "Draft" && attempt <= 4) return LlmResult::failure("connection reset by peer");
        return std::nullopt;
    };
    transient.reply_type = "response";
    transient.answer_contains = {"### Agent result 1\nAnswer to Draft"};
    transient.project_status = "done";
    transient.worker_calls = {{"Draft", 5}};
    transient.events = {"Retrying task 'Draft' → writer (attempt 1/2)"};

    Variant& permanent = cases[1];
    permanent.name = "PermanentFailureIsReportedInTheSynthesis";
    permanent.plan = R"({"tasks": [{"agent": "writer", "title": "Draft"}, {"agent": "code_reviewer", "title": "Review"}]})";
    permanent.script = [](const Call& call, int) -> std::optional<LlmResult> {
        if (call.title == "Review") return LlmResult::failure("Invalid API key provided");
        return std::nullopt;
    };
    permanent.reply_type = "response";
    permanent.answer_contains = {"### Agent result 1\nAnswer to Draft",
                                 "### Agent error\n[After 1 attempt(s)] Invalid API key provided"};
    permanent.project_status = "done";
    permanent.worker_calls = {{"Draft", 1}, {"Review", 1}};
    permanent.events = {"FAILED task"};
    permanent.absent_events = {"Retrying task", ANSWERED_WITH_OUTPUTS};

    Variant& unparsable = cases[2];
    unparsable.name = "UnparsablePlanGoesToAnalysisAlone";
    unparsable.plan = "I would rather not plan today.";
    unparsable.reply_type = "response";
    unparsable.answer_contains = {"### Agent result 1\nAnswer to "};
    unparsable.project_status = "done";
    unparsable.events = {"Fallback: single-task delegation to analysis"};

    Variant& no_coder = cases[3];
    no_coder.name = "CoderTaskWithoutCoderEndsThroughTheWatchdog";
    no_coder.plan = R"({"tasks": [{"agent": "coder", "title": "Code it"}]})";
    no_coder.team.timings = {.watchdog_ms = 100, .retry_delay_ms = 10};
    no_coder.reply_type = "response";
    no_coder.answer_contains = {"[Error]: Timed out"};
    no_coder.project_status = "failed";
    no_coder.worker_calls = {{"Code it", 0}};
    no_coder.events = {"Watchdog: session timed out after 0.1s — completing with partial results (0 ok, 1 still pending)",
                       "Retrying task 'Code it' → coder (attempt 2/2)"};

    Variant& no_model = cases[4];
    no_model.name = "MainWithoutModelRefuses";
    no_model.plan = SINGLE_DRAFT_PLAN;
    no_model.team.main_model = "";
    no_model.reply_type = "error";
    no_model.answer_contains = {"Agent 'main' has no LLM model configured."};
    no_model.project_status = "";
    no_model.worker_calls = {{"Draft", 0}};

    // The results and errors are what the workers did; a failed last call must not lose them.
    Variant& failed_synthesis = cases[5];
    failed_synthesis.name = "FailedSynthesisAnswersWithTheResultsAndErrors";
    failed_synthesis.plan = permanent.plan;
    failed_synthesis.script = [](const Call& call, int) -> std::optional<LlmResult> {
        if (call.title == "Review") return LlmResult::failure("Invalid API key provided");
        if (call.kind == "synthesis") return LlmResult::failure("synthesis service down");
        return std::nullopt;
    };
    failed_synthesis.reply_type = "response";
    failed_synthesis.answer = "Answer to Draft\n\n[Error]: [After 1 attempt(s)] Invalid API key provided";
    failed_synthesis.project_status = "done";
    failed_synthesis.worker_calls = {{"Draft", 1}, {"Review", 1}};
    failed_synthesis.events = {"Synthesis failed (synthesis service down) — " + ANSWERED_WITH_OUTPUTS};
    failed_synthesis.synthesis_logs = {{spdlog::level::err, "Helmsman: synthesis LLM error: synthesis service down"}};

    // The check waits for a draft that failed for good, while the review succeeds: nothing is in
    // flight, yet the session stays open until its watchdog closes it with what it has.
    Variant& stalled = cases[6];
    stalled.name = "TaskBehindAFailedDependencyWaitsForTheWatchdog";
    stalled.plan = R"({"tasks": [{"agent": "writer", "title": "Draft"},
                                 {"agent": "analysis", "title": "Check", "depends_on": [0]},
                                 {"agent": "code_reviewer", "title": "Review"}]})";
    stalled.script = [](const Call& call, int) -> std::optional<LlmResult> {
        if (call.title == "Draft") return LlmResult::failure("invalid api key");
        return std::nullopt;
    };
    stalled.team.timings = {.watchdog_ms = 400, .retry_delay_ms = 10};
    stalled.reply_type = "response";
    stalled.answer_contains = {"### Agent result 1\nAnswer to Review",
                               "### Agent error\n[After 1 attempt(s)] invalid api key"};
    stalled.project_status = "done";
    stalled.worker_calls = {{"Draft", 1}, {"Check", 0}, {"Review", 1}};
    stalled.events = {"Watchdog: session timed out after 0.4s — completing with partial results (1 ok, 0 still pending)"};
    stalled.absent_events = {"Retrying task"};

    // A synthesis that says nothing is no answer: the results stand in for it.
    const std::pair<const char*, const char*> says_nothing[] = {
        {"Empty", ""}, {"Blank", " \n\t "}, {"Null", "null"}, {"FencedNull", "```json\nnull\n```"}};
    for (const auto& [name, text] : says_nothing) {
        Variant& blank = cases.emplace_back();
        blank.name = std::string("SynthesisAnswering") + name + "AnswersWithTheResults";
        blank.plan = SINGLE_DRAFT_PLAN;
        blank.script = [text = std::string(text)](const Call& call, int) -> std::optional<LlmResult> {
            if (call.kind == "synthesis") return LlmResult::answer(text);
            return std::nullopt;
        };
        blank.reply_type = "response";
        blank.answer = "Answer to Draft";
        blank.project_status = "done";
        blank.worker_calls = {{"Draft", 1}};
        blank.events = {"Synthesis answered nothing — " + ANSWERED_WITH_OUTPUTS};
        blank.synthesis_logs = {
            {spdlog::level::warn, "Helmsman: the synthesis answered nothing; " + ANSWERED_WITH_OUTPUTS}};
    }

    // A worker whose model answers nothing got nothing done: its calls fail and are retried, main
    // sends the task twice more, and a project whose every task said nothing has failed.
    Variant& silent = cases.emplace_back();
    silent.name = "WorkersThatAnswerNothingFailTheProject";
    silent.plan = SINGLE_DRAFT_PLAN;
    silent.script = [](const Call& call, int) -> std::optional<LlmResult> {
        if (call.kind == "worker") return LlmResult::answer(" \n ");
        return std::nullopt;
    };
    silent.reply_type = "response";
    silent.answer = "[Error]: [After 4 attempt(s)] the model answered nothing";
    silent.project_status = "failed";
    silent.worker_calls = {{"Draft", 12}};
    silent.events = {"Retrying task 'Draft' → writer (attempt 2/2)"};
    return cases;
}

// The log lines at warning level or above that mention the synthesis: what the program shows on
// standard error.
std::vector<support::LogRecord> synthesis_warnings(const support::LogCapture& logs)
{
    std::vector<support::LogRecord> found;
    for (const support::LogRecord& record : logs.records())
        if (record.level >= spdlog::level::warn && contains(support::to_lower(record.text), "synthesis"))
            found.push_back(record);
    return found;
}

void PrintTo(const Variant& variant, std::ostream* out)
{
    *out << variant.name;
}

class HelmsmanVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(HelmsmanVariant, EndsWithOneReply)
{
    const Variant& variant = GetParam();
    ScriptedLlm llm(variant.plan, variant.script);
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    support::LogCapture logs;
    Team team(variant.team);
    Inbox user;
    const std::string title = unique_title(variant.name);
    send_request(title, "Variant input");

    ASSERT_TRUE(user.wait_for(1));
    QTest::qWait(50);
    const auto replies = user.messages();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front()->msg_type(), variant.reply_type);
    const std::string answer = replies.front()->payload()["input"];
    for (const std::string& part : variant.answer_contains) EXPECT_TRUE(contains(answer, part)) << answer;
    if (variant.answer) {
        EXPECT_EQ(answer, *variant.answer);
    }
    for (const auto& [task, count] : variant.worker_calls) EXPECT_EQ(llm.count("worker", task), count) << task;
    const std::vector<support::LogRecord> warnings = synthesis_warnings(logs);
    EXPECT_EQ(warnings.size(), variant.synthesis_logs.size()) << logs.joined();
    for (const auto& [level, line] : variant.synthesis_logs) EXPECT_TRUE(logs.contains(level, line)) << logs.joined();

    const std::optional<Json> project = project_titled(title);
    if (variant.project_status.empty()) {
        EXPECT_FALSE(project.has_value());
        EXPECT_EQ(llm.count("plan"), 0);
        return;
    }
    ASSERT_TRUE(project.has_value());
    EXPECT_EQ((*project)["status"], variant.project_status);
    for (const std::string& event : variant.events) EXPECT_TRUE(has_event(*project, event)) << event;
    for (const std::string& event : variant.absent_events) EXPECT_FALSE(has_event(*project, event)) << event;
}

INSTANTIATE_TEST_SUITE_P(Variants, HelmsmanVariant, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

// Overlapping requests under ids of their own, the second one under the first one's message id
// (any hub sender chooses its ids), both with an empty id, or both without one.
enum class Ids { Own, Same, Empty, Missing };

class HelmsmanOverlap : public ::testing::TestWithParam<Ids> {};

TEST_P(HelmsmanOverlap, EachRequestGetsItsOwnAnswer)
{
    const Ids ids = GetParam();
    // Both planning calls, and later both synthesis calls, are in flight at the same time.
    Gate planning(2);
    Gate synthesis(2);
    ScriptedLlm llm("", [&](const Call& call, int) -> std::optional<LlmResult> {
        if (call.kind == "plan") {
            planning.arrive_and_wait();
            const std::string request = call.user.substr(std::string("User request:\n").size());
            return LlmResult::answer(Json{{"tasks", {{{"agent", "writer"}, {"title", "Work on " + request}}}}}.dump());
        }
        if (call.kind == "synthesis") {
            synthesis.arrive_and_wait();
            const std::string head = "Original user request:\n";
            const std::string request = call.user.substr(head.size(), call.user.find("\n\n") - head.size());
            return LlmResult::answer("Final for " + request);
        }
        return std::nullopt;
    });
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    Team team;
    Inbox user;
    const std::string first = unique_title("First request");
    const std::string second = unique_title("Second request");
    // `id`: nothing keeps the fresh id, null removes it, a text replaces it.
    const auto request = [&](const std::string& title, const std::optional<Json>& id) {
        Json data = AgentMessage::create("user", "main", "task", title, title)->to_dict();
        if (id && id->is_null()) data.erase("id");
        else if (id) data["id"] = *id;
        AgentMessagePtr message = std::make_shared<AgentMessage>(data);
        Switchyard::instance().send(message);
        return message;
    };
    std::optional<Json> first_id, second_id;
    if (ids == Ids::Empty) first_id = second_id = Json("");
    if (ids == Ids::Missing) first_id = second_id = Json(nullptr);
    const AgentMessagePtr first_request = request(first, first_id);
    if (ids == Ids::Same) second_id = Json(first_request->msg_id());
    request(second, second_id);

    ASSERT_TRUE(user.wait_for(2));
    QTest::qWait(50);
    const auto replies = user.messages();
    ASSERT_EQ(replies.size(), 2u);
    std::map<std::string, std::string> answers;
    for (const AgentMessagePtr& reply : replies) answers[reply->payload()["task"]] = reply->payload()["input"];
    EXPECT_EQ(answers[first], "Final for " + first);
    EXPECT_EQ(answers[second], "Final for " + second);
    EXPECT_EQ(llm.count("worker", "Work on " + first), 1);
    EXPECT_EQ(llm.count("worker", "Work on " + second), 1);
    for (const std::string& title : {first, second}) {
        const std::optional<Json> project = project_titled(title);
        ASSERT_TRUE(project.has_value());
        EXPECT_EQ((*project)["status"], "done");
        ASSERT_EQ((*project)["tasks"].size(), 1u);
        EXPECT_EQ((*project)["tasks"][0]["title"], "Work on " + title);
    }
}

std::string ids_name(const ::testing::TestParamInfo<Ids>& info)
{
    switch (info.param) {
    case Ids::Own: return "OwnIds";
    case Ids::Same: return "SameId";
    case Ids::Empty: return "EmptyIds";
    case Ids::Missing: return "NoIds";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Ids, HelmsmanOverlap, ::testing::Values(Ids::Own, Ids::Same, Ids::Empty, Ids::Missing),
                         ids_name);

TEST(HelmsmanRoad, RequestWhoseProjectOrTasksCannotBeMadeGetsAnErrorReplyAtOnce)
{
    // Text that is not UTF-8 cannot go into a project file: in the title the project cannot be
    // created; in the input (through the fall-back task's description) its task cannot.
    struct Case {
        std::string task;
        std::string input;
    };
    const Case cases[] = {
        {"bad \xff\xfe\xc0 title", "fine input"},
        {unique_title("Bad input"), "bad \xff\xfe\xc0 input"},
    };
    ScriptedLlm llm("not a plan");
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    TeamOptions options;
    options.timings = {.watchdog_ms = 60000, .retry_delay_ms = 20};
    Team team(options);
    for (const Case& c : cases) {
        Inbox user;
        QSignalSpy errors(team.main.get(), &WorkerAgent::error_occurred);
        const AgentMessagePtr request = send_request(c.task, c.input);

        ASSERT_TRUE(user.wait_for(1, 5000)) << "no reply";
        const AgentMessagePtr reply = user.messages().front();
        EXPECT_EQ(reply->msg_type(), "error");
        EXPECT_EQ(reply->payload_text("origin_id"), request->msg_id());
        EXPECT_TRUE(contains(reply->payload_text("input"), "Request could not be started: ")) << reply->payload_text("input");
        EXPECT_EQ(errors.count(), 1);
        QTest::qWait(50);
        EXPECT_EQ(user.messages().size(), 1u);
        if (!support::is_valid_utf8(c.task)) continue;
        const std::optional<Json> project = project_titled(c.task);
        ASSERT_TRUE(project.has_value());
        EXPECT_EQ((*project)["status"], "failed");
    }
}

TEST(HelmsmanRoad, ASaveTheSessionNeedsThatFailsEndsTheRequestAtOnce)
{
    // The disk fills up at one step of the road; every save from there on fails. Each of these
    // saves is one the session cannot go on without, so the request gets an "error" reply that
    // names it at once, rather than an empty answer or a wait for the watchdog.
    struct Case {
        const char* name;
        // Whether the disk is full after this blackboard change (an empty `event` and `status`:
        // before the request is sent).
        std::string event;
        std::string status;
        std::string reply;
        int worker_calls;
    };
    const Case cases[] = {
        {"project", "", "", "Request could not be started: the blackboard could not save the project (", 0},
        {"task", "Session started", "", "Request could not be started: the blackboard could not save the plan's tasks (", 0},
        {"promotion", "Plan created", "",
         "Request could not be started: the blackboard could not save the promotion of ready tasks (", 0},
        {"result", "", "running", "Request stopped: the blackboard could not save the result of task ", 1},
    };
    ScriptedLlm llm(R"({"tasks": [{"agent": "writer", "title": "Draft"},
                                  {"agent": "analysis", "title": "Check", "depends_on": [0]}]})");
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    TeamOptions options;
    options.timings = {.watchdog_ms = 60000, .retry_delay_ms = 20};
    Team team(options);
    Blackboard* board = Blackboard::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int calls_before = llm.count("worker");
        tests::DiskFullFrom full_disk(board, c.event, c.status);
        if (c.event.empty() && c.status.empty()) full_disk.fill();
        Inbox user;
        QSignalSpy errors(team.main.get(), &WorkerAgent::error_occurred);
        const AgentMessagePtr request = send_request(unique_title("Draft and check"), "x");

        const bool replied = user.wait_for(1, 5000);
        full_disk.lift();
        ASSERT_TRUE(replied) << "no reply";
        const AgentMessagePtr reply = user.messages().front();
        EXPECT_EQ(reply->msg_type(), "error");
        EXPECT_EQ(reply->payload_text("origin_id"), request->msg_id());
        const std::string text = reply->payload_text("input");
        EXPECT_TRUE(contains(text, c.reply)) << text;
        EXPECT_TRUE(contains(text, "File too large")) << text;
        EXPECT_EQ(errors.count(), 1);
        EXPECT_EQ(llm.count("worker") - calls_before, c.worker_calls);
    }
}

TEST(HelmsmanRoad, WorkerStyleAnswersWhileOneRunsAreQueuedForTheirOwnRequester)
{
    // Planning fails for both requests, so main answers each as a plain worker would. The first
    // answer is held until the second request has been taken in.
    support::LogCapture logs;
    Gate first_answer(1000);
    ScriptedLlm llm("", [&](const Call& call, int) -> std::optional<LlmResult> {
        if (call.kind == "plan") return LlmResult::failure("planning service unavailable");
        if (contains(call.title, "Alpha")) first_answer.arrive_and_wait();
        return std::nullopt;
    });
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    Team team;
    Inbox user;
    const AgentMessagePtr alpha = send_request(unique_title("Alpha"), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return llm.count("worker") == 1; }, WAIT_MS));
    const AgentMessagePtr beta = send_request(unique_title("Beta"), "");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return team.main->queue_depth() == 1; }, WAIT_MS));
    first_answer.open();

    ASSERT_TRUE(user.wait_for(2));
    for (const AgentMessagePtr& reply : user.messages()) {
        const Json payload = reply->payload();
        const AgentMessagePtr& request = payload["origin_id"] == alpha->msg_id() ? alpha : beta;
        EXPECT_EQ(payload["origin_id"], request->msg_id());
        EXPECT_EQ(payload["input"], "Answer to " + request->payload()["task"].get<std::string>());
    }
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Helmsman: planning LLM error: planning service unavailable"));
}

// ---- plan entries on the blackboard ----

// A Helmsman whose inner state the tests may read.
class ProbeHelmsman : public Helmsman {
public:
    using Helmsman::Helmsman;
    using Helmsman::_planning_msgs;
    using Helmsman::_sessions;
    using Helmsman::_watchdog_timers;
};

TEST(HelmsmanPlan, EntriesBecomeTasksWithOwnersAndDependencies)
{
    const std::string plan = R"({"tasks": [
        {"agent": "Writer", "depends_on": [0]},
        {"agent": "writer", "title": "Second", "description": "D2", "depends_on": [0]},
        {"title": "Third", "depends_on": [0, 1, 0, 7, -1, 2]},
        "not an entry",
        {"agent": "code_reviewer", "title": "Fifth", "depends_on": [3, 2]}
    ]})";
    ScriptedLlm llm(plan);
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    support::LogCapture logs;
    WorkerAgent::set_default_timings(
        {.drain_interval_ms = 5, .heartbeat_interval_ms = 60000, .retry_backoff_base_ms = 10, .cleanup_wait_ms = 2000});
    ProbeHelmsman main("main");
    main.configure_llm("scripted", "", "test-model");
    const std::string title = unique_title("Plan entries");
    send_request(title, "");

    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto project = project_titled(title);
        return project && has_event(*project, "Plan created");
    }, WAIT_MS));
    const Json project = *project_titled(title);
    EXPECT_TRUE(has_event(project, "Plan created with 4 task(s)"));
    const Json& tasks = project["tasks"];
    ASSERT_EQ(tasks.size(), 4u);
    const auto id = [&](std::size_t i) { return tasks[i]["task_id"]; };
    EXPECT_EQ(tasks[0]["owner"], "analysis");
    EXPECT_EQ(tasks[0]["title"], "task");
    EXPECT_EQ(tasks[0]["description"], "");
    EXPECT_EQ(tasks[0]["dependencies"], Json::array());
    EXPECT_EQ(tasks[1]["owner"], "writer");
    EXPECT_EQ(tasks[1]["dependencies"], Json::array({id(0)}));
    EXPECT_EQ(tasks[2]["owner"], "analysis");
    EXPECT_EQ(tasks[2]["dependencies"], Json::array({id(0), id(1), id(0)}));
    // Its dependency on the skipped entry is gone; the one on "Third" still points at it.
    EXPECT_EQ(tasks[3]["title"], "Fifth");
    EXPECT_EQ(tasks[3]["dependencies"], Json::array({id(2)}));

    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Helmsman: unknown agent 'Writer' in plan, defaulting to 'analysis'"));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Helmsman: unknown agent '' in plan, defaulting to 'analysis'"));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "plan task 3 is not an object; skipped"));

    // Only the entries without open dependencies went out; the session waits for their replies.
    ASSERT_EQ(main._sessions.size(), 1u);
    const ConductorSession& session = main._sessions.begin()->second;
    EXPECT_EQ(session.pending, Json({{id(0).get<std::string>(), "analysis"}}));
    EXPECT_EQ(session.extra["task_specs"].size(), 4u);
    EXPECT_EQ(main._watchdog_timers.size(), 1u);
}

TEST(HelmsmanPlan, APlanPastTheBoundBecomesItsFirstTasksInOneSaveAndOneLogLine)
{
    // 100 entries, every tenth no object: 91 objects, of which 32 become tasks. The first names an
    // agent of half a megabyte.
    Json entries = Json::array();
    entries.push_back({{"agent", std::string(500'000, 'n')}, {"title", "T0"}});
    for (int i = 1; i < 100; ++i) {
        if (i % 10 == 0)
            entries.push_back(i);
        else
            entries.push_back({{"agent", "writer"}, {"title", "T" + std::to_string(i)}});
    }
    ScriptedLlm llm(Json{{"tasks", entries}}.dump());
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    support::LogCapture logs;
    ProbeHelmsman main("main");
    main.configure_llm("scripted", "", "test-model");
    QSignalSpy left_out(&main, &Helmsman::plan_tasks_left_out);
    QSignalSpy changes(Blackboard::instance(), &Blackboard::project_changed);
    const std::string title = unique_title("Long plan");
    send_request(title, "");

    ASSERT_TRUE(QTest::qWaitFor([&] { return main._watchdog_timers.size() == 1; }, WAIT_MS));
    const Json project = *project_titled(title);
    const Json& tasks = project["tasks"];
    ASSERT_EQ(tasks.size(), MAX_PLAN_TASKS);
    EXPECT_EQ(tasks.back()["title"], "T34");
    for (const Json& task : tasks) EXPECT_EQ(task["status"], "dispatched");
    EXPECT_EQ(main._sessions.begin()->second.pending.size(), MAX_PLAN_TASKS);
    EXPECT_TRUE(has_event(project, "Plan created with 32 task(s)"));
    std::vector<std::string> told;
    for (const std::string& event : log_events(project))
        if (contains(event, "left out")) told.push_back(event);
    EXPECT_EQ(told, std::vector<std::string>{"59 plan tasks left out: a plan may have at most 32"});
    ASSERT_EQ(left_out.count(), 1);
    EXPECT_EQ(left_out.at(0).at(0).toString().toStdString(), project["project_id"].get<std::string>());
    EXPECT_EQ(left_out.at(0).at(1).toLongLong(), 59);
    // The tasks in one save, their promotion in one and their dispatch in one: not a save (and a
    // write of the whole project) per task.
    EXPECT_LE(changes.count(), 3);
    // The agent's name of half a megabyte is logged cut.
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Helmsman: unknown agent 'nnnn"));
    for (const auto& record : logs.records()) EXPECT_LT(record.text.size(), 300u) << record.text.substr(0, 300);
}

TEST(HelmsmanRoad, APlanTooLargeToReadFailsTheRequestAsAPlanningFailure)
{
    const std::string plan = R"({"tasks": [{"agent": "writer", "title": "Big", "input": )" +
                             list_of_values(support::MAX_ANSWER_VALUES) + "}]}";
    ScriptedLlm llm(plan);
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    Team team;
    Inbox user;
    const std::string title = unique_title("Too large a plan");
    const AgentMessagePtr request = send_request(title, "x");

    ASSERT_TRUE(user.wait_for(1));
    const AgentMessagePtr reply = user.messages().front();
    EXPECT_EQ(reply->msg_type(), "error");
    EXPECT_EQ(reply->payload_text("origin_id"), request->msg_id());
    EXPECT_EQ(reply->payload_text("input"), plan_too_large_text());
    EXPECT_EQ(reply->payload_text("input"),
              "Planning failed: the plan is too large to read (more than 1000000 JSON values)");
    // Nothing was made of it: no project, no task, no worker's call.
    QTest::qWait(50);
    EXPECT_EQ(user.messages().size(), 1u);
    EXPECT_FALSE(project_titled(title).has_value());
    EXPECT_EQ(llm.count("worker"), 0);
}

TEST(HelmsmanPlan, BroadcastRequestIsPlannedTwiceAndRunOnce)
{
    ScriptedLlm llm(R"({"tasks": [{"agent": "writer", "title": "Nobody here"}]})");
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    ProbeHelmsman main("main");
    main.configure_llm("scripted", "", "test-model");
    QSignalSpy processing(&main, &WorkerAgent::processing);
    const std::string title = unique_title("Broadcast request");
    Switchyard::instance().send(AgentMessage::create("user", "broadcast", "task", title, ""));

    // Both planning threads have ended; their results were queued before that was seen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return processing.count() == 4; }, WAIT_MS));
    QCoreApplication::processEvents();
    EXPECT_EQ(llm.count("plan"), 2);
    EXPECT_TRUE(main._planning_msgs.empty());
    EXPECT_EQ(main._sessions.size(), 1u);
    int projects = 0;
    for (const std::string& id : Blackboard::instance()->list_projects())
        projects += Blackboard::instance()->get_project(id).value_or(Json::object()).value("title", "") == title;
    EXPECT_EQ(projects, 1);
}

TEST(HelmsmanPlan, FallbackTaskCarriesTheRequest)
{
    struct Case {
        Json payload_extra;  // "task" / "input" of the request, by presence
        std::string expected_title;
        std::string expected_input;
    };
    const std::string long_task(100, 'x');
    const Case cases[] = {
        {{{"task", long_task}, {"input", ""}}, std::string(80, 'x'), ""},
        {{{"input", "only input"}}, "Process request", "only input"},
        {{{"task", "only task"}}, "only task", "only task"},
    };
    ScriptedLlm llm("not a plan");
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    ProbeHelmsman main("main");
    main.configure_llm("scripted", "", "test-model");
    for (const Case& c : cases) {
        Json data = {{"id", support::new_uuid4()}, {"sender", "user"}, {"receiver", "main"}, {"type", "task"},
                     {"payload", c.payload_extra}, {"timestamp", "2026-01-01T00:00:00+00:00"}, {"status", "pending"}};
        const AgentMessagePtr request = std::make_shared<AgentMessage>(data);
        Switchyard::instance().send(request);
        ASSERT_TRUE(QTest::qWaitFor([&] { return main._sessions.contains(request->msg_id()); }, WAIT_MS));
        const ConductorSession& session = main._sessions.at(request->msg_id());
        const std::vector<Json> tasks = Blackboard::instance()->list_tasks(session.project_id);
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]["owner"], "analysis");
        EXPECT_EQ(tasks[0]["title"], c.expected_title);
        EXPECT_EQ(tasks[0]["description"], c.expected_input);
        const Json& task_spec = session.extra["task_specs"][tasks[0]["task_id"].get<std::string>()];
        EXPECT_EQ(task_spec["input"], c.expected_input);
        EXPECT_EQ(task_spec["description"], c.expected_input);
    }
}

TEST(HelmsmanWatchdog, CleanupStopsEveryWatchdogAndKeepsTheSessions)
{
    ScriptedLlm llm(R"({"tasks": [{"agent": "coder", "title": "Nobody answers"}]})");
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const LlmRequest& request) {
        return llm.answer(classify(request.messages, request.temperature, request.max_tokens));
    }));
    ProbeHelmsman main("main", nullptr, nullptr, {.watchdog_ms = 200, .retry_delay_ms = 10});
    main.configure_llm("scripted", "", "test-model");
    Inbox user;
    send_request(unique_title("First open session"), "");
    send_request(unique_title("Second open session"), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return main._watchdog_timers.size() == 2; }, WAIT_MS));

    main.cleanup();
    EXPECT_TRUE(main._watchdog_timers.empty());
    EXPECT_EQ(main._sessions.size(), 2u);
    // Well past the watchdog's time nothing has ended the sessions.
    QTest::qWait(400);
    EXPECT_EQ(main._sessions.size(), 2u);
    EXPECT_TRUE(user.messages().empty());
}

// ---- the pieces ----

// The prompts byte for byte: a same-length typo or an em dash turned into a hyphen must show.
TEST(HelmsmanParts, PromptsAreExactlyTheGoldenTexts)
{
    const std::string golden = QUORIX_GOLDEN_DIR;
    const std::optional<std::string> plan = support::read_file(golden + "/helmsman_plan_system.txt");
    const std::optional<std::string> synthesis = support::read_file(golden + "/helmsman_synthesis_system.txt");
    ASSERT_TRUE(plan && synthesis);
    EXPECT_EQ(Helmsman::PLAN_SYSTEM, *plan);
    EXPECT_EQ(Helmsman::SYNTHESIS_SYSTEM, *synthesis);
}

// The production timings, read from the defaults (tests run with short ones).
TEST(HelmsmanParts, ProductionTimings)
{
    const AgentTimings worker;
    EXPECT_EQ(worker.retry_delay_ms(1), 2000);
    EXPECT_EQ(worker.retry_delay_ms(2), 4000);
    EXPECT_EQ(worker.retry_delay_ms(3), 8000);
    EXPECT_EQ(WorkerAgent::MAX_RETRIES, 3);
    EXPECT_EQ(worker.heartbeat_interval_ms, 5000);
    EXPECT_EQ(worker.drain_interval_ms, 300);

    const AgentTimings saved = WorkerAgent::default_timings();
    WorkerAgent::set_default_timings(AgentTimings{});
    const Helmsman main;
    WorkerAgent::set_default_timings(saved);
    EXPECT_EQ(main.timings().heartbeat_interval_ms, 5000);
    EXPECT_EQ(main.timings().drain_interval_ms, 300);
    EXPECT_EQ(main.timings().retry_delay_ms(1), 2000);
    EXPECT_EQ(main.helmsman_timings().retry_delay_ms, 3000);
    EXPECT_EQ(main.helmsman_timings().watchdog_ms, 300 * 1000);
    EXPECT_EQ(Helmsman::MAX_DISPATCH_RETRIES, 2);
}

TEST(HelmsmanParts, ParsePlanReadsFencedAndWrappedAnswers)
{
    struct Case {
        std::string text;
        std::optional<Json> expected;
    };
    const Json plan = {{"tasks", Json::array()}};
    const Case cases[] = {
        {"```json\n{\"tasks\": []}\n```", plan},
        {"\n\n  {\"tasks\": []}  \n\n", plan},
        {"{\"tasks\": []}", plan},
        {"```JSON\n{\"tasks\": []}\n```", plan},
        {"Here is the plan: {\"tasks\": []} Hope it helps.", plan},
        {"```\n[1, 2]\n```", Json::array({1, 2})},
        {"{\"a\": 1} and then {\"b\": 2}", std::nullopt},
        {"", std::nullopt},
        {"no braces at all", std::nullopt},
        {"} backwards {", std::nullopt},
        // Nested far deeper than any plan: unreadable, so the request takes the fall-back.
        {"{\"tasks\": " + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Helmsman::_parse_plan(c.text), c.expected) << c.text.substr(0, 80);
}

TEST(HelmsmanParts, UsablePlanTasksKeepsWellFormedEntries)
{
    struct Case {
        std::string plan;
        std::optional<Json> expected;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {R"([{"agent": "writer"}])", std::nullopt, {"plan is not a JSON object; delegating as single task"}},
        {R"("just text")", std::nullopt, {"plan is not a JSON object"}},
        {R"({"project_title": "x"})", std::nullopt, {"plan has no tasks; delegating as single task"}},
        {R"({"tasks": 0})", std::nullopt, {"plan has no tasks"}},
        {R"({"tasks": ""})", std::nullopt, {"plan has no tasks"}},
        {R"({"tasks": {}})", std::nullopt, {"plan has no tasks"}},
        {R"({"tasks": "do it all"})", std::nullopt, {"plan \"tasks\" is not a list; delegating as single task"}},
        {R"({"tasks": {"agent": "writer"}})", std::nullopt, {"is not a list"}},
        {R"({"tasks": [1, "x", null]})", std::nullopt, {"plan has no usable tasks; delegating as single task"}},
        {R"({"tasks": [{"agent": "writer"}, 5, {"depends_on": [0, 1]}]})",
         Json::parse(R"([{"agent": "writer"}, {"depends_on": [0]}])"), {"plan task 1 is not an object; skipped"}},
        // A "depends_on" that is null or missing means no dependencies; the entry is never lost.
        {R"({"tasks": [{"depends_on": null}, {"depends_on": [0]}, {}]})",
         Json::parse(R"([{"depends_on": []}, {"depends_on": [0]}, {}])"), {}},
        // Members that are not whole numbers are dropped with a warning; the entry stays.
        {R"({"tasks": [{"depends_on": [1.5]}, {"depends_on": "0"}, {"depends_on": [true, 0]}, {"depends_on": 1}]})",
         Json::parse(R"([{"depends_on": []}, {"depends_on": []}, {"depends_on": [0]}, {"depends_on": []}])"),
         {"plan task 0 depends on 1.5, which is not a whole number; dropped",
          "plan task 1 has a \"depends_on\" that is not a list; no dependencies",
          "plan task 2 depends on true, which is not a whole number; dropped",
          "plan task 3 has a \"depends_on\" that is not a list; no dependencies"}},
        {R"({"tasks": [{}, {"depends_on": ["0", null, 0, 1.0, {"i": 0}]}]})",
         Json::parse(R"([{}, {"depends_on": [0, 1]}])"),
         {"plan task 1 depends on '0', which is not a whole number; dropped",
          "plan task 1 depends on null, which is not a whole number; dropped",
          "plan task 1 depends on {\"i\": 0}, which is not a whole number; dropped"}},
        {R"({"tasks": [{}, {"depends_on": [7, -1, 0, 0, 18446744073709551615]}, {"depends_on": [2, 1e300]}]})",
         Json::parse(R"([{}, {"depends_on": [0, 0]}, {"depends_on": [2]}])"), {"depends on 1e+300, which is not"}},
    };
    for (const Case& c : cases) {
        support::LogCapture logs;
        const auto usable = Helmsman::_usable_plan_tasks(Json::parse(c.plan));
        EXPECT_EQ(usable ? std::optional<Json>(usable->tasks) : std::nullopt, c.expected) << c.plan;
        if (usable) {
            EXPECT_EQ(usable->left_out, 0u);
        }
        for (const std::string& warning : c.warnings)
            EXPECT_TRUE(logs.contains(spdlog::level::warn, warning)) << c.plan << "\n" << warning;
        if (c.warnings.empty()) {
            EXPECT_FALSE(logs.contains(spdlog::level::warn, "")) << c.plan;
        }
    }
}

TEST(HelmsmanParts, UsablePlanTasksHoldTheBoundsOfAPlan)
{
    const auto entries = [](std::size_t count, const Json& entry) {
        Json list = Json::array();
        for (std::size_t i = 0; i < count; ++i) list.push_back(entry);
        return list;
    };
    {
        // Only the first MAX_PLAN_TASKS objects are kept; the objects after them are counted.
        Json tasks = entries(MAX_PLAN_TASKS + 8, Json::object());
        tasks.push_back("no object");
        const auto usable = Helmsman::_usable_plan_tasks({{"tasks", tasks}});
        ASSERT_TRUE(usable);
        EXPECT_EQ(usable->tasks.size(), MAX_PLAN_TASKS);
        EXPECT_EQ(usable->left_out, 8u);
    }
    {
        // A million entries that are no object are not a million warnings.
        support::LogCapture logs;
        Json tasks = entries(100, Json(7));
        tasks.push_back({{"title", "the one"}});
        const auto usable = Helmsman::_usable_plan_tasks({{"tasks", tasks}});
        ASSERT_TRUE(usable);
        EXPECT_EQ(usable->tasks, Json::array({{{"title", "the one"}}}));
        EXPECT_EQ(logs.records().size(), MAX_PLAN_TASKS + 1);
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "plan task 31 is not an object; skipped"));
        EXPECT_FALSE(logs.contains(spdlog::level::warn, "plan task 32 is not an object"));
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "Helmsman: 68 more plan tasks are not objects; skipped"));
    }
    {
        // A task waits for at most every other one: members past the bound go unread, with one
        // warning, and a value of half a megabyte is logged cut.
        support::LogCapture logs;
        Json depends_on = entries(MAX_PLAN_TASKS, Json(std::string(500'000, 'x')));
        depends_on.push_back(0);
        const auto usable = Helmsman::_usable_plan_tasks({{"tasks", {Json::object(), {{"depends_on", depends_on}}}}});
        ASSERT_TRUE(usable);
        EXPECT_EQ(usable->tasks[1]["depends_on"], Json::array());
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "plan task 1 depends on 33 entries; the 1 after the first 32 dropped"));
        EXPECT_EQ(logs.records().size(), MAX_PLAN_TASKS + 1);
        for (const auto& record : logs.records()) EXPECT_LT(record.text.size(), 300u) << record.text.substr(0, 300);
    }
}

TEST(HelmsmanParts, ParsePlanRefusesAnAnswerTooLargeToReadButNotAnExampleInProse)
{
    const std::string too_many = list_of_values(support::MAX_ANSWER_VALUES + 1);
    // The answer is the refused JSON (fences aside), or starts as it.
    for (const std::string& text : {"```json\n{\"tasks\": [{\"input\": " + too_many + "}]}\n```",
                                    "{\"tasks\": " + too_many + "} as asked"}) {
        try {
            Helmsman::_parse_plan(text);
            ADD_FAILURE() << "not refused: " << text.substr(0, 40);
        } catch (const Json::parse_error& error) {
            EXPECT_TRUE(support::is_too_many_values(error)) << error.what();
        }
    }
    // Prose that shows such a block holds no plan: the request falls back to a single task.
    EXPECT_EQ(Helmsman::_parse_plan("Here: {\"tasks\": " + too_many + "} as asked"), std::nullopt);
    EXPECT_EQ(Helmsman::_parse_plan("Here:\n```json\n{\"tasks\": " + too_many + "}\n```"), std::nullopt);
    // The whole text is refused, but the excerpt that holds the plan is read.
    EXPECT_EQ(Helmsman::_parse_plan(too_many + " {\"tasks\": []}"), Json({{"tasks", Json::array()}}));
}

TEST(HelmsmanParts, RetryRuleLooksForPermanentCauses)
{
    const std::pair<std::string, bool> cases[] = {
        {"connection reset by peer", true},
        {"", true},
        {"Timed out", true},
        {"[After 1 attempt(s)] model not found", true},
        {"[After 1 attempt(s)] Invalid API Key", false},
        {"AUTHENTICATION failed", false},
        {"401 Unauthorized", false},
        {"the author is unknown", false},
        {"Permission denied", false},
        {"content_filter triggered", false},
        {"Invalid request: bad field", false},
    };
    for (const auto& [text, retryable] : cases) EXPECT_EQ(Helmsman::_is_retryable_error(text), retryable) << text;
}

TEST(HelmsmanParts, SynthesisInputAndJoinedAnswer)
{
    const Json results = {{"a", "A text"}, {"b", "B text"}};
    const Json errors = {{"c", "C error"}};
    const AgentMessagePtr request = AgentMessage::create("user", "main", "task", "The task", "The input");
    EXPECT_EQ(Helmsman::_synthesis_user_text(results, errors, request),
              "Original user request:\nThe input\n\nAgent outputs:\n### Agent result 1\nA text\n\n"
              "### Agent result 2\nB text\n\n### Agent error\nC error");
    const AgentMessagePtr empty_input = AgentMessage::create("user", "main", "task", "The task", "");
    EXPECT_EQ(Helmsman::_synthesis_user_text({{"a", "A"}}, Json::object(), empty_input),
              "Original user request:\n\n\nAgent outputs:\n### Agent result 1\nA");

    EXPECT_EQ(Helmsman::_joined_answer(results, errors), "A text\n\nB text\n\n[Error]: C error");
    EXPECT_EQ(Helmsman::_joined_answer(Json::object(), Json::object()), "(no results)");
    EXPECT_EQ(Helmsman::_joined_answer({{"a", ""}}, Json::object()), "");
}

}  // namespace
}  // namespace quorix::agents::builtin
