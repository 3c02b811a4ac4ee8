// The LLM router: the prompts of its four decisions, how it reads answers, its fail-safe results,
// time-outs, cancellation and metrics, JSON extraction, and the default LLM callable over the
// host's real LLM service ("replay", and "openai" against a loopback HTTP server).

#include <atomic>
#include <cmath>
#include <limits>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/loopback_server.h"
#include "harness/temp_dir.h"
#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/async_test_kit.h"
#include "quorix/agents/async_core/phrasebook.h"
#include "quorix/host/llm_service.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"

namespace quorix::agents::async_core {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::Outcome;
using testing::run;
using testing::Spawned;

using Clock = std::chrono::steady_clock;
using Chat = std::vector<ChatMessage>;

// Credential handed to each default callable; the loopback server repeats it in its refusal, and
// the last tests expect no error text, log line or metric to show it.
const std::string KEY = "sk-router-secret-0123456789";

// Suspends only the calling coroutine on a timer of its own executor, so the loop stays free to
// run other work meanwhile, such as a time-out or a metrics reset.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// An LLM callable that records what it gets and answers with `answer` (which may throw) after
// `delay`. It lives on the loop; the test reads it once the loop has handed back.
struct FakeLlm {
    // Defaults to the text "{}", an empty JSON object, so a call with no scripted answer still
    // parses; answer_with and fail_with in the fixture replace it for all later calls.
    std::function<std::string(const Chat&)> answer = [](const Chat&) { return std::string("{}"); };
    // Zero skips the timer entirely, so the answer comes back without the coroutine ever
    // suspending.
    std::chrono::milliseconds delay{0};
    // One entry per call, in call order; tests read [0] for the first call or back() for the
    // latest one made on the same arbiter.
    std::vector<Chat> chats;
    std::vector<LlmCallOptions> options;
    // Counts calls that reached the fake at all; tests expect it to stay 0 when a time-out of zero
    // or a bad argument stops a call before the callable runs.
    int started = 0;
};

// Records the call before the delay, so a call abandoned during its delay still shows as started;
// the answer runs only after the delay, so a throwing answer fails the call late (100 ms later in
// the metrics test).
asio::awaitable<std::string> fake_call(std::shared_ptr<FakeLlm> fake, Chat chat, LlmCallOptions options)
{
    ++fake->started;
    fake->chats.push_back(chat);
    fake->options.push_back(options);
    if (fake->delay > 0ms) co_await sleep_for(fake->delay);
    co_return fake->answer(chat);
}

// The lambda holds the shared_ptr by value, so the fake lives as long as any copy of the callable;
// chat and options are moved into the coroutine, which takes them by value and keeps them in its
// frame.
LLMCallable callable_of(std::shared_ptr<FakeLlm> fake)
{
    return [fake](Chat chat, LlmCallOptions options) { return fake_call(fake, std::move(chat), std::move(options)); };
}

// Applies the swaps in order over the whole text, resuming each search just past the inserted text
// so a replacement is never scanned again. Example: "{{x}}" with swaps ("{{","{") then ("}}","}")
// gives "{x}". Tests list placeholders before the doubled braces, so a placeholder is found before
// its braces are collapsed.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& swaps)
{
    for (const auto& [from, to] : swaps)
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

// Lets block_on run the reset on the runtime's loop, between the steps of a call that is still in
// flight.
asio::awaitable<void> reset_metrics_of(Arbiter* arbiter)
{
    arbiter->reset_metrics();
    co_return;
}

class ArbiterTest : public ::testing::Test {
protected:
    // Each call builds a new arbiter over the shared fake, with two agents, temperature 0.3 and
    // the given time-out in seconds; the previous arbiter is destroyed when _arbiter is
    // reassigned.
    Arbiter& router(Timeout timeout = 60.0)
    {
        _arbiter = std::make_unique<Arbiter>(callable_of(fake), Json{{"coder", "writes code"}, {"code_reviewer", "reviews code"}},
                                             0.3, timeout);
        return *_arbiter;
    }
    void answer_with(std::string text)
    {
        // Captures the text by value, so the lambda stays valid after the argument goes.
        fake->answer = [text](const Chat&) { return text; };
    }
    void fail_with(std::string text)
    {
        // The throw surfaces inside fake_call after its delay; the router methods turn it into
        // their fail-safe results, while call_llm hands it back as the outcome's error.
        fake->answer = [text](const Chat&) -> std::string { throw std::runtime_error(text); };
    }
    // Reads whichever arbiter router() built last; calling it before router() would dereference an
    // empty pointer.
    Json metrics() const { return _arbiter->get_metrics(); }

    // Declared first, so it is destroyed after the other members and still captures anything they
    // log while they shut down.
    support::LogCapture log;
    std::shared_ptr<FakeLlm> fake = std::make_shared<FakeLlm>();
    std::unique_ptr<Arbiter> _arbiter;
    AsyncRuntime runtime{1};  // last, so it stops before the router goes
};

// --- prompts ---------------------------------------------------------------------------------

TEST_F(ArbiterTest, PlanPromptNamesTheAgentsAndCarriesTheRequest)
{
    Arbiter& arbiter = router();
    // Braces in the request check that user text is inserted as it is and never read as a format
    // placeholder.
    run(runtime, arbiter.llm_plan("Build a CLI {fast}", "repo: quorix"));
    ASSERT_EQ(fake->chats.size(), 1u);
    const Chat& chat = fake->chats[0];
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].role, "system");
    EXPECT_EQ(chat[1].role, "user");
    // The system prompt must be the template with the agent list put in, in the order the map was
    // given, and its doubled braces collapsed to single ones.
    EXPECT_EQ(chat[0].content, replaced(std::string(PLAN_SYSTEM),
                                        {{"{available_agents}", "  coder \u2014 writes code\n  code_reviewer \u2014 reviews code"},
                                         {"{{", "{"},
                                         {"}}", "}"}}));
    // Pins the literal text around the agent list, independent of what the template holds.
    EXPECT_NE(chat[0].content.find("Available worker agents:\n  coder \u2014 writes code\n"
                                   "  code_reviewer \u2014 reviews code\n\nReturn ONLY valid JSON"),
              std::string::npos);
    // The request and the context each follow their heading line, with a blank line between the
    // two sections.
    EXPECT_EQ(chat[1].content, "User request:\nBuild a CLI {fast}\n\nContext (if any):\nrepo: quorix\n");
    // The router's temperature, nothing else.
    EXPECT_EQ(fake->options[0].temperature, 0.3);
    // The router adds only its temperature: no token limit, and no extra options.
    EXPECT_FALSE(fake->options[0].max_tokens);
    EXPECT_EQ(fake->options[0].extra, Json::object());
}

