// The specialists "coder" (AsyncArtisan) and "code_reviewer" (AsyncAssessor): what each routing
// answer makes them do (do the task and report, drop it, pass it on, or do it after all when the
// target is themselves, the task's sender, the orchestrator or no agent on the hub), the bound on a
// chain of pass-ons, the answer of a task passed on reported back along its chain, their prompts,
// and LLM failures reported as the tasks' errors.

// g++ 12 inlines Asio's coroutine frame allocation into the test coroutines and then reports the
// frame's matching delete as a mismatch: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/agents/async_core/agents/artisan.h"
#include "quorix/agents/async_core/agents/assessor.h"
#include "quorix/agents/async_core/agents/team_kit.h"
#include "quorix/support/logging.h"

namespace quorix::agents::async_core::agents {
namespace {

using namespace std::chrono_literals;
using testing::FixedSkill;
using testing::SinkAgent;
using testing::TeamFixture;

class Specialists : public TeamFixture {
protected:
    SinkAgent* boss = nullptr;    // sends the tasks and receives the reports
    SinkAgent* helper = nullptr;  // another agent on the hub, a valid target to pass a task to

    void SetUp() override
    {
        boss = &add<SinkAgent>("boss", hub, tally, catalog);
        helper = &add<SinkAgent>("helper", hub, tally, catalog);
        add<SinkAgent>("main", hub, tally, catalog);  // on the hub, yet never a target
    }

    // The routing skill answers `route` from now on.
    void route_with(const std::string& route)
    {
        catalog->register_skill(std::make_shared<FixedSkill>("llm_route", route));
    }

    AsyncMessage send_task(const std::string& to, Json payload, const std::string& session_id = "")
    {
        AsyncMessage task = AsyncMessage::task("boss", to, std::move(payload), {.session_id = session_id});
        publish(task);
        return task;
    }

