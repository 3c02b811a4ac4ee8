// The async main agent with the whole team: a request planned for coder and code_reviewer, one
// revision and approval; the variants of that road (a failing specialist, a call outliving its
// time-out, a dropped task ended by the watchdog, endless revisions ended and told by the round
// limit, no router); a step its specialist passes on, still answered without the watchdog; the
// plans that are answered at once; steps no agent can take, recorded as errors at once; and the
// session guards: results only from the agent given the task in the current round, one completion
// at a time, revisions that keep what arrives meanwhile, answers for sessions that delegate nothing
// or end in errors, and the watchdog restarted by each result.

// g++ 12 inlines Asio's coroutine frame allocation into the test coroutines and then reports the
// frame's matching delete as a mismatch: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/agents/async_core/agents/artisan.h"
#include "quorix/agents/async_core/agents/assessor.h"
#include "quorix/agents/async_core/agents/helmsman.h"
#include "quorix/agents/async_core/agents/team_kit.h"
#include "quorix/support/logging.h"
#include "quorix/support/text.h"

namespace quorix::agents::async_core::agents {
namespace {

using namespace std::chrono_literals;
using testing::DelayedSkill;
using testing::FixedSkill;
using testing::ScriptedLlm;
using testing::SinkAgent;
using testing::TeamFixture;

class HelmsmanTeam : public TeamFixture {
protected:
    // Stopping the loop here, before the members are destroyed, matters because the observer
    // lambda captures this and pushes into events from the loop. If the loop outlived this
    // destructor, events could be gone while it still runs.
    ~HelmsmanTeam() override { stop_loop(); }  // the observer writes into `events` until then

    // Filled on the loop by the observer. Tests copy it out through on_loop instead of reading it
    // from the test thread.
    std::vector<SessionEvent> events;

    // Builds "main" first, then a coder and a code_reviewer, all sharing the fixture's hub, tally,
    // catalog and the given arbiter. A null arbiter is how the no-router case is built. The
    // 300-second default keeps the watchdog out of the way unless a test shortens it.
    AsyncHelmsman& team(std::shared_ptr<Arbiter> arbiter, double watchdog = 300.0)
    {
        HelmsmanOptions options;
        options.session_timeout_seconds = watchdog;
        // Every SessionEvent is appended in the order the helmsman reports it, which the tests
        // compare against expected sequences.
        options.observer = [this](const SessionEvent& e) { events.push_back(e); };
        auto& main = add<AsyncHelmsman>(hub, tally, catalog, arbiter, options);
        add<AsyncArtisan>(hub, tally, catalog, arbiter);
        add<AsyncAssessor>(hub, tally, catalog, arbiter);
        return main;
    }