TEST_F(ArbiterTest, RoutePromptReadsTheWireForm)
{
    Arbiter& arbiter = router();
    // A message in wire form; session_id, ids, recipient and priority are expected to leave no
    // trace in the prompt.
    const Json message = {{"message_id", "m-1"}, {"task_id", "t-1"},  {"session_id", ""},
                          {"from", "main"},      {"to", "coder"},      {"type", "task"},
                          {"priority", "high"},  {"payload", {{"task", "Write it"}, {"input", "spec {x}"}, {"context", ""}}}};
    run(runtime, arbiter.llm_route("coder", "writes code", message));
    const Chat& chat = fake->chats.at(0);
    // The route template is filled with the agent's name and role and the same agent list that
    // format_agents_list gives.
    EXPECT_EQ(chat[0].content,
              replaced(std::string(ROUTE_SYSTEM), {{"{agent_name}", "coder"},
                                                   {"{agent_role}", "writes code"},
                                                   {"{available_agents}", arbiter.format_agents_list()},
                                                   {"{{", "{"},
                                                   {"}}", "}"}}));
    EXPECT_TRUE(chat[0].content.starts_with("You are a routing controller for agent \"coder\" (role: writes code).\n"));
    // Only sender, type, task, input and context reach the user message, each on its own indented
    // line.
    EXPECT_EQ(chat[1].content,
              "Incoming message:\n  From: main\n  Type: task\n  Task: Write it\n  Input: spec {x}\n  Context: \n");

    // Only an absent key takes its default: "sender" stands in for "from", "task" for "type".
    struct Case {
        Json message;
        std::string user;
    };
    // In order: "sender" fills an absent "from"; an empty "from" still wins over "sender"; an
    // empty message takes type "task" and empty fields; non-string payload values are written as
    // JSON, so 7 shows as 7 and the object as {"k": 1}.
    const Case cases[] = {
        {{{"sender", "main"}, {"type", "event"}, {"payload", {{"task", "t"}}}},
         "Incoming message:\n  From: main\n  Type: event\n  Task: t\n  Input: \n  Context: \n"},
        {{{"from", ""}, {"sender", "main"}}, "Incoming message:\n  From: \n  Type: task\n  Task: \n  Input: \n  Context: \n"},
        {Json::object(), "Incoming message:\n  From: \n  Type: task\n  Task: \n  Input: \n  Context: \n"},
        {{{"payload", {{"task", 7}, {"input", {{"k", 1}}}}}},
         "Incoming message:\n  From: \n  Type: task\n  Task: 7\n  Input: {\"k\": 1}\n  Context: \n"},
    };
    // All cases share one arbiter, so chats.back() holds the chat of the case just run.
    for (const Case& c : cases) {
        run(runtime, arbiter.llm_route("coder", "writes code", c.message));
        EXPECT_EQ(fake->chats.back()[1].content, c.user) << c.message.dump();
    }
}

TEST_F(ArbiterTest, DecidePromptShowsTheSessionState)
{
    Arbiter& arbiter = router();
    // A full session state: iteration 3 of 5, two agents and a result from each.
    run(runtime, arbiter.llm_decide({{"iteration", 3},
                                     {"max_iterations", 5},
                                     {"agents", {"coder", "code_reviewer"}},
                                     {"task", "Build it"},
                                     {"current_results", {{"coder", "code here"}, {"code_reviewer", "looks fine"}}}}));
    const Chat& chat = fake->chats.at(0);
    // Agents are joined with ", ", and each result becomes a "### name" block followed by blank
    // lines; the whole state sits in the system prompt, while the user message is a fixed
    // question.
    EXPECT_NE(chat[0].content.find("Session state:\n  Iteration: 3 / 5\n  Agents involved: coder, code_reviewer\n"
                                   "  Task: Build it\n\nCurrent results so far:\n\n### coder\ncode here\n\n"
                                   "### code_reviewer\nlooks fine\n\n\nDecide what to do next:\n"),
              std::string::npos)
        << chat[0].content;
    EXPECT_EQ(chat[1].content, "What should we do next?");

    // An empty state takes iteration 0, a maximum of 10, no agents, no task and "(no results
    // yet)".
    run(runtime, arbiter.llm_decide(Json::object()));
    EXPECT_EQ(fake->chats.at(1)[0].content,
              replaced(std::string(DECIDE_SYSTEM), {{"{iteration}", "0"},
                                                    {"{max_iterations}", "10"},
                                                    {"{agents}", ""},
                                                    {"{task}", ""},
                                                    {"{current_results}", "(no results yet)"},
                                                    {"{{", "{"},
                                                    {"}}", "}"}}));
}

TEST_F(ArbiterTest, SummaryPromptNumbersTheOutputsAndAsksEvenWithoutAny)
{
    Arbiter& arbiter = router();
    // The summary answer comes back exactly as written, surrounding whitespace included.
    answer_with("  The answer, as written. \n");
    const auto summary =
        run(runtime, arbiter.llm_summarize("Build it", {{"coder", "the code"}, {"code_reviewer (error)", "failed"}}));
    EXPECT_EQ(summary.value, "  The answer, as written. \n");
    const Chat& chat = fake->chats.at(0);
    EXPECT_EQ(chat[0].content, SUMMARIZE_SYSTEM);
    // Outputs are numbered from 1 in map order, with the agent's key in parentheses, even when the
    // key itself holds parentheses.
    EXPECT_EQ(chat[1].content,
              "Original user request:\nBuild it\n\nAgent outputs:\n\n### Agent 1 (coder)\nthe code\n\n"
              "### Agent 2 (code_reviewer (error))\nfailed\n\n");

    // With no outputs at all the LLM is still asked, and its empty answer stands, since there are
    // no outputs to fall back on.
    answer_with("");
    EXPECT_EQ(run(runtime, arbiter.llm_summarize("Build it", Json::object())).value, "");
    EXPECT_EQ(fake->chats.at(1)[1].content, "Original user request:\nBuild it\n\nAgent outputs:\n(no outputs)\n");
}

TEST_F(ArbiterTest, ASummaryThatSaysNothingGivesWayToTheOutputsThemselves)
{
    // Empty, blank or null after real outputs: the outputs are the answer, as after a failed call.
    Arbiter& arbiter = router();
    // Two outputs, so each blank answer below falls back to them.
    const Json outputs{{"coder", "the code"}, {"code_reviewer (error)", "timed out"}};
    // Four ways of saying nothing: empty, whitespace only, a JSON null, and a null inside a fenced
    // block.
    for (const std::string nothing : {"", " \n\t", "null", " ```json\nnull\n``` "}) {
        answer_with(nothing);
        // The fallback joins "## name" sections with one blank line between them and no trailing
        // newline.
        EXPECT_EQ(run(runtime, arbiter.llm_summarize("q", outputs)).value,
                  "## coder\nthe code\n\n## code_reviewer (error)\ntimed out")
            << nothing;
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn, "llm_summarize: the LLM answered nothing; answering with the agents' outputs"));
    // What says something is the answer, however short.
    answer_with("nulls are handled.");
    EXPECT_EQ(run(runtime, arbiter.llm_summarize("q", outputs)).value, "nulls are handled.");
    // Falling back to the outputs is not counted as an error.
    EXPECT_EQ(metrics()["total_errors"], 0);
}

TEST_F(ArbiterTest, AgentListFollowsTheMapItWasGiven)
{
    // No agent map, or an empty one, gives the same placeholder line.
    EXPECT_EQ(Arbiter(callable_of(fake)).format_agents_list(), "  (no agents registered)");
    EXPECT_EQ(Arbiter(callable_of(fake), Json::object()).format_agents_list(), "  (no agents registered)");

    // Built over a shared map, the arbiter reads it live, so the entry added after construction
    // appears in its list.
    auto shared = std::make_shared<Json>(Json{{"writer", "writes"}});
    Arbiter sharing(callable_of(fake), std::shared_ptr<const Json>(shared));
    (*shared)["coder"] = "codes";
    EXPECT_EQ(sharing.format_agents_list(), "  writer \u2014 writes\n  coder \u2014 codes");

    // set_available_agents takes a copy: later changes to `mine` and to the shared map are not
    // seen, and key order stays as given ("b" before "a").
    Json mine = {{"b", "second"}, {"a", "first"}};
    sharing.set_available_agents(mine);
    mine["c"] = "third";
    (*shared)["d"] = "fourth";
    EXPECT_EQ(sharing.format_agents_list(), "  b \u2014 second\n  a \u2014 first");
    // A non-object is refused with InvalidValueError and leaves the previous list in place.
    EXPECT_THROW(sharing.set_available_agents(Json::array()), InvalidValueError);
    EXPECT_EQ(sharing.format_agents_list(), "  b \u2014 second\n  a \u2014 first");
}

