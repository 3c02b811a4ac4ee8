// Throughput of the async team: requests from "user" to "main" through the real hub, Tally,
// registry, router and agents, each planned into five steps (for "coder" and "code_reviewer"),
// approved at the first decision and summarized: 13 LLM calls per request, made by a callable that
// answers at once on the loop. Requests run one after the other, or with 32 in flight (a new one
// goes out as each is answered). Reports requests per second (wall clock) and the process CPU time
// per request, all threads included. A third run gives one step of every request an LLM call that
// blocks a pool thread far beyond a short time-out: the call is abandoned and the loop goes on.
//
// Two memory runs: one request whose every loop decision is "revise" with feedback of several MB,
// to the round limit, reporting the process's peak resident memory; and 100,000 requests in a row,
// reporting the resident memory along the way, with finished sessions swept out on the runtime's
// timer and without.

// g++ 12 inlines Asio's coroutine frame allocation into the coroutines here and then reports the
// frame's matching delete as a mismatch: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "quorix/agents/async_core/agents/artisan.h"
#include "quorix/agents/async_core/agents/assessor.h"
#include "quorix/agents/async_core/agents/helmsman.h"
#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/catalog.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/agents/async_core/toolchest.h"
#include "quorix/host/async_switchyard.h"
#include "quorix/support/logging.h"

#include "bench_env.h"

namespace {

using namespace quorix::agents::async_core;
using quorix::Json;
using quorix::agents::async_core::agents::AsyncArtisan;
using quorix::agents::async_core::agents::AsyncAssessor;
using quorix::agents::async_core::agents::AsyncHelmsman;
using quorix::agents::async_core::agents::HelmsmanOptions;
using quorix::host::AsyncSwitchyard;

const char* const FIVE_STEP_PLAN = R"({"requires_delegation": true, "plan": [
    {"agent": "coder", "task": "Write the parser", "depends_on": []},
    {"agent": "coder", "task": "Write the tests", "depends_on": []},
    {"agent": "code_reviewer", "task": "Review the parser", "depends_on": [0]},
    {"agent": "coder", "task": "Write the docs", "depends_on": [0]},
    {"agent": "code_reviewer", "task": "Review the tests", "depends_on": [1]}
], "direct_answer": ""})";

// How long the one slow call of a request blocks its pool thread; none: every call is instant.
struct Slowness {
    std::chrono::milliseconds block{0};
};

std::string instant_answer(const std::string& system, const std::string& user)
{
    if (system.find("decompose the user's request") != std::string::npos) return FIVE_STEP_PLAN;
    if (system.find("routing controller") != std::string::npos)
        return R"({"action": "execute", "target_agent": "", "reason": "mine"})";
    if (system.find("loop controller") != std::string::npos)
        return R"({"action": "approve", "feedback": "", "reason": "good"})";
    if (system.find("Synthesize them into") != std::string::npos) return "The final answer.";
    return "A specialist's answer to " + user.substr(0, 40);
}

asio::awaitable<std::string> llm_call(std::shared_ptr<const Slowness> slowness, std::vector<ChatMessage> chat,
                                      LlmCallOptions)
{
    const std::string& system = chat.front().content;
    const std::string& user = chat.back().content;
    if (slowness->block.count() && user.rfind("## Task\nWrite the docs", 0) == 0) {
        auto stuck = [block = slowness->block] {
            std::this_thread::sleep_for(block);
            return std::string("too late");
        };
        co_return co_await run_blocking(std::move(stuck));
    }
    co_return instant_answer(system, user);
}

LLMCallable five_step_callable(Slowness slowness)
{
    auto shared_slowness = std::make_shared<const Slowness>(slowness);
    return [shared_slowness](std::vector<ChatMessage> chat, LlmCallOptions options) {
        return llm_call(shared_slowness, std::move(chat), std::move(options));
    };
}

// An LLM that plans one step for "coder" and one for "code_reviewer" and decides "revise" with the
// same large feedback every round, so a request runs to the round limit. Each decision is a new
// text, as an LLM's answer is.
struct Reviser {
    std::string decision;
    std::atomic<int> decisions{0};
};