    // Copies each history entry's action, in history order, inside on_loop so the session is never
    // read while the loop may be writing it.
    std::vector<std::string> history_actions(const SessionPtr& session)
    {
        return on_loop<std::vector<std::string>>([session] {
            std::vector<std::string> actions;
            for (const auto& entry : session->history) actions.push_back(entry.action);
            return actions;
        });
    }
    // Gives the reason of the first "session_terminated" history entry, or "" when the session has
    // none; the tests use "" to mean the session ended without a termination.
    std::string termination_reason(const SessionPtr& session)
    {
        return on_loop<std::string>([session] {
            // value() with a default turns a termination entry that lacks a "reason" key into ""
            // as well.
            for (const auto& entry : session->history)
                if (entry.action == "session_terminated") return entry.data.value("reason", std::string());
            return std::string();
        });
    }
};

// Walks the whole road once: plan, round 1, a revise decision, round 2, approve, summary. It
// checks that one answer goes back and that the prompts sent to the specialists carry the right
// task, input and context.
TEST_F(HelmsmanTeam, PlansDelegatesRevisesOnceApprovesAndAnswersOnce)
{
    team(make_arbiter());
    AsyncMessage request = ask("Write a palindrome check", "Python 3");
    // Wait for the first answer, then for all 12 LLM calls, then confirm that no second answer
    // shows up within 100 ms.
    ASSERT_TRUE(eventually([&] { return !answers.empty(); }));
    ASSERT_TRUE(eventually([&] { return llm->seen().size() >= 12; }));
    EXPECT_FALSE(eventually([&] { return answers.size() > 1; }, 100ms));

    AsyncMessage answered = answer();
    EXPECT_EQ(answered.sender, "main");
    EXPECT_EQ(answered.receiver, "user");
    EXPECT_EQ(answered.task_id, request.task_id);
    const std::string summary = answered.payload.at("result").get<std::string>();
    EXPECT_NE(summary.find("SUMMARY"), std::string::npos);
    EXPECT_NE(summary.find("coder revised"), std::string::npos) << summary;
    EXPECT_NE(summary.find("code_reviewer revised"), std::string::npos) << summary;
    // No "draft" in the summary: the second round's outputs replace the first round's instead of
    // being appended.
    EXPECT_EQ(summary.find("draft"), std::string::npos) << summary;

    SessionPtr session = only_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(answered.session_id, session->session_id);
    EXPECT_EQ(on_loop<std::string>([&] { return std::string(session_state_text(session->state)); }), "completed");
    // The single revise decision moved the round from 1 to 2.
    EXPECT_EQ(on_loop<std::int64_t>([&] { return session->iteration; }), 2);

    // 1 plan, per round 2 x (route + task), 2 decisions, 1 summary.
    EXPECT_EQ(llm->seen().size(), 12u);
    // Of the 12 calls: 1 plan, 2 rounds x 2 agents x (route + task) = 8, 2 decisions and 1
    // summary. That makes route 2 x 2 = 4.
    EXPECT_EQ(llm->count("plan"), 1u);
    EXPECT_EQ(llm->count("route"), 4u);
    EXPECT_EQ(llm->count("decide"), 2u);
    EXPECT_EQ(llm->count("summarize"), 1u);

    bool saw_revision = false;
    for (const auto& call : llm->seen()) {
        // Only coder's task calls whose prompt asks for a revision; its first-round call is
        // skipped.
        if (call.kind != "coder" || call.user.find("Revise") == std::string::npos) continue;
        saw_revision = true;
        // The revision prompt puts the feedback into the task, coder's own first-round output in
        // as input, and names the previous iteration with the same feedback as context.
        EXPECT_EQ(call.user,
                  "## Task\nRevise your previous output based on this feedback: Handle empty strings\n\n"
                  "## Input\ncoder draft\n\n"
                  "## Context\nPrevious iteration: 1. Feedback: Handle empty strings\n");
    }
    EXPECT_TRUE(saw_revision);
    // The first round's steps carry the whole request as input and its context.
    for (const auto& call : llm->seen()) {
        // The code_reviewer's first-round call, which is told apart from its revision by the
        // missing "Revise".
        if (call.kind == "code_reviewer" && call.user.find("Revise") == std::string::npos) {
            EXPECT_EQ(call.user, "## Task\nReview is_palindrome(s)\n\n## Input\nWrite a palindrome check\n\n## Context\nPython 3\n");
        }
    }

    // Reduces the events to labels for the loop's milestones only, leaving out delegations and
    // results so that the order of rounds, decisions and the answer can be compared exactly.
    std::vector<std::string> kinds;
    for (const auto& e : on_loop<std::vector<SessionEvent>>([&] { return events; })) {
        if (e.kind == SessionEvent::Kind::decision) kinds.push_back("decision " + e.text);
        if (e.kind == SessionEvent::Kind::iteration) kinds.push_back("iteration " + std::to_string(e.iteration));
        if (e.kind == SessionEvent::Kind::answered) kinds.push_back("answered");
    }
    // Each round's iteration event comes before the decision that ends it, and the answer comes
    // last.
    EXPECT_EQ(kinds, (std::vector<std::string>{"iteration 1", "decision revise", "iteration 2", "decision approve",
                                               "answered"}));
}

// Each row changes one thing on the full road and expects exactly one answer, the given fragments
// in it, the session's final iteration and its termination reason.
TEST_F(HelmsmanTeam, VariantsOfTheRoadAreEachAnsweredOnce)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedLlm&)> script;
        Timeout timeout;
        double watchdog;
        bool router;
        std::vector<std::string> in_answer;
        std::int64_t iteration;   // of the session, -1: no session
        std::string terminated;   // termination reason in the history, "" for none
    };
    // The rows are, in order: code_reviewer's LLM fails; coder's call runs 400 ms against a 0.05
    // time-out; routing ignores every step, so only the 0.1-second watchdog ends the round; the
    // decision is always revise, so the round limit of 10 ends it; and there is no arbiter, which
    // means no session and no LLM call.
    const Case cases[] = {
        {"specialist LLM error reaches the summary",
         [](ScriptedLlm& s) { s.failing = {"code_reviewer"}; s.decisions = {"approve"}; },
         Arbiter::DEFAULT_TIMEOUT, 300.0, true,
         {"coder draft", "[Error] LLM call failed: model overloaded"}, 1, ""},
        {"call outliving its time-out",
         [](ScriptedLlm& s) { s.slow_agent = "coder"; s.slow_for = 400ms; s.decisions = {"approve"}; },
         0.05, 300.0, true, {"[Error] LLM call failed: ", "code_reviewer draft"}, 1, ""},
        {"ignored task answered by the watchdog",
         [](ScriptedLlm& s) { s.route = Json{{"action", "ignore"}}; },
         Arbiter::DEFAULT_TIMEOUT, 0.1, true, {"(No results received from agents)"}, 0, "Timed out waiting for results"},
        {"always revise ends at the iteration limit",
         [](ScriptedLlm& s) { s.decisions = {"revise"}; },
         Arbiter::DEFAULT_TIMEOUT, 300.0, true, {"coder revised", "code_reviewer revised"}, 10, "Max iterations reached (10)"},
        {"no router", [](ScriptedLlm&) {}, Arbiter::DEFAULT_TIMEOUT, 300.0, false,
         {"[Error] LLM Router not available."}, -1, ""},
    };
    // The fixture's team is replaced for each row, so call counts, events and answers start from
    // empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a team of its own on a fresh loop.
        runtime->stop();
        // The old agents and hub are dropped only after the loop they ran on has stopped.
        agents.clear();
        hub.reset();
        answers.clear();
        runtime = std::make_unique<AsyncRuntime>(4);
        hub = std::make_shared<host::AsyncSwitchyard>(runtime->executor());
        // The user endpoint is attached again on the new hub so that answers are collected into
        // answers once more.
        hub->attach_callback("user", [this](const AsyncMessage& m) { answers.push_back(m); });
        tally = std::make_shared<Tally>();
        llm = std::make_shared<testing::ScriptedLlm>();
        events.clear();
        // The script is applied before team() builds the agents, so their very first calls already
        // see it.
        c.script(*llm);
        // c.router false passes a null arbiter instead of one with the row's time-out.
        team(c.router ? make_arbiter(c.timeout) : nullptr, c.watchdog);

        // The start time is used only by the slow row, to show that the answer did not wait for
        // the slow call.
        const auto started = std::chrono::steady_clock::now();
        ask("Write a palindrome check");
        ASSERT_TRUE(eventually([&] { return !answers.empty(); }));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(eventually([&] { return answers.size() > 1; }, 50ms));
        const std::string text = answer().payload.at("result").get<std::string>();
        for (const auto& part : c.in_answer) EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;

        SessionPtr session = only_session();
        // A negative iteration marks the no-router row, which has no session to inspect and no LLM
        // call.
        if (c.iteration < 0) {
            EXPECT_FALSE(session);
            EXPECT_EQ(llm->seen().size(), 0u);
            continue;
        }
        ASSERT_TRUE(session);
        EXPECT_EQ(on_loop<std::int64_t>([&] { return session->iteration; }), c.iteration);
        EXPECT_EQ(termination_reason(session), c.terminated);
        EXPECT_EQ(on_loop<std::string>([&] { return std::string(session_state_text(session->state)); }), "completed");
        // The round limit, and only the limit, is told as what ended the loop.
        std::vector<std::int64_t> limits;
        for (const auto& e : on_loop<std::vector<SessionEvent>>([&] { return events; }))
            if (e.kind == SessionEvent::Kind::round_limit) limits.push_back(e.iteration);
        // rfind(prefix, 0) == 0 is a prefix test. Exactly one round_limit event, carrying the
        // final iteration, is expected when the reason starts with "Max iterations", and none for
        // any other reason.
        EXPECT_EQ(limits, c.terminated.rfind("Max iterations", 0) == 0 ? std::vector<std::int64_t>{c.iteration}
                                                                         : std::vector<std::int64_t>{});
        // Only the slow row sets slow_for.
        if (llm->slow_for.count()) {
            // Answered while the abandoned call still ran; when it returns, nothing changes.
            EXPECT_LT(took, llm->slow_for);
            // The window runs past the slow call's return, so a late result would have time to
            // cause a second answer.
            EXPECT_FALSE(eventually([&] { return answers.size() > 1; }, llm->slow_for + 100ms));
        }
    }
}