// --- answers ---------------------------------------------------------------------------------

struct AnswerCase {
    std::string answer;
    Json expected;
};

TEST_F(ArbiterTest, PlanAnswers)
{
    Arbiter& arbiter = router();
    // Cases in order: an empty object gets all three defaults; an unknown agent passes through
    // untouched; a non-boolean flag and extra keys are kept, with missing defaults appended after
    // them; a JSON array becomes a planning error.
    const AnswerCase cases[] = {
        {"{}", {{"requires_delegation", false}, {"plan", Json::array()}, {"direct_answer", ""}}},
        {R"({"plan": [{"agent": "nobody", "task": "t"}]})",
         {{"plan", {{{"agent", "nobody"}, {"task", "t"}}}}, {"requires_delegation", false}, {"direct_answer", ""}}},
        {"```json\n{\"requires_delegation\": \"yes\", \"x\": 1}\n```",
         {{"requires_delegation", "yes"}, {"x", 1}, {"plan", Json::array()}, {"direct_answer", ""}}},
        {"[1, 2]",
         {{"requires_delegation", false},
          {"plan", Json::array()},
          {"direct_answer", "[Planning error: the LLM answered with a JSON array, not an object]"}}},
    };
    for (const AnswerCase& c : cases) {
        answer_with(c.answer);
        const auto plan = run(runtime, arbiter.llm_plan("q"));
        ASSERT_TRUE(plan.ok()) << plan.error;
        // Dumps are compared, so key order matters: keys from the answer come first, defaults
        // after.
        EXPECT_EQ(plan.value->dump(), c.expected.dump()) << c.answer;
    }
    // None of these cases warns; only the array is logged, and as an error.
    EXPECT_FALSE(log.contains(spdlog::level::warn, "llm_plan"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "llm_plan failed: the LLM answered with a JSON array, not an object"));

    // An answer without JSON is the direct answer itself, with one warning each; so is one whose
    // JSON object names nothing of a plan: prose that shows an example, or an object of its own.
    const std::vector<std::string> direct{
        "Paris is the capital.", "",
        "An empty JSON object is written {} in every language that reads JSON.",
        R"({"capital": "Paris"})",
        "Write it as ```json\n{\"a\": 1}\n``` and go on."};
    for (const std::string& prose : direct) {
        answer_with(prose);
        const auto plan = run(runtime, arbiter.llm_plan("q"));
        EXPECT_EQ(plan.value->dump(),
                  (Json{{"requires_delegation", false}, {"plan", Json::array()}, {"direct_answer", prose}}).dump());
    }
    // The two answers without JSON ("Paris…" and the empty one) count as unparsed; the three whose
    // JSON holds none of the plan keys count as naming no plan.
    std::size_t unparsed = 0, no_plan = 0;
    for (const auto& record : log.records()) {
        unparsed += record.level == spdlog::level::warn && record.text == "llm_plan: could not parse JSON from LLM response";
        no_plan += record.level == spdlog::level::warn &&
                   record.text == "llm_plan: the JSON in the LLM response names no plan key; answering with the whole response";
    }
    EXPECT_EQ(unparsed, 2u);
    EXPECT_EQ(no_plan, 3u);
    // A direct answer made from prose is a normal result, not an error.
    EXPECT_EQ(metrics()["total_errors"], 0);

    // null is no plan, as a number or a list is none; and a plan of more values than an answer may
    // hold (it would take a hundred times its size once read) is refused with its size alone: a
    // planning error, not a direct answer of megabytes.
    std::string maps = "[{}";
    // One object more than support::MAX_ANSWER_VALUES, so the array is just past the bound.
    for (std::size_t i = 0; i < support::MAX_ANSWER_VALUES; ++i) maps += ",{}";
    // The oversized array sits inside a plan, so the whole answer starts as JSON and is refused
    // rather than read as prose.
    const std::string huge_plan = R"({"requires_delegation": true, "plan": [{"agent": "coder", "task": )" + maps + "]}]}";
    // The refusal names the answer's size in bytes and the bound, never its content.
    const auto too_large = [](std::size_t bytes) {
        return fmt::format("the answer was too large to read ({} bytes, more than the 1000000 JSON values an answer "
                           "may hold)",
                           bytes);
    };
    // The parser's other bounds are told as truly: a kilobyte of brackets, a number of 10,001 digits.
    const std::string deep_plan = R"({"requires_delegation": true, "plan": )" + std::string(600, '[') +
                                  std::string(600, ']') + "}";
    // A number of 10,001 digits cannot fit a double, so the parser refuses it.
    const std::string number_plan = R"({"requires_delegation": true, "plan": [{"agent": "coder", "task": )" +
                                    std::string(10001, '9') + "}]}";
    const std::pair<std::string, std::string> failures[] = {
        {"null", "the LLM answered with a JSON null, not an object"},
        {"```json\nnull\n```", "the LLM answered with a JSON null, not an object"},
        {huge_plan, too_large(huge_plan.size())},
        {deep_plan, fmt::format("the answer was nested too deeply to read ({} bytes, deeper than the 512 levels an "
                                "answer may hold)",
                                deep_plan.size())},
        {number_plan, fmt::format("the answer held a number too large to read ({} bytes, a number beyond a "
                                  "double's range)",
                                  number_plan.size())},
    };
    // Each failure becomes a planning error carrying its reason, and the answer's text never
    // becomes the direct answer.
    for (const auto& [answer, error] : failures) {
        answer_with(answer);
        const auto plan = run(runtime, arbiter.llm_plan("q"));
        EXPECT_EQ(plan.value->dump(), (Json{{"requires_delegation", false},
                                            {"plan", Json::array()},
                                            {"direct_answer", "[Planning error: " + error + "]"}})
                                          .dump());
    }
    EXPECT_TRUE(log.contains(spdlog::level::err, "llm_plan failed: " + too_large(huge_plan.size())));
    // A route or a loop decision that large gets its fail-safe result, with the same reason.
    answer_with(huge_plan);
    EXPECT_EQ(run(runtime, arbiter.llm_route("coder", "r", Json::object())).value->at("reason"),
              "Routing error: " + too_large(huge_plan.size()));
    answer_with(deep_plan);
    const auto decision = run(runtime, arbiter.llm_decide(Json::object()));
    EXPECT_EQ(decision.value->at("action"), "approve");
    // rfind from position 0 returning 0 checks that the reason starts with the prefix.
    EXPECT_EQ(decision.value->at("reason").get<std::string>().rfind("Decision error: the answer was nested too deeply", 0), 0u);

    // A block that prose shows is an example, also when a bound refuses it: no plan and no
    // decision, and the whole text is the direct answer.
    for (const std::string& prose :
         {std::string("JSON such as {\"n\": 1e400} holds a number no double can hold; parsers refuse it."),
          "Data this deep: {\"a\": " + std::string(600, '[') + std::string(600, ']') + "} is refused.",
          "Here is the plan:\n" + huge_plan, "A plan:\n```json\n" + number_plan + "\n```"}) {
        // Traces only the first 40 characters, since some of these texts are megabytes long.
        SCOPED_TRACE(prose.substr(0, 40));
        // Each text starts with prose, so its JSON is treated as an example: the plan gets the
        // whole text as its direct answer, and the route and the decision get their parse-failure
        // reasons, not an error.
        answer_with(prose);
        EXPECT_EQ(run(runtime, arbiter.llm_plan("q")).value->dump(),
                  (Json{{"requires_delegation", false}, {"plan", Json::array()}, {"direct_answer", prose}}).dump());
        EXPECT_EQ(run(runtime, arbiter.llm_route("coder", "r", Json::object())).value->at("reason"),
                  "Could not parse routing response");
        EXPECT_EQ(run(runtime, arbiter.llm_decide(Json::object())).value->at("reason"), "Could not parse decision");
    }
}