asio::awaitable<std::string> revise_call(std::shared_ptr<Reviser> reviser, std::vector<ChatMessage> chat,
                                         LlmCallOptions)
{
    const std::string& system = chat.front().content;
    if (system.find("decompose the user's request") != std::string::npos)
        co_return R"({"requires_delegation": true, "plan": [
            {"agent": "coder", "task": "Write the parser"},
            {"agent": "code_reviewer", "task": "Review the parser"}], "direct_answer": ""})";
    if (system.find("routing controller") != std::string::npos)
        co_return R"({"action": "execute", "target_agent": "", "reason": "mine"})";
    if (system.find("loop controller") != std::string::npos) {
        ++reviser->decisions;
        co_return std::string(reviser->decision);
    }
    if (system.find("Synthesize them into") != std::string::npos) co_return "The final answer.";
    co_return "A specialist's answer.";
}

LLMCallable revise_callable(std::shared_ptr<Reviser> reviser)
{
    return [reviser](std::vector<ChatMessage> chat, LlmCallOptions options) {
        return revise_call(reviser, std::move(chat), std::move(options));
    };
}

double process_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// The async team on its loop, and a closed loop of requests: `in_flight` at a time, a new one as
// each is answered, until a batch is done.
class Team {
public:
    Team(LLMCallable callable, Timeout llm_timeout, SessionSweep sweep = {})
    {
        hub = std::make_shared<AsyncSwitchyard>(runtime->executor());
        tally = std::make_shared<Tally>();
        runtime->sweep_sessions(tally, sweep);
        auto catalog = std::make_shared<AsyncCatalog>();
        catalog->register_many(get_toolchest());
        Json workers{{"coder", std::string(AsyncArtisan::ROLE)}, {"code_reviewer", std::string(AsyncAssessor::ROLE)}};
        auto arbiter = std::make_shared<Arbiter>(std::move(callable), workers, Arbiter::DEFAULT_TEMPERATURE, llm_timeout);
        agents.push_back(std::make_shared<AsyncHelmsman>(hub, tally, catalog, arbiter, HelmsmanOptions{}));
        agents.push_back(std::make_shared<AsyncArtisan>(hub, tally, catalog, arbiter));
        agents.push_back(std::make_shared<AsyncAssessor>(hub, tally, catalog, arbiter));
        for (auto& agent : agents) agent->start();
        hub->attach_callback("user", [this](const AsyncMessage&) { on_answer(); });
    }
    ~Team() { runtime->stop(); }  // the loop stops before the agents go; the runtime goes after them

    // Sends `total` requests, `in_flight` at a time; returns once all are answered (false when
    // `limit` passes without the end).
    bool run_batch(int total, int in_flight, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::promise<void> finished;
        auto done = finished.get_future();
        asio::post(runtime->executor(), [&] {
            _done = &finished;
            _to_send = total;
            _outstanding = 0;
            for (int i = 0; i < in_flight && _to_send > 0; ++i) send_one();
        });
        if (done.wait_for(limit) == std::future_status::ready) return true;
        // Nobody may set the promise once this frame is gone.
        runtime->block_on(forget_batch());
        return false;
    }

    // Drops the finished sessions at once, as a long-running host does from time to time.
    void drop_finished_sessions()
    {
        asio::post(runtime->executor(), [this] { tally->cleanup_completed(0.0); });
    }

    std::size_t kept_sessions()
    {
        return runtime->block_on(count_sessions());
    }

    std::unique_ptr<AsyncRuntime> runtime = std::make_unique<AsyncRuntime>();
    std::shared_ptr<AsyncSwitchyard> hub;
    std::shared_ptr<Tally> tally;

private:
    void send_one()
    {
        --_to_send;
        ++_outstanding;
        AsyncMessage request = AsyncMessage::task("user", "main", Json{{"task", "Build the parser"}, {"input", "Build the parser"}, {"context", ""}});
        asio::co_spawn(runtime->executor(), hub->publish(std::move(request)), asio::detached);
    }

    void on_answer()
    {
        --_outstanding;
        if (_to_send > 0) send_one();
        else if (_outstanding == 0 && _done) std::exchange(_done, nullptr)->set_value();
    }

    asio::awaitable<void> forget_batch()
    {
        _done = nullptr;
        co_return;
    }

    asio::awaitable<std::size_t> count_sessions()
    {
        co_return tally->get_all_sessions().size();
    }

    std::vector<std::shared_ptr<quorix::host::AsyncWorkbench>> agents;
    std::promise<void>* _done = nullptr;
    int _to_send = 0;
    int _outstanding = 0;
};