// coder's only step is handed on elsewhere by its route skill; the round must still complete from
// that hand-off without the 2-second watchdog ever firing.
TEST_F(HelmsmanTeam, ATaskPassedOnByASpecialistStillEndsItsRoundPromptly)
{
    // One step, for coder, which passes it on; the watchdog would end a round left waiting.
    llm->plan = Json{{"requires_delegation", true},
                     {"plan", Json::array({Json{{"agent", "coder"}, {"task", "Write is_palindrome(s)"}}})}};
    llm->decisions = {"approve"};
    // With a 2-second watchdog, a round left waiting would end with a timed_out event, and the
    // loop after the cases checks that none happened.
    team(make_arbiter(), 2.0);
    struct Case {
        std::string target;
        std::string result;  // what the round gets for coder's step
    };
    const Case cases[] = {
        {"code_reviewer", "code_reviewer draft"},  // answered back along the way it went
        {"user", "coder draft"},                   // the requester's endpoint takes no tasks: coder does it
    };
    // Counts only "result" messages to the user, since other message types may also reach that
    // endpoint.
    auto answered = [this] {
        return std::count_if(answers.begin(), answers.end(), [](const AsyncMessage& m) { return m.type == "result"; });
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.target);
        // coder's route now delegates to c.target; every other agent's route stays as it was.
        catalog->register_skill(std::make_shared<testing::RouteByAgent>(
            std::map<std::string, Json>{{"coder", Json{{"action", "delegate"}, {"target_agent", c.target}}}}));
        ask("Write a palindrome check");
        // Answers build up across cases, so case i waits for its (i+1)-th result.
        ASSERT_TRUE(eventually([&] { return answered() == static_cast<std::ptrdiff_t>(i + 1); }));

        // The i-th session in the tally is taken to be the i-th request's.
        SessionPtr session = on_loop<SessionPtr>([&] { return tally->get_all_sessions().at(i); });
        EXPECT_EQ(termination_reason(session), "");
        // coder's slot in the results holds what came back for its passed-on step.
        EXPECT_EQ(on_loop<Json>([&] { return session->results.value("coder", Json()); }), c.result);
        // Nothing left pending, in round 1, and no termination: the round completed normally.
        EXPECT_TRUE(on_loop<bool>([&] { return session->pending_tasks.empty(); }));
        EXPECT_EQ(on_loop<std::int64_t>([&] { return session->iteration; }), 1);
        const std::string summary = on_loop<std::string>([&] {
            for (const auto& m : answers)
                if (m.type == "result" && m.session_id == session->session_id) return m.payload.at("result").get<std::string>();
            return std::string();
        });
        EXPECT_NE(summary.find(c.result), std::string::npos) << summary;
    }
    for (const auto& e : on_loop<std::vector<SessionEvent>>([&] { return events; }))
        EXPECT_NE(e.kind, SessionEvent::Kind::timed_out);
    // One decision per case's request.
    EXPECT_EQ(llm->count("decide"), 2u);
}

// ---- the session guards, with agents the test answers for ---------------------------------------

class HelmsmanSessions : public HelmsmanTeam {
protected:
    // An event together with the moment the observer saw it, used to measure the watchdog's
    // timing.
    struct Stamped {
        SessionEvent event;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Stamped> stamped;
    // Owned through add(); the pointers stay valid for the test's lifetime.
    SinkAgent* sink_a = nullptr;
    SinkAgent* sink_b = nullptr;

    // "main" with a plan for sink_a and sink_b; the other skills are the built-in ones.
    AsyncHelmsman& main_with_sinks(double watchdog = 300.0)
    {
        Json plan = Json{{"requires_delegation", true},
                         {"plan", Json::array({Json{{"agent", "sink_a"}, {"task", "part a"}},
                                               Json{{"agent", "sink_b"}, {"task", "part b"}}})}};
        // The fixed plan skill is registered before "main" is added, so its first request is
        // planned with it.
        catalog->register_skill(std::make_shared<FixedSkill>("llm_plan", support::dump_line(plan)));
        HelmsmanOptions options;
        options.session_timeout_seconds = watchdog;
        options.observer = [this](const SessionEvent& e) {
            events.push_back(e);
            stamped.push_back({e, std::chrono::steady_clock::now()});
        };
        auto& main = add<AsyncHelmsman>(hub, tally, catalog, make_arbiter(), options);
        // Both sinks are added after "main" and take the names the fixed plan delegates to.
        sink_a = &add<SinkAgent>("sink_a", hub, tally, catalog);
        sink_b = &add<SinkAgent>("sink_b", hub, tally, catalog);
        return main;
    }