TEST_F(ArbiterTest, RouteAnswersKeepTheirKeysAndOnlyKnownActions)
{
    Arbiter& arbiter = router();
    // Actions are lower-cased; an unknown action ("forward") or a null one falls back to execute
    // while the other keys are kept; missing keys become ""; JSON inside prose is read, extra keys
    // included; prose alone gives a parse-failure reason, and an array gives a routing error.
    const AnswerCase cases[] = {
        {R"({"action": "Execute", "target_agent": "x", "reason": "r"})",
         {{"action", "execute"}, {"target_agent", "x"}, {"reason", "r"}}},
        {R"({"reason": "r", "action": "EXECUTE"})", {{"reason", "r"}, {"action", "execute"}, {"target_agent", ""}}},
        {R"({"action": null})", {{"action", "execute"}, {"target_agent", ""}, {"reason", ""}}},
        {R"({"action": "forward", "target_agent": "writer"})",
         {{"action", "execute"}, {"target_agent", "writer"}, {"reason", ""}}},
        {R"({"action": "delegate"})", {{"action", "delegate"}, {"target_agent", ""}, {"reason", ""}}},
        {R"(Sure: {"action": "ignore", "target_agent": "", "reason": "not mine", "extra": true} done)",
         {{"action", "ignore"}, {"target_agent", ""}, {"reason", "not mine"}, {"extra", true}}},
        {"I would just do it.", {{"action", "execute"}, {"target_agent", ""}, {"reason", "Could not parse routing response"}}},
        {"[\"a\"]",
         {{"action", "execute"}, {"target_agent", ""}, {"reason", "Routing error: the LLM answered with a JSON array, not an object"}}},
    };
    for (const AnswerCase& c : cases) {
        answer_with(c.answer);
        // The same message goes with every case, so only the answer varies.
        const auto decision = run(runtime, arbiter.llm_route("coder", "writes code", {{"payload", {{"task", "t"}}}}));
        ASSERT_TRUE(decision.ok()) << decision.error;
        EXPECT_EQ(decision.value->dump(), c.expected.dump()) << c.answer;
    }
}

TEST_F(ArbiterTest, DecideAnswersKeepTheirKeysAndOnlyKnownActions)
{
    Arbiter& arbiter = router();
    // An unknown action ("stop") or a non-string one becomes approve; missing feedback and reason
    // become ""; prose gives "Could not parse decision"; a bare number is read as JSON and refused
    // as not an object.
    const AnswerCase cases[] = {
        {R"({"action": "stop"})", {{"action", "approve"}, {"feedback", ""}, {"reason", ""}}},
        {R"({"action": "revise", "feedback": "fix it"})", {{"action", "revise"}, {"feedback", "fix it"}, {"reason", ""}}},
        {R"({"action": "terminate", "reason": "hopeless", "feedback": ""})",
         {{"action", "terminate"}, {"reason", "hopeless"}, {"feedback", ""}}},
        {R"({"action": 1})", {{"action", "approve"}, {"feedback", ""}, {"reason", ""}}},
        {"Looks good to me.", {{"action", "approve"}, {"feedback", ""}, {"reason", "Could not parse decision"}}},
        {"42",
         {{"action", "approve"}, {"feedback", ""}, {"reason", "Decision error: the LLM answered with a JSON number, not an object"}}},
    };
    for (const AnswerCase& c : cases) {
        answer_with(c.answer);
        const auto decision = run(runtime, arbiter.llm_decide(Json::object()));
        ASSERT_TRUE(decision.ok()) << decision.error;
        EXPECT_EQ(decision.value->dump(), c.expected.dump()) << c.answer;
    }
}

TEST_F(ArbiterTest, FailedCallsGiveTheFailSafeResultsAndOneErrorLineEach)
{
    Arbiter& arbiter = router();
    fail_with("rate limit reached");
    // A throwing callable gives each method its fail-safe: plan answers with the error, route
    // executes, decide approves.
    EXPECT_EQ(run(runtime, arbiter.llm_plan("q")).value->dump(),
              (Json{{"requires_delegation", false}, {"plan", Json::array()}, {"direct_answer", "[Planning error: rate limit reached]"}})
                  .dump());
    EXPECT_EQ(run(runtime, arbiter.llm_route("coder", "r", Json::object())).value->dump(),
              (Json{{"action", "execute"}, {"target_agent", ""}, {"reason", "Routing error: rate limit reached"}}).dump());
    EXPECT_EQ(run(runtime, arbiter.llm_decide(Json::object())).value->dump(),
              (Json{{"action", "approve"}, {"feedback", ""}, {"reason", "Decision error: rate limit reached"}}).dump());
    // With no outputs, summarize answers with its error text.
    EXPECT_EQ(run(runtime, arbiter.llm_summarize("q", Json::object())).value, "[Summarization error: rate limit reached]");
    // With outputs, the failed summary falls back to the joined outputs instead of the error.
    EXPECT_EQ(run(runtime, arbiter.llm_summarize("q", {{"coder", "the code"}, {"code_reviewer (error)", "timed out"}})).value,
              "## coder\nthe code\n\n## code_reviewer (error)\ntimed out");

    // Each method logs its own error line, prefixed with its name.
    for (const char* line : {"llm_plan failed: rate limit reached", "llm_route failed: rate limit reached",
                             "llm_decide failed: rate limit reached", "llm_summarize failed: rate limit reached"})
        EXPECT_TRUE(log.contains(spdlog::level::err, line)) << line;
    // Five calls (four methods plus the second summary), each failed and counted.
    EXPECT_EQ(metrics()["total_calls"], 5);
    EXPECT_EQ(metrics()["total_errors"], 5);
}

TEST_F(ArbiterTest, TimedOutCallsSayWhatTimedOut)
{
    // A time-out of 0.0 s ends each call before the callable starts.
    Arbiter& arbiter = router(0.0);
    EXPECT_EQ(run(runtime, arbiter.llm_plan("q")).value->at("direct_answer"),
              "[Planning error: LLM call timed out after 0.0s]");
    EXPECT_EQ(run(runtime, arbiter.llm_route("coder", "r", Json::object())).value->at("reason"),
              "Routing error: LLM call timed out after 0.0s");
    EXPECT_EQ(run(runtime, arbiter.llm_decide(Json::object())).value->at("reason"),
              "Decision error: LLM call timed out after 0.0s");
    EXPECT_EQ(run(runtime, arbiter.llm_summarize("q", Json::object())).value,
              "[Summarization error: LLM call timed out after 0.0s]");
    // None of the four calls reached the fake.
    EXPECT_EQ(fake->started, 0);
    // The four abandoned calls are counted, but add no latency.
    EXPECT_EQ(metrics().dump(),
              (Json{{"total_calls", 4}, {"total_errors", 4}, {"total_latency_s", 0.0}, {"avg_latency_s", 0.0}}).dump());
    // The time-out line is logged once per call, four in all.
    std::size_t lines = 0;
    for (const auto& record : log.records()) lines += record.text == "LLM call timed out after 0.0s";
    EXPECT_EQ(lines, 4u);
}

