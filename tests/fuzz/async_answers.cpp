// LLM answers as the async core reads them: the JSON the router finds in a text, and one request
// carried through "main", "coder", "code_reviewer" and a third specialist, "tester", with every LLM
// call answered from the input. The input holds up to five parts, separated by lines "%%": the
// answers for planning, routing, the loop decision, the summary and the specialists' tasks, in this
// order; a part left out is the first one. A part may hold several answers, separated by lines "&&",
// which calls of its kind get in turn, round and round. Whatever they say, the request is answered exactly once, the
// traffic it causes stays within a bound set by the size of the plan, and then the loop goes quiet.
// Rounds and waits are short (3 rounds, a 50 ms watchdog), so a dropped task ends quickly.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "quorix/agents/async_core/agents/artisan.h"
#include "quorix/agents/async_core/agents/assessor.h"
#include "quorix/agents/async_core/agents/helmsman.h"
#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/catalog.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/agents/async_core/toolchest.h"
#include "quorix/host/async_switchyard.h"

// g++ 12 inlines Asio's coroutine frame allocation into the coroutines here and then reports the
// frame's matching delete as a mismatch: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace quorix;
using namespace quorix::agents::async_core;
using namespace quorix::agents::async_core::agents;
using namespace std::chrono_literals;

constexpr std::int64_t ROUNDS = 3;
constexpr double WATCHDOG_SECONDS = 0.05;
constexpr auto QUIET = 30ms;         // no traffic for this long after the answer: the run is over
constexpr auto DEADLINE = 20s;       // no answer by then is a finding
constexpr std::size_t PARTS = 5;     // plan, route, decide, summarize, task

// `text` cut at each `separator`, at most `most` pieces (the last keeps the rest).
std::vector<std::string> cut(const std::string& text, std::string_view separator, std::size_t most)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (pieces.size() + 1 < most) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::size_t kind_of(const std::string& system)
{
    if (system.find("decompose the user's request") != std::string::npos) return 0;
    if (system.find("routing controller for agent") != std::string::npos) return 1;
    if (system.find("loop controller") != std::string::npos) return 2;
    if (system.find("Synthesize them into") != std::string::npos) return 3;
    return 4;
}

// Everything here is touched on the loop only.
struct Run {
    std::vector<std::vector<std::string>> answers;  // per kind, in turn
    std::vector<std::size_t> calls_of_kind = std::vector<std::size_t>(PARTS);
    std::size_t llm_calls = 0;
    std::size_t messages = 0;  // published on the hub
    std::size_t answered = 0;  // results that reached "user"
};

asio::awaitable<std::string> answer(std::shared_ptr<Run> run, std::vector<ChatMessage> chat, LlmCallOptions)
{
    ++run->llm_calls;
    const std::size_t kind = kind_of(chat.front().content);
    const auto& turns = run->answers[kind];
    co_return turns[run->calls_of_kind[kind]++ % turns.size()];
}

// A third specialist, so a task can be passed on round a ring of agents.
class Tester : public AsyncSpecialist {
public:
    Tester(std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
           std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter)
        : AsyncSpecialist({.name = "tester", .role = "Testing specialist", .identity = "You write tests.",
                           .log_prefix = "Tester", .logger_name = "quorix.fuzz.tester"},
                          std::move(hub), std::move(tally), std::move(catalog), std::move(arbiter), {})
    {
    }
};

[[noreturn]] void finding(const char* what, const Run& run)
{
    std::fprintf(stderr, "async_answers: %s (%zu LLM calls, %zu messages, %zu answers)\n", what, run.llm_calls,
                 run.messages, run.answered);
    std::abort();
}

// The most messages the run may publish: per round, each step's task may be passed on three times
// and is answered once, and a revision round also asks the three specialists that may have
// answered in place of those the plan named. Every step is a JSON object, so the plan has no more
// steps than it has "{".
std::size_t message_bound(const std::string& plan)
{
    std::size_t steps = 1;
    for (char c : plan) steps += c == '{';
    return 2 + static_cast<std::size_t>(ROUNDS) * 5 * (steps + 3);
}

// Waits on the loop until the request is answered and the traffic has stopped, checking the bounds
// as it goes.
asio::awaitable<void> settle(std::shared_ptr<Run> run, std::size_t most_messages)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    std::size_t seen = 0;
    for (;;) {
        timer.expires_after(QUIET);
        co_await timer.async_wait(asio::use_awaitable);
        if (run->messages > most_messages) finding("unbounded traffic", *run);
        if (run->answered > 1) finding("answered more than once", *run);
        if (run->answered == 1 && run->messages == seen) co_return;
        if (std::chrono::steady_clock::now() > deadline) finding("no answer", *run);
        seen = run->messages;
    }
}

void run_team(const std::string& text)
{
    auto run = std::make_shared<Run>();
    std::vector<std::string> parts = cut(text, "\n%%\n", PARTS);
    while (parts.size() < PARTS) parts.push_back(parts.front());
    for (const auto& part : parts) run->answers.push_back(cut(part, "\n&&\n", part.size() + 1));
    const std::size_t most_messages = message_bound(parts.front());

    auto runtime = std::make_unique<AsyncRuntime>(1);
    {
        auto hub = std::make_shared<host::AsyncSwitchyard>(runtime->executor());
        hub->set_observer([run](const AsyncMessage&) { ++run->messages; });
        hub->attach_callback("user", [run](const AsyncMessage& message) {
            if (message.type == MSG_TYPE_RESULT) ++run->answered;
        });
        auto tally = std::make_shared<Tally>(ROUNDS);
        auto catalog = std::make_shared<AsyncCatalog>();
        catalog->register_many(get_toolchest());
        Json known = Json{{"coder", "Coding"}, {"code_reviewer", "Review"}, {"tester", "Testing"}};
        auto arbiter = std::make_shared<Arbiter>(
            [run](std::vector<ChatMessage> chat, LlmCallOptions options) {
                return answer(run, std::move(chat), std::move(options));
            },
            known);
        HelmsmanOptions options;
        options.session_timeout_seconds = WATCHDOG_SECONDS;
        std::vector<std::shared_ptr<host::AsyncWorkbench>> team{
            std::make_shared<AsyncHelmsman>(hub, tally, catalog, arbiter, options),
            std::make_shared<AsyncArtisan>(hub, tally, catalog, arbiter),
            std::make_shared<AsyncAssessor>(hub, tally, catalog, arbiter),
            std::make_shared<Tester>(hub, tally, catalog, arbiter)};
        for (auto& agent : team) agent->start();

        runtime->block_on(hub->publish(AsyncMessage::task(
            "user", "main", Json{{"task", "Write f"}, {"input", "Write f"}, {"context", ""}})));

        runtime->block_on(settle(run, most_messages));
        runtime->stop();  // before the team, the hub and the rest go; the runtime after them
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)fuzz::scratch_dir();  // quiet logs, no real HOME
    const std::string text = fuzz::text_of(data, size);
    try {
        (void)extract_json(text);
    } catch (const AnswerBeyondBoundError&) {
        // JSON past a bound of the parser: the one refusal extract_json makes.
    }
    run_team(text);
    return 0;
}
