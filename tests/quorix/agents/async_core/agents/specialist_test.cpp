// The specialists "coder" (AsyncArtisan) and "code_reviewer" (AsyncAssessor): what each routing
// answer makes them do (do the task and report, drop it, pass it on, or do it after all when the
// target is themselves, the task's sender, the orchestrator or not on the hub), the bound on a
// chain of pass-ons, their prompts, and LLM failures reported as results.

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
    send_task("coder", Json{{"task", "Write f"}}, session_id);

    // coder -> code_reviewer -> tester -> coder, which then does the task and reports to tester.
    ASSERT_TRUE(eventually([&] { return tally->get_session(session_id)->results.contains("coder"); }));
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

TEST_F(Specialists, AFailedLlmCallIsReportedAsTheResult)
{
    support::LogCapture capture;
    route_with(R"({"action": "execute"})");
    llm->failing = {"code_reviewer"};
    add<AsyncAssessor>(hub, tally, catalog, make_arbiter());
    const std::string session_id = on_loop<std::string>([&] { return tally->create_session()->session_id; });
    AsyncMessage in_session = send_task("code_reviewer", Json{{"task", "Review"}}, session_id);
    AsyncMessage loose = send_task("code_reviewer", Json{{"task", "Review"}});
    ASSERT_TRUE(eventually([&] { return boss->results.size() == 2; }));

    for (std::size_t i = 0; i < 2; ++i) {
        AsyncMessage result = report(i);
        EXPECT_EQ(result.payload.at("result"), "[Error] LLM call failed: model overloaded");
        EXPECT_TRUE(result.task_id == in_session.task_id || result.task_id == loose.task_id);
        EXPECT_EQ(result.session_id, result.task_id == in_session.task_id ? session_id : "");
    }
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Assessor: LLM call failed: model overloaded"));
    // Only the task of the session is recorded there, under the reporting agent.
    EXPECT_EQ(on_loop<Json>([&] { return tally->get_session(session_id)->results; }),
              (Json{{"code_reviewer", "[Error] LLM call failed: model overloaded"}}));
}

}  // namespace
}  // namespace quorix::agents::async_core::agents