TEST_F(ArbiterTest, ArgumentsOfTheWrongKindFailBeforeAnyCall)
{
    Arbiter& arbiter = router();
    // Each argument has the wrong kind: a null payload, a message that is an array, null results,
    // null agents, and an agent list holding a number.
    const Outcome<Json> outcomes[] = {
        run(runtime, arbiter.llm_route("coder", "r", {{"payload", nullptr}})),
        run(runtime, arbiter.llm_route("coder", "r", Json::array())),
        run(runtime, arbiter.llm_decide({{"current_results", nullptr}})),
        run(runtime, arbiter.llm_decide({{"agents", nullptr}})),
        run(runtime, arbiter.llm_decide({{"agents", {"coder", 1}}})),
    };
    // These throw InvalidValueError rather than returning a fail-safe result.
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error_type, "quorix::InvalidValueError") << outcome.error;
    EXPECT_EQ(run(runtime, arbiter.llm_summarize("q", Json::array())).error_type, "quorix::InvalidValueError");
    // Refused before the guarded call: nothing started, nothing counted, nothing logged.
    EXPECT_EQ(fake->started, 0);
    EXPECT_EQ(metrics()["total_calls"], 0);
    EXPECT_FALSE(log.contains(spdlog::level::err, "failed"));
}

// --- the guarded call and its metrics ---------------------------------------------------------

TEST_F(ArbiterTest, MetricsCountCallsErrorsAndLatency)
{
    Arbiter& arbiter = router();
    // A fresh arbiter reports zeros, with latencies as doubles.
    EXPECT_EQ(metrics().dump(),
              (Json{{"total_calls", 0}, {"total_errors", 0}, {"total_latency_s", 0.0}, {"avg_latency_s", 0.0}}).dump());

    // One call that succeeds after 200 ms, one that fails after 100 ms.
    fake->delay = 200ms;
    // The default "{}" answer comes back as raw text; call_llm does no parsing.
    EXPECT_EQ(run(runtime, arbiter.call_llm({{"user", "hi"}})).value, "{}");
    fake->delay = 100ms;
    fail_with("no");
    // call_llm hands back the callable's own error, with no fail-safe wrapping.
    EXPECT_EQ(run(runtime, arbiter.call_llm({{"user", "hi"}})).error, "no");
    const Json m = metrics();
    EXPECT_EQ(m["total_calls"], 2);
    EXPECT_EQ(m["total_errors"], 1);
    // 200 ms plus 100 ms gives at least 0.3 s; the upper bound allows a slow machine.
    EXPECT_GE(m["total_latency_s"].get<double>(), 0.3);
    EXPECT_LT(m["total_latency_s"].get<double>(), 1.5);
    // The average is the total latency divided by the number of calls, here 2.
    EXPECT_DOUBLE_EQ(m["avg_latency_s"].get<double>(), m["total_latency_s"].get<double>() / 2);
    EXPECT_FALSE(log.contains("timed out"));
}

TEST_F(ArbiterTest, FurtherOptionsReachTheCallableButATemperatureIsOneTooMany)
{
    Arbiter& arbiter = router();
    // max_tokens moves into its own field and any other option goes to extra, while the
    // temperature stays the router's 0.3.
    EXPECT_TRUE(run(runtime, arbiter.call_llm({{"user", "hi"}}, {{"max_tokens", 99}, {"top_p", 0.5}})).ok());
    ASSERT_EQ(fake->options.size(), 1u);
    EXPECT_EQ(fake->options[0].temperature, 0.3);
    EXPECT_EQ(fake->options[0].max_tokens, 99);
    EXPECT_EQ(fake->options[0].extra, (Json{{"top_p", 0.5}}));

    // A temperature among the options is refused; the fake does not start, yet the fixture's
    // metrics below still count it as a call and an error.
    const auto twice = run(runtime, arbiter.call_llm({{"user", "hi"}}, {{"temperature", 0.9}}));
    EXPECT_EQ(twice.error, "call_llm() got multiple values for keyword argument 'temperature'");
    EXPECT_EQ(fake->started, 1);

    // An empty callable fails with std::bad_function_call, counted on that arbiter alone.
    Arbiter without(LLMCallable{});
    EXPECT_EQ(run(runtime, without.call_llm({{"user", "hi"}})).error_type, "std::bad_function_call");
    EXPECT_EQ(without.get_metrics()["total_errors"], 1);

    // A callable that hands back nothing to await fails like one that cannot be called, also
    // under a time-out of 0.
    const LLMCallable hollow = [](Chat, LlmCallOptions) { return asio::awaitable<std::string>{}; };
    for (const Timeout timeout : {Timeout(60.0), Timeout(0.0)}) {
        Arbiter empty_handed(hollow, Json::object(), 0.3, timeout);
        const auto outcome = run(runtime, empty_handed.call_llm({{"user", "hi"}}));
        EXPECT_EQ(outcome.error_type, "std::invalid_argument");
        EXPECT_EQ(empty_handed.get_metrics()["total_errors"], 1);
        EXPECT_EQ(empty_handed.get_metrics()["total_calls"], 1);
    }
    // Only the fixture's two calls count here: the one that went through, and the refused
    // temperature as its one error.
    EXPECT_EQ(metrics()["total_calls"], 2);
    EXPECT_EQ(metrics()["total_errors"], 1);
}

TEST_F(ArbiterTest, ResetDuringACallLetsTheCallCountItsLatencyAfterwards)
{
    Arbiter& arbiter = router();
    fake->delay = 150ms;
    // Starts the call on the loop without waiting, so it is still sleeping through its 150 ms
    // delay when the reset runs.
    Spawned<std::string> call(runtime, arbiter.call_llm({{"user", "hi"}}));
    // Runs the reset on the loop while the call is suspended.
    runtime.block_on(reset_metrics_of(&arbiter));
    ASSERT_TRUE(call.done_within(5s));
    EXPECT_TRUE(call.get().ok());
    const Json m = metrics();
    // The reset zeroed the counters, and the call does not count itself again after it.
    EXPECT_EQ(m["total_calls"], 0);
    EXPECT_EQ(m["total_errors"], 0);
    // The call's latency is still added once it ends, after the reset.
    EXPECT_GE(m["total_latency_s"].get<double>(), 0.1);
    // With zero calls the average stays 0.0, with no division by zero.
    EXPECT_EQ(m["avg_latency_s"], 0.0);
}

TEST_F(ArbiterTest, FastFailureBeforeTheTimeOutComesBackAsItself)
{
    // A 10 s time-out against a failure after 10 ms: the failure must come back long before the
    // time-out.
    Arbiter& arbiter = router(10.0);
    fake->delay = 10ms;
    fail_with("connection refused");
    const auto start = Clock::now();
    const auto outcome = run(runtime, arbiter.call_llm({{"user", "hi"}}));
    EXPECT_LT(Clock::now() - start, 5s);
    // The failure keeps its own message and is not reported as a time-out.
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.error, "connection refused");
    EXPECT_EQ(metrics()["total_errors"], 1);
    // A failed call still adds its latency.
    EXPECT_GT(metrics()["total_latency_s"].get<double>(), 0.0);
    EXPECT_FALSE(log.contains("timed out"));
}