    // Reads on the loop; the sink's task list is appended there.
    std::size_t tasks_of(SinkAgent* sink)
    {
        return on_loop<std::size_t>([sink] { return sink->tasks.size(); });
    }
    // at() throws if the sink has not received its i-th task yet, so callers wait for it first.
    AsyncMessage task_of(SinkAgent* sink, std::size_t i)
    {
        return on_loop<AsyncMessage>([sink, i] { return sink->tasks.at(i); });
    }

    // The sink reports its i-th task's result as the specialists do, through "report_result".
    void reply(SinkAgent* sink, std::size_t i, const std::string& result)
    {
        // The receiver is the task's sender, and task_id and session_id are copied from the task,
        // which is what lets "main" match the report to its pending step.
        AsyncMessage task = task_of(sink, i);
        Json args{{"receiver", task.sender}, {"result", result}, {"task_id", task.task_id}, {"session_id", task.session_id}};
        // block_on returns only after the skill has finished, so the report has been sent by the
        // time reply() returns.
        runtime->block_on(sink->invoke_skill("report_result", std::move(args)));
    }

    // Read on the loop (inside eventually).
    std::size_t result_events() const
    {
        // There is no on_loop here: the caller must already be on the loop, as inside eventually
        // or on_loop.
        std::size_t n = 0;
        for (const auto& e : events) n += e.kind == SessionEvent::Kind::result;
        return n;
    }
};

// Four stray results are sent against one genuine one: a wrong sender, an unknown task, a message
// without a session, and a repeat of an answered task. Only the genuine result is recorded, and
// the round waits for sink_b.
TEST_F(HelmsmanSessions, ResultsCountOnlyFromTheAgentGivenTheTaskInTheCurrentRound)
{
    // Captures log records so the debug lines for ignored results can be counted.
    support::LogCapture capture;
    llm->decisions = {"approve"};
    main_with_sinks();
    ask("Do two parts");
    ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == 1 && sink_b->tasks.size() == 1; }));
    AsyncMessage a = task_of(sink_a, 0);

    // Not the agent given the task; a task the round never gave; outside any session.
    publish(AsyncMessage::result("sink_b", "main", Json{{"result", "forged"}}, {.task_id = a.task_id, .session_id = a.session_id}));
    // Right sender and session, but a task id this round never gave out.
    publish(AsyncMessage::result("sink_a", "main", Json{{"result", "made up"}}, {.task_id = "no-such-task", .session_id = a.session_id}));
    // No session_id, so this message belongs to no session.
    publish(AsyncMessage::result("sink_a", "main", Json{{"result", "loose"}}, {.task_id = a.task_id}));
    // The genuine result, after which the same task is answered again.
    reply(sink_a, 0, "a1");
    // The same task answered again.
    publish(AsyncMessage::result("sink_a", "main", Json{{"result", "a1 again"}}, {.task_id = a.task_id, .session_id = a.session_id}));
    // Counts debug records beginning with "Helmsman: ignoring result".
    auto ignored = [&] {
        std::size_t n = 0;
        for (const auto& record : capture.records())
            n += record.level == spdlog::level::debug && record.text.rfind("Helmsman: ignoring result", 0) == 0;
        return n;
    };
    // There are three ignored lines: the wrong sender, the unknown task and the repeat. The loose
    // message with no session produces neither a log line nor a result event.
    ASSERT_TRUE(eventually([&] { return ignored() == 3 && result_events() == 1; }));
    EXPECT_FALSE(eventually([&] { return ignored() > 3 || result_events() > 1; }, 50ms));  // none outside a session

    SessionPtr session = only_session();
    ASSERT_TRUE(session);
    // Only sink_a's genuine result is recorded; the forged one was never stored under any name.
    EXPECT_EQ(on_loop<Json>([&] { return session->results; }), (Json{{"sink_a", "a1"}}));
    // sink_b's step is still pending, so no decision has been asked for yet.
    EXPECT_EQ(on_loop<std::size_t>([&] { return session->pending_tasks.size(); }), 1u);
    EXPECT_EQ(llm->count("decide"), 0u);

    // sink_b's result completes the round, which leads to exactly one decision and one answer.
    reply(sink_b, 0, "b1");
    ASSERT_TRUE(eventually([&] { return !answers.empty(); }));
    const std::string summary = answer().payload.at("result").get<std::string>();
    EXPECT_NE(summary.find("b1"), std::string::npos);
    EXPECT_EQ(summary.find("forged"), std::string::npos);
    EXPECT_EQ(summary.find("made up"), std::string::npos);
    EXPECT_EQ(llm->count("decide"), 1u);
}

asio::awaitable<void> both_report(SinkAgent* a, SinkAgent* b)
{
    // Back to back, as two specialists finishing in the same turn: both results are recorded in the
    // session before "main" sees either message, so each message finds nothing pending.
    for (SinkAgent* sink : {a, b}) {
        // A reference into the sink's task list, used only before the co_await; by then the task
        // has been received.
        const AsyncMessage& task = sink->tasks.at(0);
        Json args{{"receiver", task.sender}, {"result", sink->name() + " done"}, {"task_id", task.task_id},
                  {"session_id", task.session_id}};
        // Each report is awaited before the next starts, but both run inside one coroutine, back
        // to back.
        auto reporting = sink->invoke_skill("report_result", std::move(args));
        co_await std::move(reporting);
    }
}

// Two results are recorded before "main" handles either message; the round must still complete
// exactly once.
TEST_F(HelmsmanSessions, ARoundCompletesOnceWhenItsResultsArriveTogether)
{
    llm->decisions = {"approve"};
    main_with_sinks();
    ask("Do two parts");
    ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == 1 && sink_b->tasks.size() == 1; }));
    // block_on runs both reports in a single call on the loop.
    runtime->block_on(both_report(sink_a, sink_b));
    ASSERT_TRUE(eventually([&] { return !answers.empty(); }));
    EXPECT_FALSE(eventually([&] { return answers.size() > 1; }, 50ms));
    // A single decision and iteration 1 show that both messages together completed one round, not
    // two.
    EXPECT_EQ(llm->count("decide"), 1u);
    EXPECT_EQ(on_loop<std::int64_t>([session = only_session()] { return session->iteration; }), 1);
}