    std::size_t reports() { return on_loop<std::size_t>([&] { return boss->results.size(); }); }
    AsyncMessage report(std::size_t i = 0) { return on_loop<AsyncMessage>([&] { return boss->results.at(i); }); }
    std::size_t passed_on() { return on_loop<std::size_t>([&] { return helper->tasks.size(); }); }
};

TEST_F(Specialists, EachRoutingAnswerLeadsToItsOutcome)
{
    enum Outcome { does_it, drops_it, passes_it_on };
    struct Case {
        std::string route;
        Outcome outcome;
    };
    const Case cases[] = {
        {"[Error] LLM Router not available.", does_it},
        {R"({"action": "execute"})", does_it},
        {R"({"action": "delegate"})", does_it},
        {R"({"action": "delegate", "target_agent": ""})", does_it},
        {R"({"action": "something else"})", does_it},
        {R"({"action": 5})", does_it},
        {R"({"action": "ignore"})", drops_it},
        {R"({"action": "delegate", "target_agent": "helper"})", passes_it_on},
        // Never passed to itself, back to its sender, to the orchestrator or to nobody: it does
        // the task itself.
        {R"({"action": "delegate", "target_agent": "coder"})", does_it},
        {R"({"action": "delegate", "target_agent": "boss"})", does_it},
        {R"({"action": "delegate", "target_agent": "main"})", does_it},
        {R"({"action": "delegate", "target_agent": "ghost"})", does_it},
        {R"({"action": "delegate", "target_agent": "user"})", does_it},  // a plain callback, no agent
    };
    support::LogCapture capture;
    add<AsyncArtisan>(hub, tally, catalog, make_arbiter());
    const std::string session_id = on_loop<std::string>([&] { return tally->create_session()->session_id; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        route_with(c.route);
        const std::size_t calls = llm->seen().size(), reported = reports(), passed = passed_on();
        AsyncMessage task = send_task("coder", Json{{"task", "Write f"}, {"input", "spec"}, {"context", "ctx"}}, session_id);

        if (c.outcome == does_it) {
            ASSERT_TRUE(eventually([&] { return boss->results.size() == reported + 1; }));
            AsyncMessage result = report(reported);
            EXPECT_EQ(result.sender, "coder");
            EXPECT_EQ(result.payload, (Json{{"result", "coder draft"}, {"origin_agent", "coder"}}));
            EXPECT_EQ(result.task_id, task.task_id);
            EXPECT_EQ(result.session_id, session_id);
            EXPECT_EQ(llm->seen().size(), calls + 1);
            EXPECT_EQ(passed_on(), passed);
        } else if (c.outcome == drops_it) {
            ASSERT_TRUE(eventually([&] { return capture.contains(spdlog::level::debug,
                                                                 "Artisan: ignoring message " + task.message_id.substr(0, 8)); }));
            EXPECT_FALSE(eventually([&] { return boss->results.size() > reported; }, 30ms));
            EXPECT_EQ(llm->seen().size(), calls);
        } else {
            ASSERT_TRUE(eventually([&] { return helper->tasks.size() == passed + 1; }));
            AsyncMessage passed_task = on_loop<AsyncMessage>([&] { return helper->tasks.back(); });
            EXPECT_EQ(passed_task.sender, "coder");
            Json passed_payload = task.payload;
            passed_payload["hops"] = 1;  // its first pass-on
            EXPECT_EQ(passed_task.payload, passed_payload);
            EXPECT_EQ(passed_task.session_id, session_id);
            EXPECT_EQ(passed_task.priority, "high");
            EXPECT_NE(passed_task.task_id, task.task_id);
            EXPECT_FALSE(eventually([&] { return boss->results.size() > reported; }, 30ms));
            EXPECT_EQ(llm->seen().size(), calls);
            // The passed task is pending in the same session, for the agent it went to.
            EXPECT_EQ(on_loop<Json>([&] { return tally->get_session(session_id)->pending_tasks; })
                          .value(passed_task.task_id, ""), "helper");
        }
    }
}

// A specialist beside the two built-in ones, so pass-ons can go round in a ring.
class Tester : public AsyncSpecialist {
public:
    Tester(std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
           std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter)
        : AsyncSpecialist({.name = "tester", .role = "Testing specialist", .identity = "You test.",
                           .log_prefix = "Tester", .logger_name = "quorix.test.tester"},
                          std::move(hub), std::move(tally), std::move(catalog), std::move(arbiter), {})
    {
    }
};

// Routes every task of an agent on to the next agent of the ring, and counts its answers.
class RingRoute : public AsyncBaseSkill {
public:
    std::string name() const override { return "llm_route"; }
    std::string description() const override { return "Passes every task on round the ring."; }
    Json parameters() const override { return Json::object(); }
    asio::awaitable<std::string> execute(Json, SkillContext context) override
    {
        ++calls;
        const auto at = std::find(ring.begin(), ring.end(), context.agent_name);
        const std::string next = at == ring.end() || at + 1 == ring.end() ? ring.front() : *(at + 1);
        co_return support::dump_line(Json{{"action", "delegate"}, {"target_agent", next}, {"reason", "ring"}});
    }
    std::vector<std::string> ring{"coder", "code_reviewer", "tester"};
    int calls = 0;
};

TEST_F(Specialists, AChainOfPassOnsEndsAfterThreeWithTheLastAgentDoingTheTask)
{
    auto route = std::make_shared<RingRoute>();
    catalog->register_skill(route);
    add<AsyncArtisan>(hub, tally, catalog, make_arbiter());
    add<AsyncAssessor>(hub, tally, catalog, make_arbiter());
    add<Tester>(hub, tally, catalog, make_arbiter());
    const std::string session_id = on_loop<std::string>([&] { return tally->create_session()->session_id; });

    // coder -> code_reviewer -> tester -> coder, which then does the task and reports to tester;
    // the answer goes back along the chain to the sender of the first task.
    AsyncMessage task = send_task("coder", Json{{"task", "Write f"}}, session_id);
    ASSERT_TRUE(eventually([&] { return boss->results.size() == 1; }));
    EXPECT_FALSE(eventually([&] { return route->calls > 4; }, 50ms));
    EXPECT_EQ(on_loop<int>([&] { return route->calls; }), 4);
    EXPECT_EQ(llm->count("coder"), 1u);
    EXPECT_EQ(llm->seen().size(), 1u);
    auto registered = on_loop<std::vector<std::string>>([&] {
        std::vector<std::string> agents;
        for (const auto& entry : tally->get_session(session_id)->history)
            if (entry.action == "task_registered") agents.push_back(entry.agent);
        return agents;
    });
    EXPECT_EQ(registered, (std::vector<std::string>{"code_reviewer", "tester", "coder"}));
    AsyncMessage answered = report();
    EXPECT_EQ(answered.sender, "coder");
    EXPECT_EQ(answered.task_id, task.task_id);
    EXPECT_EQ(answered.payload.at("result"), "coder draft");
    EXPECT_TRUE(on_loop<bool>([&] { return tally->get_session(session_id)->pending_tasks.empty(); }));
    EXPECT_FALSE(eventually([&] { return boss->results.size() > 1; }, 30ms));
}

TEST_F(Specialists, APassedOnTaskIsAnsweredToItsSenderWhenItsAnswerComesBack)
{
    route_with(R"({"action": "delegate", "target_agent": "helper"})");
    add<AsyncArtisan>(hub, tally, catalog, make_arbiter());
    const std::string session_id = on_loop<std::string>([&] { return tally->create_session()->session_id; });
    AsyncMessage task = send_task("coder", Json{{"task", "Write f"}}, session_id);
    ASSERT_TRUE(eventually([&] { return helper->tasks.size() == 1; }));
    AsyncMessage passed = on_loop<AsyncMessage>([&] { return helper->tasks.at(0); });

    // Only the agent the task went to answers it: other results change nothing.
    publish(AsyncMessage::result("boss", "coder", Json{{"result", "forged"}},
                                 {.task_id = passed.task_id, .session_id = session_id}));
    publish(AsyncMessage::result("helper", "coder", Json{{"result", "other"}},
                                 {.task_id = task.task_id, .session_id = session_id}));
    EXPECT_FALSE(eventually([&] { return !boss->results.empty(); }, 30ms));

    Json args{{"receiver", "coder"}, {"result", "helper's work"}, {"task_id", passed.task_id}, {"session_id", session_id}};
    runtime->block_on(helper->invoke_skill("report_result", args));
    ASSERT_TRUE(eventually([&] { return boss->results.size() == 1; }));
    AsyncMessage answered = report();
    EXPECT_EQ(answered.sender, "coder");
    EXPECT_EQ(answered.task_id, task.task_id);
    EXPECT_EQ(answered.session_id, session_id);
    EXPECT_EQ(answered.payload, (Json{{"result", "helper's work"}, {"origin_agent", "coder"}}));
    EXPECT_TRUE(on_loop<bool>([&] { return tally->get_session(session_id)->pending_tasks.empty(); }));
    // Answered once: the same answer again is not passed back a second time.
    runtime->block_on(helper->invoke_skill("report_result", args));
    EXPECT_FALSE(eventually([&] { return boss->results.size() > 1; }, 30ms));
    EXPECT_EQ(llm->seen().size(), 0u);

    // A pass-on that fails leaves the task to the agent itself.
    catalog->register_skill(std::make_shared<FixedSkill>("delegate_task", "[Error in delegate_task] hub gone"));
    AsyncMessage kept = send_task("coder", Json{{"task", "Write g"}}, session_id);
    ASSERT_TRUE(eventually([&] { return boss->results.size() == 2; }));
    EXPECT_EQ(report(1).task_id, kept.task_id);
    EXPECT_EQ(report(1).payload.at("result"), "coder draft");
}

TEST_F(Specialists, ATaskIsPassedOnOnlyWhileItsHopCountIsBelowTheBound)
{
    struct Case {
        Json hops;         // null: none in the payload
        Json passed_hops;  // the count the passed task carries; null: done here instead
    };
    const Case cases[] = {
        {nullptr, 1}, {2, 3}, {3, nullptr}, {7, nullptr}, {-1, nullptr}, {"1", nullptr}, {1.5, nullptr},
    };
    route_with(R"({"action": "delegate", "target_agent": "helper"})");
    add<AsyncArtisan>(hub, tally, catalog, make_arbiter());
    for (const Case& c : cases) {
        SCOPED_TRACE(support::dump_line(c.hops));
        const std::size_t reported = reports(), passed = passed_on();
        Json payload{{"task", "Write f"}};
        if (!c.hops.is_null()) payload["hops"] = c.hops;
        send_task("coder", payload);
        if (c.passed_hops.is_null()) {
            ASSERT_TRUE(eventually([&] { return boss->results.size() == reported + 1; }));
            EXPECT_EQ(passed_on(), passed);
        } else {
            ASSERT_TRUE(eventually([&] { return helper->tasks.size() == passed + 1; }));
            EXPECT_EQ(on_loop<Json>([&] { return helper->tasks.back().payload.value("hops", Json()); }), c.passed_hops);
        }
    }
}

TEST_F(Specialists, PromptsCarryTheAgentsRoleIdentityAndTask)
{
    route_with(R"({"action": "execute"})");
    add<AsyncArtisan>(hub, tally, catalog, make_arbiter());
    add<AsyncAssessor>(hub, tally, catalog, make_arbiter());
    send_task("coder", Json{{"task", "Only a task"}});
    send_task("code_reviewer", Json{{"task", "Review"}, {"input", Json{{"code", 1}}}, {"context", "c"}});
    ASSERT_TRUE(eventually([&] { return boss->results.size() == 2; }));

    for (const auto& call : llm->seen()) {
        EXPECT_EQ(call.roles, (std::vector<std::string>{"system", "user"}));
        if (call.kind == "coder") {
            EXPECT_EQ(call.system.rfind("You are coder, a specialist AI agent.\n"
                                        "Role: Coding specialist \u2014 writes, debugs, and analyzes code\n\n"
                                        "You are an expert programmer. Write clean",
                                        0),
                      0u)
                << call.system;
            EXPECT_EQ(call.user, "## Task\nOnly a task\n\n## Input\n\n\n## Context\n\n");
        } else {
            ASSERT_EQ(call.kind, "code_reviewer");
            EXPECT_EQ(call.system.rfind("You are code_reviewer, a specialist AI agent.\n"
                                        "Role: Code review specialist \u2014 reviews code quality, security, and best "
                                        "practices\n\nYou are a senior code reviewer. Analyze code for:\n"
                                        "- Correctness and logic errors\n",
                                        0),
                      0u)
                << call.system;
            EXPECT_NE(call.system.find("- Test coverage gaps\n\nProvide structured feedback"), std::string::npos);
            EXPECT_EQ(call.user, "## Task\nReview\n\n## Input\n{\"code\": 1}\n\n## Context\nc\n");
        }
    }
    EXPECT_EQ(llm->seen().size(), 2u);
}

TEST_F(Specialists, AFailedLlmCallIsReportedAsTheTasksErrorAndAnAnswerAsItsResultWhateverItSays)
{
    support::LogCapture capture;
    route_with(R"({"action": "execute"})");
    llm->failing = {"code_reviewer"};
    const std::string prose = "[Error handling] Wrap the call in try/except and log the failure.";
    llm->answers = {{"coder", prose}};
    add<AsyncAssessor>(hub, tally, catalog, make_arbiter());
    add<AsyncArtisan>(hub, tally, catalog, make_arbiter());
    const std::string session_id = on_loop<std::string>([&] { return tally->create_session()->session_id; });
    AsyncMessage in_session = send_task("code_reviewer", Json{{"task", "Review"}}, session_id);
    AsyncMessage loose = send_task("code_reviewer", Json{{"task", "Review"}});
    AsyncMessage written = send_task("coder", Json{{"task", "Say how to handle errors"}}, session_id);
    ASSERT_TRUE(eventually([&] { return boss->results.size() == 3; }));

    const std::string failure = "[Error] LLM call failed: model overloaded";
    for (std::size_t i = 0; i < 3; ++i) {
        AsyncMessage result = report(i);
        if (result.task_id == written.task_id) {
            EXPECT_EQ(result.payload, (Json{{"result", prose}, {"origin_agent", "coder"}}));
            continue;
        }
        EXPECT_EQ(result.payload, (Json{{"result", failure}, {"error", failure}, {"origin_agent", "code_reviewer"}}));
        EXPECT_TRUE(result.task_id == in_session.task_id || result.task_id == loose.task_id);
        EXPECT_EQ(result.session_id, result.task_id == in_session.task_id ? session_id : "");
    }
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Assessor: LLM call failed: model overloaded"));
    // Only the tasks of the session are recorded there, under the reporting agent: the failure as
    // its error, the answer as its result, by what the agent knew and not by how a text begins.
    EXPECT_EQ(on_loop<Json>([&] { return tally->get_session(session_id)->errors; }),
              (Json{{"code_reviewer", failure}}));
    EXPECT_EQ(on_loop<Json>([&] { return tally->get_session(session_id)->results; }), (Json{{"coder", prose}}));

    // A failure reported back along a chain of pass-ons stays a failure.
    route_with(R"({"action": "delegate", "target_agent": "helper"})");
    AsyncMessage passed_on = send_task("coder", Json{{"task", "Write f"}}, session_id);
    ASSERT_TRUE(eventually([&] { return helper->tasks.size() == 1; }));
    AsyncMessage passed = on_loop<AsyncMessage>([&] { return helper->tasks.at(0); });
    Json args{{"receiver", "coder"}, {"result", "helper failed"}, {"failed", true}, {"task_id", passed.task_id},
              {"session_id", session_id}};
    runtime->block_on(helper->invoke_skill("report_result", args));
    ASSERT_TRUE(eventually([&] { return boss->results.size() == 4; }));
    EXPECT_EQ(report(3).task_id, passed_on.task_id);
    EXPECT_EQ(report(3).payload, (Json{{"result", "helper failed"}, {"error", "helper failed"}, {"origin_agent", "coder"}}));
    EXPECT_EQ(on_loop<Json>([&] { return tally->get_session(session_id)->errors; }),
              (Json{{"code_reviewer", failure}, {"helper", "helper failed"}, {"coder", "helper failed"}}));
}

}  // namespace
}  // namespace quorix::agents::async_core::agents