TEST_F(ArbiterTest, CallableThatRaisesATimeOutItselfCountsAsOne)
{
    // No time-out is set, so only the callable can raise one.
    Arbiter& arbiter = router(std::nullopt);
    // A TimeoutError thrown by the callable is reported as a time-out, with "(no time-out set)" in
    // its message.
    fake->answer = [](const Chat&) -> std::string { throw TimeoutError(""); };
    const auto outcome = run(runtime, arbiter.call_llm({{"user", "hi"}}));
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.error, "LLM call timed out (no time-out set)");
    EXPECT_EQ(metrics()["total_errors"], 1);
    // Expected to stay exactly 0.0 after a time-out.
    EXPECT_EQ(metrics()["total_latency_s"], 0.0);
    EXPECT_TRUE(log.contains(spdlog::level::err, "LLM call timed out"));
}

TEST_F(ArbiterTest, AnswerThatIsNotUtf8IsRepaired)
{
    Arbiter& arbiter = router();
    // Invalid UTF-8 bytes are replaced with U+FFFD in the raw answer.
    answer_with("ok \xff");
    EXPECT_EQ(run(runtime, arbiter.call_llm({{"user", "hi"}})).value, "ok \uFFFD");
    answer_with("caf\xe9");
    // The repair also reaches a plan's direct answer.
    EXPECT_EQ(run(runtime, arbiter.llm_plan("q")).value->at("direct_answer"), "caf\uFFFD");
}

// --- the default callable under time-outs and cancellation ------------------------------------

// A host LLM service that holds each call until the test releases it (at most 2 s), like a slow
// LLM, and notes when it has returned.
struct HeldService {
    // Gates are shared through shared_ptr because service() captures a copy of this struct; the
    // copy and the test then open and wait on the same gates.
    std::shared_ptr<Gate> started = std::make_shared<Gate>();
    std::shared_ptr<Gate> release = std::make_shared<Gate>();
    std::shared_ptr<Gate> returned = std::make_shared<Gate>();
    std::string answer = R"({"plan": [], "direct_answer": "late"})";

    host::LlmServicePtr service() const
    {
        // Runs on whatever thread the service is called from: it signals the start, blocks for up
        // to 2 s until released, and opens `returned` only after the result is built.
        return host::make_llm_service([*this](const host::LlmRequest&) {
            started->open();
            release->wait(2s);
            host::LlmResult result = host::LlmResult::answer(answer);
            returned->open();
            return result;
        });
    }
};

TEST_F(ArbiterTest, SlowCallIsAbandonedAtItsTimeOutAndItsThreadFinishesHarmlessly)
{
    HeldService held;
    host::ScopedLlmServiceFactory factory(held.service());
    // The "held" provider reaches the held service installed by the factory for this scope; the
    // time-out is 0.1 s.
    Arbiter arbiter(create_default_llm_callable("held", KEY, "model"), Json::object(), 0.3, 0.1);

    const auto start = Clock::now();
    const auto outcome = run(runtime, arbiter.call_llm({{"user", "hi"}}));
    // The call comes back within a second, far sooner than the service's 2 s hold.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.error, "LLM call timed out after 0.1s");
    EXPECT_TRUE(log.contains(spdlog::level::err, "LLM call timed out after 0.1s"));
    // The service thread is still blocked after the time-out; nothing cancelled it.
    EXPECT_FALSE(held.returned->is_open());

    // A service that does not watch the request's cancellation ends later in its pool thread;
    // its answer goes nowhere.
    held.release->open();
    ASSERT_TRUE(held.returned->wait());
    const auto next = run(runtime, arbiter.call_llm({{"user", "again"}}));
    // The later call is answered normally; the abandoned answer is not handed to it.
    EXPECT_EQ(next.value, held.answer);
    const Json m = arbiter.get_metrics();
    // Two calls: the timed-out one is an error, the second is not.
    EXPECT_EQ(m["total_calls"], 2);
    EXPECT_EQ(m["total_errors"], 1);
}

// A server that takes each request and never answers (for 30 s); `asked` opens at the first.
struct SilentServer {
    Gate asked;
    // The handler signals the first request, then holds it for up to 30 s without answering.
    tests::LoopbackServer server{[this](const httplib::Request&, httplib::Response&) {
        asked.open();
        server.hold(30s);
    }};
};

// Runs a trivial job on the blocking pool; with a single pool thread, it can start only once any
// earlier blocking job has given the thread back.
asio::awaitable<int> next_pool_call()
{
    auto one = [] { return 1; };
    co_return co_await run_blocking(std::move(one));
}

TEST_F(ArbiterTest, CallAbandonedAtItsTimeOutIsCancelledSoItsThreadIsFreeAtOnce)
{
    SilentServer silent;
    // An openai callable aimed at the silent server, with a 0.2 s time-out.
    Arbiter arbiter(create_default_llm_callable("openai", KEY, "model", silent.server.base_url()), Json::object(),
                    0.3, 0.2);
    const auto plan = run(runtime, arbiter.llm_plan("q"));
    EXPECT_EQ(plan.value->at("direct_answer"), "[Planning error: LLM call timed out after 0.2s]");

    // The runtime has one pool thread: the next blocking call runs only once the abandoned one
    // has given it back.
    const auto start = Clock::now();
    // Finishing in under 2 s, far short of the server's 30 s hold, shows the abandoned HTTP
    // request was cancelled and freed the pool thread.
    EXPECT_EQ(run(runtime, next_pool_call()).value, 1);
    EXPECT_LT(Clock::now() - start, 2s);
    // Time-out logging must not show the credential.
    EXPECT_EQ(log.joined().find(KEY), std::string::npos);
}

TEST_F(ArbiterTest, StoppingTheRuntimeCancelsTheCallsStillWaitingForTheServer)
{
    SilentServer silent;
    // No time-out, so the call waits on the silent server until something cancels it.
    Arbiter arbiter(create_default_llm_callable("openai", KEY, "model", silent.server.base_url()), Json::object(),
                    0.3, std::nullopt);
    // Detached, so nothing awaits the plan; only stopping the runtime can end it.
    asio::co_spawn(runtime.executor(), arbiter.llm_plan("q"), asio::detached);
    // Waits until the request has reached the server before stopping.
    ASSERT_TRUE(silent.asked.wait());

    const auto start = Clock::now();
    runtime.stop();
    // Stopping within 2 s, far below the 30 s hold, shows the pending request was cancelled.
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ArbiterTest, CancellationWhileTheCallRunsPassesThroughUncounted)
{
    HeldService held;
    host::ScopedLlmServiceFactory factory(held.service());
    // No time-out is given here.
    Arbiter arbiter(create_default_llm_callable("held", KEY, "model"));
    {
        Spawned<Json> plan(runtime, arbiter.llm_plan("q"));
        ASSERT_TRUE(held.started->wait());
        // Cancels while the service still holds the call.
        plan.cancel();
        ASSERT_TRUE(plan.done_within(2s));
        // Cancellation comes through as such, not as a plan fail-safe result.
        EXPECT_TRUE(plan.get().cancelled);
    }
    // The cancelled call counts as one call, with no error and no latency.
    EXPECT_EQ(arbiter.get_metrics().dump(),
              (Json{{"total_calls", 1}, {"total_errors", 0}, {"total_latency_s", 0.0}, {"avg_latency_s", 0.0}}).dump());
    EXPECT_FALSE(log.contains("failed"));
    EXPECT_FALSE(log.contains("timed out"));
    // Releases the held service so its pool thread ends before the gates and the factory go out of
    // scope.
    held.release->open();
    ASSERT_TRUE(held.returned->wait());
}

