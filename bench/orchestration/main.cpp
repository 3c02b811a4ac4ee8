// Throughput of the main orchestrator: requests through the real hub, blackboard and worker agents,
// each planned into five tasks on two dependency levels, with an LLM that answers at once and the
// agents' queue drain set to 1 ms. Reports requests per second (wall clock) and the process CPU
// time per request, all threads included. BM_FiveTaskRequest/1 sends one request after the other;
// BM_FiveTaskRequest/8 sends eight at once and waits for their eight answers before the next eight.

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include "quorix/agents/builtin/auditor.h"
#include "quorix/agents/builtin/conductor.h"
#include "quorix/agents/builtin/penman.h"
#include "quorix/agents/builtin/sleuth.h"
#include "quorix/agents/switchyard.h"
#include "quorix/host/llm_service.h"
#include "quorix/support/logging.h"

namespace {

using quorix::agents::AgentMessage;
using quorix::agents::Switchyard;
using quorix::agents::WorkerAgent;
using namespace quorix::agents::builtin;

// Three independent tasks, then two that wait for them.
const char* const FIVE_TASK_PLAN = R"({"tasks": [
    {"agent": "writer", "title": "Draft", "input": "draft it"},
    {"agent": "analysis", "title": "Research", "input": "find the facts"},
    {"agent": "code_reviewer", "title": "Review", "input": "check the code"},
    {"agent": "writer", "title": "Final text", "input": "write it up", "depends_on": [0, 1]},
    {"agent": "analysis", "title": "Risks", "input": "list the risks", "depends_on": [2]}
]})";

quorix::host::LlmResult instant_answer(const quorix::host::LlmRequest& request)
{
    const std::string& system = request.messages.front().content;
    if (system == Helmsman::PLAN_SYSTEM) return quorix::host::LlmResult::answer(FIVE_TASK_PLAN);
    if (system == Helmsman::SYNTHESIS_SYSTEM) return quorix::host::LlmResult::answer("The final answer.");
    return quorix::host::LlmResult::answer("A worker's answer.");
}

double process_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_FiveTaskRequest(benchmark::State& state)
{
    quorix::host::ScopedLlmServiceFactory factory(quorix::host::make_llm_service(instant_answer));
    WorkerAgent::set_default_timings(
        {.drain_interval_ms = 1, .heartbeat_interval_ms = 5000, .retry_backoff_base_ms = 2000, .cleanup_wait_ms = 2000});
    Helmsman main;
    Penman writer;
    Sleuth analysis;
    Auditor reviewer;
    for (WorkerAgent* agent : {static_cast<WorkerAgent*>(&main), static_cast<WorkerAgent*>(&writer),
                               static_cast<WorkerAgent*>(&analysis), static_cast<WorkerAgent*>(&reviewer)})
        agent->configure_llm("instant", "", "instant-model");

    const int in_flight = static_cast<int>(state.range(0));
    QEventLoop loop;
    int answered = 0;
    int outstanding = 0;
    QObject::connect(&main, &Helmsman::final_answer_ready, &loop, [&] {
        ++answered;
        if (--outstanding == 0) loop.quit();
    });
    QTimer give_up;  // a request that never ends stops the run instead of hanging it
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, &loop, [&] { loop.exit(1); });

    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        outstanding = in_flight;
        for (int i = 0; i < in_flight; ++i)
            Switchyard::instance().send(
                AgentMessage::create("bench", "main", "task", "Announce the release", "Five steps"));
        give_up.start(10000);
        if (loop.exec() != 0) {
            state.SkipWithError("a batch of requests got no final answers within 10 s");
            break;
        }
        give_up.stop();
    }
    const double cpu_seconds = process_cpu_seconds() - cpu_start;

    state.SetItemsProcessed(answered);
    state.counters["requests_per_s"] = benchmark::Counter(answered, benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_request"] = answered > 0 ? cpu_seconds * 1000.0 / answered : 0.0;
    for (WorkerAgent* agent : {static_cast<WorkerAgent*>(&main), static_cast<WorkerAgent*>(&writer),
                               static_cast<WorkerAgent*>(&analysis), static_cast<WorkerAgent*>(&reviewer)})
        agent->cleanup();
}
BENCHMARK(BM_FiveTaskRequest)->ArgName("in_flight")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv)
{
    // The blackboard's project files go to a temporary home (under $TMPDIR), never to the real
    // ~/.quorix; the file system it is on weighs on the figures, since every blackboard change
    // rewrites a project file.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    quorix::support::set_console_logging(false);

    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