// Delegation is slowed by 150 ms per step, so sink_a can answer before sink_b's step has gone out.
TEST_F(HelmsmanSessions, AResultDuringDelegationWaitsForTheRestOfThePlan)
{
    llm->decisions = {"approve"};
    // Wraps the catalog's current delegate_task in a 150 ms delay, so that every delegation from
    // here on is slowed.
    catalog->register_skill(std::make_shared<DelayedSkill>(catalog->get("delegate_task"), 150ms));
    main_with_sinks();
    ask("Do two parts");
    ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == 1; }));
    // a1 arrives while sink_b's delegation is still delayed.
    reply(sink_a, 0, "a1");  // while sink_b's step is still on its way
    ASSERT_TRUE(eventually([&] { return sink_b->tasks.size() == 1; }));
    // At this point only one of the two steps was pending, even though it has been answered.
    EXPECT_EQ(llm->count("decide"), 0u) << "the round must not complete before every step went out";
    EXPECT_EQ(answer_count(), 0u);
    // Only now does the round have both results and can complete.
    reply(sink_b, 0, "b1");
    ASSERT_TRUE(eventually([&] { return !answers.empty(); }));
    EXPECT_EQ(llm->count("decide"), 1u);
    const std::string summary = answer().payload.at("result").get<std::string>();
    EXPECT_NE(summary.find("a1"), std::string::npos);
    EXPECT_NE(summary.find("b1"), std::string::npos);
}

// The round 1 results come in, the revise decision sends out slow revisions, and a2 arrives while
// sink_b's revision is still delayed; a2 must count toward round 2.
TEST_F(HelmsmanSessions, AResultDuringARevisionBelongsToTheNewRound)
{
    llm->decisions = {"revise", "approve"};
    main_with_sinks();
    ask("Do two parts");
    ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == 1 && sink_b->tasks.size() == 1; }));
    // Revisions go out slowly from now on.
    catalog->register_skill(std::make_shared<DelayedSkill>(catalog->get("delegate_task"), 150ms));
    // Round 1's results. The revise decision that follows sends its revisions through the delayed
    // delegation.
    reply(sink_a, 0, "a1");
    reply(sink_b, 0, "b1");
    ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == 2; }));
    // a2 arrives before sink_b's round-2 step has gone out.
    reply(sink_a, 1, "a2");  // while sink_b's revision is still on its way
    ASSERT_TRUE(eventually([&] { return sink_b->tasks.size() == 2; }));
    reply(sink_b, 1, "b2");
    ASSERT_TRUE(eventually([&] { return !answers.empty(); }));

    const std::string summary = answer().payload.at("result").get<std::string>();
    EXPECT_NE(summary.find("a2"), std::string::npos) << summary;
    EXPECT_NE(summary.find("b2"), std::string::npos) << summary;
    // Two decisions and iteration 2: round 2 completed once, with a2 and b2.
    EXPECT_EQ(llm->count("decide"), 2u);
    EXPECT_EQ(on_loop<std::int64_t>([session = only_session()] { return session->iteration; }), 2);
    AsyncMessage revision = task_of(sink_b, 1);
    // sink_b's revision takes its own round-1 output as input, and its context names iteration 1
    // with the feedback.
    EXPECT_EQ(revision.payload.at("input"), "b1");
    EXPECT_EQ(revision.payload.at("context"), "Previous iteration: 1. Feedback: Handle empty strings");
}

// Both steps fail and the decision is to revise. With no output to revise, "main" answers with the
// errors instead of sending revision tasks.
TEST_F(HelmsmanSessions, ARevisionWithNothingToReviseAnswersWithTheErrors)
{
    llm->decisions = {"revise"};
    main_with_sinks();
    ask("Do two parts");
    ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == 1 && sink_b->tasks.size() == 1; }));
    for (SinkAgent* sink : {sink_a, sink_b}) {
        AsyncMessage task = task_of(sink, 0);
        // An empty result together with a non-empty error, so each sink's step is recorded as an
        // error.
        publish(AsyncMessage::result(sink->name(), "main", Json{{"result", ""}, {"error", "boom " + sink->name()}},
                                     {.task_id = task.task_id, .session_id = task.session_id}));
    }
    ASSERT_TRUE(eventually([&] { return !answers.empty(); }));
    const std::string summary = answer().payload.at("result").get<std::string>();
    // The summary names sink_a as an error entry and includes sink_b's error text.
    EXPECT_NE(summary.find("sink_a (error)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("boom sink_b"), std::string::npos) << summary;
    EXPECT_EQ(llm->count("decide"), 1u);
    // Still one task per sink: the revise decision sent nothing out.
    EXPECT_EQ(tasks_of(sink_a), 1u);  // no revision was sent
    EXPECT_EQ(on_loop<std::string>([session = only_session()] { return std::string(session_state_text(session->state)); }), "completed");
}

// Watchdog of 0.3 s: a1 arrives halfway through and restarts it, and the round then times out with
// only a1.
TEST_F(HelmsmanSessions, TheWatchdogIsRestartedByEachAcceptedResultAndAnswersWithWhatCame)
{
    main_with_sinks(0.3);
    ask("Do two parts");
    ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == 1; }));
    // Half of the 300 ms watchdog passes before the first result.
    std::this_thread::sleep_for(150ms);
    reply(sink_a, 0, "a1");
    // The 3-second allowance only bounds the wait; the watchdog should fire about 300 ms after a1.
    ASSERT_TRUE(eventually([&] { return !answers.empty(); }, 3s));
    // b1 arrives after the time-out; it must neither show up in the summary nor cause a second
    // answer.
    reply(sink_b, 0, "b1 too late");
    EXPECT_FALSE(eventually([&] { return answers.size() > 1; }, 50ms));

    auto seen = on_loop<std::vector<Stamped>>([&] { return stamped; });
    std::chrono::steady_clock::time_point result_at, timed_out_at;
    for (const auto& s : seen) {
        if (s.event.kind == SessionEvent::Kind::result) result_at = s.at;
        if (s.event.kind == SessionEvent::Kind::timed_out) timed_out_at = s.at;
    }
    // A timed_out event must have been reported, or the difference below would be meaningless.
    ASSERT_NE(timed_out_at, std::chrono::steady_clock::time_point{});
    // Not restarted, it would end 150 ms after the result; the result's stamp is taken a moment
    // after the restart, so the full 300 ms may lack a fraction of a millisecond.
    EXPECT_GE(timed_out_at - result_at, 250ms);
    // The timed-out round answers with what came, which is a1 only.
    const std::string summary = answer().payload.at("result").get<std::string>();
    EXPECT_NE(summary.find("a1"), std::string::npos);
    EXPECT_EQ(summary.find("too late"), std::string::npos);
    EXPECT_EQ(termination_reason(only_session()), "Timed out waiting for results");
    // No decision was asked for: the round never completed, so only the watchdog ended it.
    EXPECT_EQ(llm->count("decide"), 0u);
}