TEST_F(ArbiterTest, CancellationAfterTheAnswerArrivedChangesNothing)
{
    HeldService held;
    host::ScopedLlmServiceFactory factory(held.service());
    Arbiter arbiter(create_default_llm_callable("held", KEY, "model"));
    Spawned<Json> plan(runtime, arbiter.llm_plan("q"));
    ASSERT_TRUE(held.started->wait());
    // Releases the service and cancels only after the answer has been posted to the loop, so the
    // cancellation arrives too late to matter.
    plan.cancel_once_the_result_is_posted(*held.release);
    ASSERT_TRUE(plan.done_within(2s));
    const auto outcome = plan.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error_type << ": " << outcome.error;
    // "late" comes from the held answer, which also lacks requires_delegation and so takes the
    // plan's defaults.
    EXPECT_EQ(outcome.value->at("direct_answer"), "late");
    EXPECT_EQ(arbiter.get_metrics()["total_errors"], 0);
    // The finished call adds its latency as usual.
    EXPECT_GT(arbiter.get_metrics()["total_latency_s"].get<double>(), 0.0);
}

// --- JSON extraction -------------------------------------------------------------------------

TEST(ExtractJson, FindsTheValueTheAnswerHolds)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<Json> expected;
    };
    // Notable cases: fences may be upper-case or five backticks long; of two objects only the
    // first counts; a JSON null, empty text and text without JSON give nothing; a quoted brace and
    // a raw line break inside a string both give nothing; non-breaking spaces around the value are
    // ignored.
    const Case cases[] = {
        {"fenced json", "```json\n{\"a\": 1}\n```", Json{{"a", 1}}},
        {"bare fence", "```\n{\"a\": 1}```", Json{{"a", 1}}},
        {"prose around a nested object", "Here: {\"a\": {\"b\": [1, 2]}} as asked.", Json{{"a", {{"b", {1, 2}}}}}},
        {"array", " [1, \"x\"] ", Json{1, "x"}},
        {"text value", "\"just text\"", Json("just text")},
        {"number", "42", Json(42)},
        {"null", "null", std::nullopt},
        {"empty", "", std::nullopt},
        {"no brace", "no JSON here", std::nullopt},
        {"two objects", "{\"a\": 1} {\"b\": 2}", Json{{"a", 1}}},
        {"brace inside a string", "{\"a\": \"}\"} and more", std::nullopt},
        {"unclosed", "{\"a\": {\"b\": 1}", std::nullopt},
        {"upper-case fence", "```JSON\n{\"a\": 1}\n```", Json{{"a", 1}}},
        {"raw line break in a string", "{\"a\": \"line\nbreak\"}", std::nullopt},
        {"non-breaking spaces around", "\u00a0\u2003{\"a\": 1}\u3000", Json{{"a", 1}}},
        {"five backticks", "`````json\n{\"a\": 1}\n```", Json{{"a", 1}}},
    };
    for (const Case& c : cases) {
        const std::optional<Json> found = extract_json(c.text);
        if (!c.expected) {
            // Dereferencing is reached only when something was wrongly found, and then it prints
            // what.
            EXPECT_FALSE(found) << c.name << ": " << found->dump();
        } else {
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(found->dump(), c.expected->dump()) << c.name;
        }
    }
}

TEST(ExtractJson, ReadsNonFiniteNumbers)
{
    // NaN and -Infinity are read as non-finite doubles instead of being refused.
    const std::optional<Json> not_a_number = extract_json("{\"a\": NaN, \"b\": -Infinity}");
    ASSERT_TRUE(not_a_number);
    EXPECT_TRUE(std::isnan(not_a_number->at("a").get<double>()));
    EXPECT_EQ(not_a_number->at("b").get<double>(), -std::numeric_limits<double>::infinity());
}

// JSON that goes past a bound of the parser is refused as such, with the answer's size and none of
// its content, whole or in prose; text that is no JSON stays no JSON, however deep its brackets.
TEST(ExtractJson, RefusesJsonPastABoundOfTheParserRatherThanTakingItForNoJson)
{
    const std::size_t limit = support::MAX_JSON_DEPTH;
    // One level past support::MAX_JSON_DEPTH.
    const std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    // MAX_ANSWER_VALUES + 1 zeros, one past the value bound.
    std::string values = "[0";
    for (std::size_t i = 0; i < support::MAX_ANSWER_VALUES; ++i) values += ",0";
    values += "]";
    const std::string huge_number = "{\"a\": " + std::string(10001, '7') + "}";
    struct Case {
        std::string text;
        std::string error;  // "" when the text holds no JSON
    };
    // Text that starts as JSON and passes a bound throws; the same JSON behind prose counts as no
    // JSON; "{{" never starts JSON, and an unfinished run of brackets is JSON as far as it goes.
    const Case cases[] = {
        {deep, "nested too deeply to read"},
        {"{\"a\": " + deep + "}", "nested too deeply to read"},
        {"Here it is: {\"plan\": " + deep + "} as asked.", ""},  // an example in prose
        {std::string(limit + 1, '['), "nested too deeply to read"},  // unfinished, JSON as far as it goes
        {std::string(limit + 1, '{') + std::string(limit + 1, '}'), ""},  // "{{" is no JSON
        {values, "too large to read"},
        {"See {\"a\": " + values + "} here.", ""},
        {"{\"a\": " + values + "} is the list.", "too large to read"},  // starts as JSON
        {huge_number, "held a number too large to read"},
        {"```json\n{\"a\": [1e400]}\n```", "held a number too large to read"},
        {"JSON such as {\"n\": 1e400} holds a number no double can hold.", ""},
        {"Brackets: " + deep, ""},
        {"[1 2 " + deep + "]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.error.empty()) {
            EXPECT_FALSE(extract_json(c.text));
            continue;
        }
        try {
            extract_json(c.text);
            ADD_FAILURE() << "not refused";
        } catch (const AnswerBeyondBoundError& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(c.error), std::string::npos) << what;
            // The message names the text's full size in bytes.
            EXPECT_NE(what.find("(" + std::to_string(c.text.size()) + " bytes, "), std::string::npos) << what;
            // A short message shows that none of the oversized text is copied in.
            EXPECT_LT(what.size(), 200u);
        }
    }
    // Exactly at the depth bound the value is still read.
    EXPECT_TRUE(extract_json(std::string(limit, '[') + std::string(limit, ']')));
}

// --- the default callable over the host's service ----------------------------------------------

Chat two_messages()
{
    // A system and a user message, used to check that messages pass through unchanged.
    return {{"system", "You are terse."}, {"user", "Say hi"}};
}

TEST(DefaultLlmCallable, ServiceOutcomesBecomeAnswersOrErrors)
{
    AsyncRuntime runtime(1);
    struct Case {
        host::LlmResult result;
        std::optional<std::string> answer;  // else the error text below
        std::string error;
    };
    // A result is a pair of answer and error text: an empty answer with no error is a valid
    // answer, while any error text wins, even alongside an answer.
    const Case cases[] = {
        {{"hello", ""}, "hello", ""},
        {{"", ""}, "", ""},
        {{"", "rate limit reached"}, std::nullopt, "rate limit reached"},
        {{"an answer", "but an error"}, std::nullopt, "but an error"},
    };
    // Made once and reused under each case's factory, so the service is found when each call runs,
    // not when the callable is made.
    LLMCallable call = create_default_llm_callable("scripted", KEY, "model");
    for (const Case& c : cases) {
        host::ScopedLlmServiceFactory factory(host::make_llm_service([c](const host::LlmRequest&) { return c.result; }));
        const auto outcome = run(runtime, call(two_messages(), LlmCallOptions{}));
        if (c.answer) {
            EXPECT_EQ(outcome.value, *c.answer);
        } else {
            EXPECT_EQ(outcome.error_type, "std::runtime_error");
            EXPECT_EQ(outcome.error, c.error);
        }
    }

    // A factory that yields no service makes each call fail with "LLM service not found".
    host::ScopedLlmServiceFactory none([](const host::LlmRequest&) { return host::LlmServicePtr{}; });
    EXPECT_EQ(run(runtime, call(two_messages(), LlmCallOptions{})).error, "LLM service not found");
    Arbiter arbiter(call);
    // Through the arbiter the missing service becomes a planning error, counted once.
    EXPECT_EQ(run(runtime, arbiter.llm_plan("q")).value->at("direct_answer"), "[Planning error: LLM service not found]");
    EXPECT_EQ(arbiter.get_metrics()["total_errors"], 1);
}

