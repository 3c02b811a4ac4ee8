// The async router's own cost around one LLM call: decisions per second through Arbiter with an
// LLM callable that answers at once (prompt filling, the time-out race, JSON extraction and the
// decision's keys), the same through the default callable with a host service that answers at
// once (adding the hand-off to the thread pool and back), and the added latency of one such
// hand-off alone. Each benchmark runs batches of 1000 calls one after the other inside one
// coroutine on the runtime's loop, so the cost of reaching the loop is left out; the time of a
// batch in milliseconds is the time of one call in microseconds.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/host/llm_service.h"
#include "quorix/support/logging.h"

namespace {

using namespace quorix::agents::async_core;
using quorix::Json;

constexpr int CALLS_PER_BATCH = 1000;

const char* const PLAN_ANSWER = R"({"requires_delegation": true, "plan": [
    {"agent": "coder", "task": "Write the parser", "depends_on": []},
    {"agent": "code_reviewer", "task": "Review the parser", "depends_on": [0]}]})";
const char* const ROUTE_ANSWER = "```json\n{\"action\": \"execute\", \"target_agent\": \"\", \"reason\": \"mine\"}\n```";
const char* const DECIDE_ANSWER = R"(Decision: {"action": "approve", "feedback": "", "reason": "tests pass"})";

// Answers each decision's prompt as an LLM would, at once.
std::string instant_answer(const std::vector<ChatMessage>& chat)
{
    const std::string& system = chat.front().content;
    if (system.starts_with("You are the Orchestrator agent for")) return PLAN_ANSWER;
    if (system.starts_with("You are a routing controller")) return ROUTE_ANSWER;
    if (system.starts_with("You are a loop controller")) return DECIDE_ANSWER;
    return "The final answer.";
}

asio::awaitable<std::string> instant_call(std::vector<ChatMessage> chat, LlmCallOptions)
{
    co_return instant_answer(chat);
}

Json agents()
{
    return {{"coder", "writes and fixes code"}, {"code_reviewer", "reviews code for faults"}, {"writer", "writes texts"}};
}

Json task_message()
{
    return {{"message_id", "6f1c0d3e-1111-4a55-9c3e-0123456789ab"},
            {"task_id", "0c2b4e7a-2222-4b66-8d4f-0123456789ab"},
            {"session_id", "s-1"},
            {"from", "main"},
            {"to", "coder"},
            {"type", "task"},
            {"priority", "medium"},
            {"payload", {{"task", "Write a JSON parser"}, {"input", "RFC 8259"}, {"context", "C++20"}}},
            {"status", "pending"}};
}

Json session_info()
{
    return {{"iteration", 2},
            {"max_iterations", 10},
            {"agents", {"coder", "code_reviewer"}},
            {"task", "Write a JSON parser"},
            {"current_results", {{"coder", std::string(2000, 'c')}, {"code_reviewer", std::string(500, 'r')}}}};
}

// Runs `count` decisions of one kind one after the other; 0 = plan, 1 = route, 2 = decide, 3 = summarize.
asio::awaitable<void> decisions(Arbiter* arbiter, int kind, int count)
{
    const Json outputs = {{"coder", std::string(2000, 'c')}, {"code_reviewer", std::string(500, 'r')}};
    for (int i = 0; i < count; ++i) {
        switch (kind) {
        case 0: benchmark::DoNotOptimize(co_await arbiter->llm_plan("Write a JSON parser and review it", "C++20")); break;
        case 1: benchmark::DoNotOptimize(co_await arbiter->llm_route("coder", "writes code", task_message())); break;
        case 2: benchmark::DoNotOptimize(co_await arbiter->llm_decide(session_info())); break;
        default: benchmark::DoNotOptimize(co_await arbiter->llm_summarize("Write a JSON parser", outputs)); break;
        }
    }
}

const char* const KIND_NAMES[] = {"plan", "route", "decide", "summarize"};

void run_decisions(benchmark::State& state, LLMCallable call)
{
    AsyncRuntime runtime;
    Arbiter arbiter(std::move(call), agents());
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(KIND_NAMES[kind]);
    for (auto _ : state) runtime.block_on(decisions(&arbiter, kind, CALLS_PER_BATCH));
    state.SetItemsProcessed(state.iterations() * CALLS_PER_BATCH);
    state.counters["decisions_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * CALLS_PER_BATCH), benchmark::Counter::kIsRate);
    if (arbiter.get_metrics()["total_errors"] != 0) state.SkipWithError("a decision failed");
}

void BM_DecisionInstantCallable(benchmark::State& state)
{
    run_decisions(state, [](std::vector<ChatMessage> chat, LlmCallOptions options) {
        return instant_call(std::move(chat), std::move(options));
    });
}
BENCHMARK(BM_DecisionInstantCallable)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecisionDefaultCallable(benchmark::State& state)
{
    quorix::host::ScopedLlmServiceFactory factory(quorix::host::make_llm_service(
        [](const quorix::host::LlmRequest& request) { return quorix::host::LlmResult::answer(instant_answer(request.messages)); }));
    run_decisions(state, create_default_llm_callable("instant", "", "instant-model"));
}
BENCHMARK(BM_DecisionDefaultCallable)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One blocking call handed to the pool and resumed on the loop, against the same call made
// directly on the loop.
asio::awaitable<void> hand_offs(int count, bool through_pool)
{
    for (int i = 0; i < count; ++i) {
        auto work = [i] { return i * 2; };
        if (through_pool) benchmark::DoNotOptimize(co_await run_blocking(std::move(work)));
        else benchmark::DoNotOptimize(work());
    }
}

void BM_PoolHandOff(benchmark::State& state)
{
    AsyncRuntime runtime;
    const bool through_pool = state.range(0) != 0;
    state.SetLabel(through_pool ? "run_blocking" : "direct");
    for (auto _ : state) runtime.block_on(hand_offs(CALLS_PER_BATCH, through_pool));
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * CALLS_PER_BATCH), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PoolHandOff)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    quorix::support::set_console_logging(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