// Each decision text is answered as one outcome: plain answer, termination with a reason, or
// revision. The termination reason recorded in the history is checked for each.
TEST_F(HelmsmanSessions, EachDecisionLeadsToItsOutcome)
{
    struct Case {
        std::string decision_text;
        std::string terminated;  // termination reason in the history, "" for none
        bool revised;            // whether revision tasks went out
    };
    // The rows are: an error text that is no decision; terminate with no reason or an empty
    // reason, both recorded as "LLM decision"; terminate with its own reason; "Revise" with a
    // capital letter and a null action, both with no reason and no revision; and revise with null
    // feedback, which sends revisions with empty feedback.
    const Case cases[] = {
        {"[Error] Session 1234 not found.", "", false},
        {R"({"action": "terminate"})", "LLM decision", false},
        {R"({"action": "terminate", "reason": "", "feedback": ""})", "LLM decision", false},
        {R"({"action": "terminate", "reason": "good enough"})", "good enough", false},
        {R"({"action": "Revise", "feedback": "more"})", "", false},
        {R"({"action": null})", "", false},
        // The second round reaches the limit of 2 and is answered without a decision.
        {R"({"action": "revise", "feedback": null})", "Max iterations reached (2)", true},
    };
    // The tally is replaced before "main" is built, so "main" uses this one, which has the limit
    // of 2 that the last row relies on.
    tally = std::make_shared<Tally>(2);
    // One "main" serves every row, so each sink's task list grows, and first is this row's offset
    // into it.
    main_with_sinks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decision_text);
        catalog->register_skill(std::make_shared<FixedSkill>("llm_decide", c.decision_text));
        const std::size_t before = answer_count();
        const std::size_t first = tasks_of(sink_a);
        // Kept so that this row's session can be found by its origin message id.
        const AsyncMessage request = ask("Do two parts");
        ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == first + 1 && sink_b->tasks.size() == first + 1; }));
        reply(sink_a, first, "a1");
        reply(sink_b, first, "b1");
        if (c.revised) {
            ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == first + 2 && sink_b->tasks.size() == first + 2; }));
            AsyncMessage revision = task_of(sink_a, first + 1);
            // Null feedback becomes an empty string in both the task text and the context.
            EXPECT_EQ(revision.payload.at("task"), "Revise your previous output based on this feedback: ");
            EXPECT_EQ(revision.payload.at("input"), "a1");
            EXPECT_EQ(revision.payload.at("context"), "Previous iteration: 1. Feedback: ");
            reply(sink_a, first + 1, "a2");
            reply(sink_b, first + 1, "b2");
        }
        // Exactly one new answer per row, whatever the decision.
        ASSERT_TRUE(eventually([&] { return answers.size() == before + 1; }));
        EXPECT_FALSE(eventually([&] { return answers.size() > before + 1; }, 30ms));
        EXPECT_EQ(tasks_of(sink_a), first + (c.revised ? 2 : 1));
        // Sessions from the earlier rows are still in the tally, so this row's session is picked
        // by the request that opened it.
        const SessionPtr session = on_loop<SessionPtr>([&] {
            for (const auto& s : tally->get_all_sessions())
                if (s->origin_message_id == request.message_id) return s;
            return SessionPtr{};
        });
        ASSERT_TRUE(session);
        EXPECT_EQ(termination_reason(session), c.terminated);
        EXPECT_EQ(on_loop<std::string>([&] { return std::string(session_state_text(session->state)); }), "completed");
    }
}

// Shows how each payload shape of a result message fills the session's results and errors.
TEST_F(HelmsmanSessions, AResultIsRecordedFromItsPayload)
{
    struct Case {
        Json payload;
        Json results;  // of sink_a, as the session holds them after its result
        Json errors;
    };
    // The rows are: "input" used when there is no "result"; an empty payload recorded as ""; a
    // non-empty error recorded as an error with no result; and an empty error, which leaves the
    // result recorded.
    const Case cases[] = {
        {Json{{"input", "from input"}}, Json{{"sink_a", "from input"}}, Json::object()},
        {Json::object(), Json{{"sink_a", ""}}, Json::object()},
        {Json{{"result", "r"}, {"error", "went wrong"}}, Json::object(), Json{{"sink_a", "went wrong"}}},
        {Json{{"result", "r"}, {"error", ""}}, Json{{"sink_a", "r"}}, Json::object()},
    };
    // sink_b never answers, so each row's session stays open and each row opens a new one.
    main_with_sinks();
    for (const Case& c : cases) {
        SCOPED_TRACE(support::dump_line(c.payload));
        const std::size_t first = tasks_of(sink_a);
        // A baseline, since events accumulate across rows.
        const std::size_t seen_before = on_loop<std::size_t>([&] { return result_events(); });
        ask("Do two parts");
        ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == first + 1 && sink_b->tasks.size() == first + 1; }));
        AsyncMessage task = task_of(sink_a, first);
        publish(AsyncMessage::result("sink_a", "main", c.payload, {.task_id = task.task_id, .session_id = task.session_id}));
        ASSERT_TRUE(eventually([&] { return result_events() == seen_before + 1; }));
        // The session is looked up by the id carried on sink_a's task.
        const SessionPtr session = on_loop<SessionPtr>([&] { return tally->get_session(task.session_id); });
        ASSERT_TRUE(session);
        EXPECT_EQ(on_loop<Json>([&] { return session->results; }), c.results);
        EXPECT_EQ(on_loop<Json>([&] { return session->errors; }), c.errors);
    }
}