TEST(DefaultLlmCallable, ThroughTheRouterTheServiceGetsTheRoutersTemperatureAndTheFactoryLimit)
{
    AsyncRuntime runtime(1);
    std::mutex mutex;
    std::vector<host::LlmRequest> seen;
    // The service may run on a pool thread, so the mutex guards `seen` against the test's reads.
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&](const host::LlmRequest& request) {
        std::lock_guard lock(mutex);
        seen.push_back(request);
        return host::LlmResult::answer("{}");
    }));
    Arbiter arbiter(create_default_llm_callable("openai", KEY, "model-x", "http://127.0.0.1:9/v1"));
    // Temperature 0.9 and a factory limit of 512, with an empty base URL.
    Arbiter warmer(create_default_llm_callable("openai", KEY, "model-x", "", 512), Json::object(), 0.9);
    run(runtime, arbiter.llm_decide(Json::object()));
    run(runtime, warmer.call_llm(two_messages(), {{"max_tokens", 7}, {"seed", 1}}));

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].provider, "openai");
    EXPECT_EQ(seen[0].api_key, KEY);
    EXPECT_EQ(seen[0].model, "model-x");
    EXPECT_EQ(seen[0].base_url, "http://127.0.0.1:9/v1");
    // The request carries the router's temperature; with no limit given to the factory, max_tokens
    // is expected to be 4096.
    EXPECT_EQ(seen[0].temperature, 0.3);
    EXPECT_EQ(seen[0].max_tokens, 4096);
    ASSERT_EQ(seen[0].messages.size(), 2u);
    EXPECT_EQ(seen[0].messages[1].content, "What should we do next?");
    EXPECT_EQ(seen[1].temperature, 0.9);
    // A call's own max_tokens of 7 replaces the factory's 512.
    EXPECT_EQ(seen[1].max_tokens, 7);
    // The messages reach the service exactly as given.
    EXPECT_EQ(seen[1].messages, two_messages());
}

TEST(DefaultLlmCallable, ReplayScriptAnswersAndFails)
{
    AsyncRuntime runtime(1);
    tests::TempDir dir;
    const auto script = dir.path() / "script.json";
    // Three entries: one matching a user message containing "broken" that fails, one matching a
    // system message containing "planner" with an object answer, and one with no condition that
    // answers "plain".
    std::ofstream(script) << R"([
        {"user": "broken", "error": "replayed failure"},
        {"system": "planner", "answer": {"requires_delegation": false, "plan": [], "direct_answer": "from the script"}},
        {"answer": "plain"}
    ])";
    // For replay the credential and model are empty, and the fourth argument is the script's path.
    LLMCallable call = create_default_llm_callable("replay", "", "", script.string());
    // Neither conditional entry matches these messages, so the unconditional one answers.
    EXPECT_EQ(run(runtime, call(two_messages(), LlmCallOptions{})).value, "plain");
    // "broken" is found within the longer user text, so that entry's error is raised.
    EXPECT_EQ(run(runtime, call({{"user", "broken please"}}, LlmCallOptions{})).error, "replayed failure");

    Arbiter arbiter(call);
    // The plan prompt matches neither condition, so "plain" becomes the direct answer.
    EXPECT_EQ(run(runtime, arbiter.llm_plan("q")).value->at("direct_answer"), "plain");
    const auto planner = run(runtime, arbiter.call_llm({{"system", "the planner"}, {"user", "q"}}));
    // An object answer is handed back as JSON text, which extract_json reads again.
    EXPECT_EQ(extract_json(*planner.value)->at("direct_answer"), "from the script");
}

TEST(DefaultLlmCallable, OpenAiServerOverLoopback)
{
    // Two threads, so the blocking HTTP call and the loop can both progress.
    AsyncRuntime runtime(2);
    support::LogCapture log;
    // A body containing "fail" gets a 401 whose message repeats the credential; any other body
    // gets a completion.
    tests::LoopbackServer server([](const httplib::Request& request, httplib::Response& response) {
        if (request.body.find("fail") != std::string::npos) {
            response.status = 401;
            response.set_content(R"({"error": {"message": "Incorrect API key provided: )" + KEY + R"("}})",
                                 "application/json");
            return;
        }
        response.set_content(tests::completion("hi from the server").dump(), "application/json");
    });
    LLMCallable call = create_default_llm_callable("openai", KEY, "test-model", server.base_url(), 321);

    // The request body has the model, the messages, the call's temperature and the factory's limit
    // of 321.
    EXPECT_EQ(run(runtime, call(two_messages(), LlmCallOptions{.temperature = 0.25, .max_tokens = std::nullopt, .extra = Json::object()})).value, "hi from the server");
    const Json messages = Json::array({{{"role", "system"}, {"content", "You are terse."}}, {{"role", "user"}, {"content", "Say hi"}}});
    EXPECT_EQ(Json::parse(server.last_request().body),
              (Json{{"model", "test-model"}, {"messages", messages}, {"temperature", 0.25}, {"max_tokens", 321}}));
    // The credential goes only in the Authorization header.
    EXPECT_EQ(server.last_request().get_header_value("Authorization"), "Bearer " + KEY);

    // A token limit of the call replaces the factory's; other options never reach the server.
    LlmCallOptions options{.temperature = 0.5, .max_tokens = 99, .extra = {{"top_p", 0.9}, {"stop", {"x"}}}};
    EXPECT_TRUE(run(runtime, call(two_messages(), options)).ok());
    EXPECT_EQ(Json::parse(server.last_request().body),
              (Json{{"model", "test-model"}, {"messages", messages}, {"temperature", 0.5}, {"max_tokens", 99}}));

    // A refused key: the error names the cause, never the key, on every road.
    Arbiter arbiter(call, Json::object(), 0.3, 10.0);
    // The refusal is raised as std::runtime_error naming the cause, without the credential.
    const auto failed = run(runtime, arbiter.call_llm({{"user", "fail"}}));
    EXPECT_EQ(failed.error_type, "std::runtime_error");
    EXPECT_NE(failed.error.find("unauthorized"), std::string::npos) << failed.error;
    EXPECT_EQ(failed.error.find(KEY), std::string::npos) << failed.error;
    // The plan's fail-safe answer carries the error text, and so must not hold the credential
    // either.
    const auto plan = run(runtime, arbiter.llm_plan("fail"));
    EXPECT_EQ(plan.value->at("direct_answer").get<std::string>().find(KEY), std::string::npos);
    EXPECT_EQ(log.joined().find(KEY), std::string::npos);
    EXPECT_EQ(arbiter.get_metrics().dump().find(KEY), std::string::npos);
    // Both refused calls count as errors.
    EXPECT_EQ(arbiter.get_metrics()["total_errors"], 2);
}

}  // namespace
}  // namespace quorix::agents::async_core