void run(benchmark::State& state, Slowness slowness, Timeout llm_timeout)
{
    const int in_flight = static_cast<int>(state.range(0));
    const int batch = std::max(64, in_flight * 4);
    Team team(five_step_callable(slowness), llm_timeout);
    team.run_batch(in_flight, in_flight);  // warm-up

    long answered = 0;
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        if (!team.run_batch(batch, in_flight)) {
            state.SkipWithError("a batch got no answers within 30 s");
            break;
        }
        answered += batch;
        team.drop_finished_sessions();
    }
    const double cpu_seconds = process_cpu_seconds() - cpu_start;
    state.SetItemsProcessed(answered);
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_request"] = answered > 0 ? cpu_seconds * 1000.0 / static_cast<double>(answered) : 0.0;
}

// Every call answers at once.
void BM_FiveStepRequest(benchmark::State& state)
{
    run(state, Slowness{}, Arbiter::DEFAULT_TIMEOUT);
}
BENCHMARK(BM_FiveStepRequest)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One call per request blocks a pool thread for 100 ms against a 5 ms time-out.
void BM_FiveStepRequestWithAnAbandonedCall(benchmark::State& state)
{
    run(state, Slowness{std::chrono::milliseconds(100)}, 0.005);
}
// A few batches only: each abandoned call still holds a pool thread for its 100 ms, so the pool
// works them off long after their requests were answered.
BENCHMARK(BM_FiveStepRequestWithAnAbandonedCall)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One request, every decision "revise" with range(0) MB of feedback, to the default limit of 10
// rounds (9 revisions). Peak resident memory of the whole process, counted from the start of the
// run; the baseline is what the process held before it.
void BM_ReviseRoundsWithLargeFeedback(benchmark::State& state)
{
    const std::size_t feedback_bytes = static_cast<std::size_t>(state.range(0)) << 20;
    auto reviser = std::make_shared<Reviser>();
    reviser->decision = R"({"action": "revise", "feedback": ")" + std::string(feedback_bytes, 'f') +
        R"(", "reason": "not yet"})";
    Team team(revise_callable(reviser), Arbiter::DEFAULT_TIMEOUT);

    const long baseline = quorix::bench::resident_kib();
    if (!quorix::bench::reset_peak_resident()) {
        state.SkipWithError("the kernel does not let the peak be reset");
        return;
    }
    for (auto _ : state) {
        if (!team.run_batch(1, 1, std::chrono::seconds(900))) {
            state.SkipWithError("the request got no answer within 900 s");
            return;
        }
    }
    state.counters["peak_rss_mib"] = mib(quorix::bench::peak_resident_kib());
    state.counters["baseline_rss_mib"] = mib(baseline);
    state.counters["revisions"] = reviser->decisions.load();
}
BENCHMARK(BM_ReviseRoundsWithLargeFeedback)->Arg(5)->Arg(20)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// 100,000 five-step requests, 32 in flight; resident memory after 10,000 and after 100,000, and
// the sessions still kept at the end. range(0) 0: the runtime's default sweep, which keeps finished
// sessions for an hour, so none goes within the run; 1: a sweep every 0.5 s of sessions finished
// for 1 s, to show what the default does to a host after its first hour.
void BM_HundredThousandRequests(benchmark::State& state)
{
    constexpr int STEP = 10'000;
    constexpr int TOTAL = 100'000;
    const SessionSweep sweep =
        state.range(0) ? SessionSweep{.interval_seconds = 0.5, .max_age_seconds = 1.0} : SessionSweep{};
    Team team(five_step_callable(Slowness{}), Arbiter::DEFAULT_TIMEOUT, sweep);
    team.run_batch(1000, 32);  // warm-up

    long after_first = 0;
    long at_end = 0;
    for (auto _ : state) {
        for (int sent = 0; sent < TOTAL; sent += STEP) {
            if (!team.run_batch(STEP, 32)) {
                state.SkipWithError("a batch got no answers within 30 s");
                return;
            }
            if (sent == 0) after_first = quorix::bench::resident_kib();
        }
        at_end = quorix::bench::resident_kib();
    }
    state.counters["rss_mib_after_10k"] = mib(after_first);
    state.counters["rss_mib_after_100k"] = mib(at_end);
    state.counters["kib_per_request_after_10k"] =
        static_cast<double>(at_end - after_first) / static_cast<double>(TOTAL - STEP);
    state.counters["sessions_kept"] = static_cast<double>(team.kept_sessions());
}
BENCHMARK(BM_HundredThousandRequests)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    quorix::support::set_console_logging(false);
    quorix::support::set_log_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