TEST_F(HelmsmanSessions, StepsNoAgentCanTakeAreRecordedAsErrorsAtOnceAndTheRoundGoesOn)
{
    // Itself, the requester, a name nothing is attached under, a plain listener that answers no
    // task, everybody, and a name of megabytes: none of them can take a step; "main" neither plans
    // again nor waits for its watchdog, and no text or log line holds the long name whole.
    std::string long_name;
    // 200,000 repetitions of a two-byte character make a name of 400,000 bytes.
    for (int i = 0; i < 200'000; ++i) long_name += "\u00e9";
    // The name as "main" records it: its first NAME_CUT - 1 code points followed by an ellipsis.
    // The errors are keyed by this form.
    const std::string shown = support::cut_code_points(long_name, NAME_CUT - 1) + "\u2026";
    // Present on the hub but only as a callback that takes no tasks.
    hub->attach_callback("listener", [](const AsyncMessage&) {});
    // Seven steps, of which only the last one, for sink_a, can go out.
    Json plan = Json{{"requires_delegation", true},
                     {"plan", Json::array({Json{{"agent", "main"}, {"task", "plan again"}},
                                           Json{{"agent", "user"}, {"task", "do it yourself"}},
                                           Json{{"agent", "nobody"}, {"task", "haunt"}},
                                           Json{{"agent", "listener"}, {"task", "listen"}},
                                           Json{{"agent", "broadcast"}, {"task", "everyone"}},
                                           Json{{"agent", long_name}, {"task", "be long"}},
                                           Json{{"agent", "sink_a"}, {"task", "part a"}}})}};
    llm->decisions = {"approve"};
    main_with_sinks();
    // Kept to count its calls: a step for "main" must not lead to planning again.
    auto planner = std::make_shared<FixedSkill>("llm_plan", support::dump_line(plan));
    catalog->register_skill(planner);
    // Log capture starts only now, so it holds just the lines from handling this request.
    support::LogCapture log;
    ask("Do it");
    ASSERT_TRUE(eventually([&] { return sink_a->tasks.size() == 1; }));
    SessionPtr session = only_session();
    ASSERT_TRUE(session);
    const Json errors = on_loop<Json>([&] { return session->errors; });
    // Each of the six refused names has an error entry.
    for (const std::string& agent : std::vector<std::string>{"main", "user", "nobody", "listener", "broadcast", shown})
        EXPECT_TRUE(errors.contains(agent)) << agent << support::cut_code_points(errors.dump(), 2000);
    // Exactly six: sink_a's step went out and left no error.
    EXPECT_EQ(errors.size(), 6u);
    EXPECT_TRUE(errors.value("nobody", "").find("nobody") != std::string::npos) << errors;
    EXPECT_EQ(errors.value(shown, ""), "Step not delegated: no agent '" + shown + "' on the hub");
    // Every log line stays under 1000 characters, so the long name was never logged whole.
    for (const auto& record : log.records()) EXPECT_LT(record.text.size(), 1000u) << record.logger;
    // Only sink_a's step is pending; the refused steps left nothing to wait for.
    EXPECT_EQ(on_loop<std::size_t>([&] { return session->pending_tasks.size(); }), 1u);
    EXPECT_EQ(on_loop<int>([&] { return planner->calls; }), 1);

    reply(sink_a, 0, "a1");
    ASSERT_TRUE(eventually([&] { return !answers.empty(); }));
    const std::string summary = answer().payload.at("result").get<std::string>();
    EXPECT_NE(summary.find("a1"), std::string::npos) << summary;
    EXPECT_NE(summary.find("nobody (error)"), std::string::npos) << summary;
    // sink_b is not in this plan, so it got no task.
    EXPECT_EQ(tasks_of(sink_b), 0u);
    EXPECT_EQ(on_loop<int>([&] { return planner->calls; }), 1);
    // Each refused step is told as its error, not as a delegation.
    std::vector<std::string> told;
    // Refused steps are reported as result events, in plan order and before sink_a's delegation,
    // followed by sink_a's own result.
    for (const auto& e : on_loop<std::vector<SessionEvent>>([&] { return events; })) {
        if (e.kind == SessionEvent::Kind::delegated) told.push_back("delegated " + e.agent);
        if (e.kind == SessionEvent::Kind::result) told.push_back("result " + e.agent);
    }
    EXPECT_EQ(told, (std::vector<std::string>{"result main", "result user", "result nobody", "result listener",
                                              "result broadcast", "result " + shown, "delegated sink_a", "result sink_a"}));
}

TEST_F(HelmsmanSessions, APlanDelegatesAtMostItsBoundOfStepsAndReportsTheRestOnce)
{
    // A hundred thousand steps: the first MAX_DELEGATED_STEPS that name an agent go out (or are
    // refused one by one), the rest are one error of "main" and one event, not one each.
    constexpr std::size_t STEPS = 100'000;
    const std::size_t bound = AsyncHelmsman::MAX_DELEGATED_STEPS;
    // Step 0 is refused but counts toward the bound; step 1 names no agent and is not a step at
    // all; the 99,998 steps that follow are all for sink_a.
    Json steps = Json::array();
    steps.push_back(Json{{"agent", "user"}, {"task", "refused, but counted"}});
    steps.push_back(Json{{"task", "no agent: not a step"}});
    for (std::size_t i = 2; i < STEPS; ++i) steps.push_back(Json{{"agent", "sink_a"}, {"task", "part " + std::to_string(i)}});
    main_with_sinks();
    catalog->register_skill(std::make_shared<FixedSkill>(
        "llm_plan", support::dump_line(Json{{"requires_delegation", true}, {"plan", std::move(steps)}})));
    ask("Do it all");
    // Two result events: the refusal of "user" and the single overflow error of "main".
    ASSERT_TRUE(eventually([&] { return result_events() == 2; }));
    SessionPtr session = only_session();
    ASSERT_TRUE(session);
    // bound - 1 tasks, because the refused "user" step used one place in the bound.
    EXPECT_TRUE(eventually([&] { return sink_a->tasks.size() == bound - 1; }));
    EXPECT_EQ(on_loop<std::size_t>([&] { return session->pending_tasks.size(); }), bound - 1);
    // The steps that name an agent come to 100,000 - 1 = 99,999. Of those, bound were taken (sent
    // or refused), so 99,999 - bound are left out.
    const std::size_t left_out = STEPS - 1 - bound;
    EXPECT_EQ(on_loop<Json>([&] { return session->errors.value("main", Json()); }),
              Json(std::to_string(left_out) + " plan steps not delegated: a plan may have at most " +
                   std::to_string(bound)));
    std::size_t told_main = 0;
    for (const auto& e : on_loop<std::vector<SessionEvent>>([&] { return events; }))
        told_main += e.kind == SessionEvent::Kind::result && e.agent == "main";
    // The overflow is reported once under "main", not once per step that was left out.
    EXPECT_EQ(told_main, 1u);
}

// "main" is given no tally. The request fails inside the handler, which shows as tasks_failed = 1,
// and the user gets no answer.
TEST_F(HelmsmanSessions, WithoutASessionManagerADelegatingPlanFailsTheHandlerOnly)
{
    auto& main = add<AsyncHelmsman>(hub, nullptr, catalog, make_arbiter());
    ask("Write a palindrome check");
    ASSERT_TRUE(eventually([&] { return main.get_metrics()["tasks_failed"] == 1; }));
    EXPECT_EQ(answer_count(), 0u);
}

TEST_F(HelmsmanSessions, PlansThatDelegateNothingAreAnsweredAtOnce)
{
    struct Case {
        std::string plan_text;
        Json answer;
        bool session;  // whether a session was opened (and completed)
        bool failed = false;  // the skill's own failure: told as an error, not only as a result
    };
    // The rows are: a router error and a non-object plan, where the skill itself fails and the
    // answer carries both error and result; direct answers, even ones starting with "[Error"; no
    // plan, where the plan text is echoed; empty, non-array or object plans with no usable direct
    // answer, answered "(no tasks planned)"; a non-empty direct answer beside an empty plan; and
    // invalid steps, which open a session that ends with no results.
    const Case cases[] = {
        {"[Error] LLM Router not available.", "[Error] LLM Router not available.", false, true},
        // The LLM's direct answer is an answer, however it begins.
        {R"({"requires_delegation": false, "direct_answer": "[Error handling] Catch it."})", "[Error handling] Catch it.", false},
        {R"({"requires_delegation": false, "direct_answer": "Hi"})", "Hi", false},
        {R"({"requires_delegation": false})", R"({"requires_delegation": false})", false},
        // An empty direct answer counts as none.
        {R"({"requires_delegation": true, "plan": []})", "(no tasks planned)", false},
        {R"({"requires_delegation": true, "plan": [], "direct_answer": ""})", "(no tasks planned)", false},
        {R"({"requires_delegation": true, "plan": "write it", "direct_answer": ""})", "(no tasks planned)", false},
        {R"({"requires_delegation": true, "plan": {"agent": "coder"}, "direct_answer": ""})", "(no tasks planned)", false},
        {R"({"requires_delegation": true, "plan": [], "direct_answer": "Hi"})", "Hi", false},
        {R"(["not", "an object"])", R"(["not", "an object"])", false, true},
        {R"({"requires_delegation": "no", "plan": [{"agent": ""}, {"task": "x"}]})", "(No results received from agents)", true},
    };
    // A single "main" without specialists; no row delegates anything that could be answered.
    add<AsyncHelmsman>(hub, tally, catalog, make_arbiter());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan_text);
        auto plan = std::make_shared<FixedSkill>("llm_plan", c.plan_text);
        catalog->register_skill(plan);
        const std::size_t before = answer_count();
        const std::size_t sessions_before = on_loop<std::size_t>([&] { return tally->get_all_sessions().size(); });
        // "outer-1" is the requester's own session id. The answer carries it back unless "main"
        // opened a session of its own.
        AsyncMessage request = AsyncMessage::task("user", "main", Json{{"task", "t"}}, {.session_id = "outer-1"});
        publish(request);
        ASSERT_TRUE(eventually([&] { return answers.size() == before + 1; }));
        AsyncMessage answered = answer(before);
        // Failed rows carry the same text under both "error" and "result".
        const Json expected = c.failed ? Json{{"error", c.answer}, {"result", c.answer}} : Json{{"result", c.answer}};
        EXPECT_EQ(answered.payload, expected);
        EXPECT_EQ(answered.task_id, request.task_id);
        auto sessions = on_loop<std::vector<SessionPtr>>([&] { return tally->get_all_sessions(); });
        // Only the row with invalid steps adds a session.
        ASSERT_EQ(sessions.size(), sessions_before + (c.session ? 1 : 0));
        if (c.session) {
            EXPECT_EQ(answered.session_id, sessions.back()->session_id);
            EXPECT_EQ(on_loop<std::string>([&] { return std::string(session_state_text(sessions.back()->state)); }),
                      "completed");
        } else {
            EXPECT_EQ(answered.session_id, "outer-1");
        }
    }
    // The fixed plan skill answers every row, and no specialist exists, so the scripted LLM is
    // never called.
    EXPECT_EQ(llm->seen().size(), 0u);
}

}  // namespace
}  // namespace quorix::agents::async_core::agents
