// Peak memory of the real program, `quorix ask --async` (and, for the plans, `quorix ask` and
// `quorix ask --manager`), run as a process of its own against an OpenAI-compatible server on the
// loopback interface that this bench runs, so that only the program is measured: its peak
// resident memory is what the kernel reports for it when it ends (wait4's ru_maxrss, taken by a
// small launcher; see `launch`). What the in-process bench cannot show is all here: the HTTP
// bodies, their parse, the answer texts and the request bodies built from the prompts.
//
// The server answers by the system prompt of each request: a plan with one step for "coder" and
// one for "code_reviewer", "execute" to every routing question, a short answer to every task, the
// loop decision of the case, and a one-line summary.
//   ProgramRevise/<N>   every loop decision is "revise" with N MB of feedback, to the round limit
//   ProgramArrayTask/<N>  the coder's step has for its "task" a JSON array of N empty objects:
//                       9 million (a 27 MB answer) or 490,000, just under the bound of values
//                       an answer may hold; the decision approves at once
//   SignalArrayTask/<N>, ManagerArrayTask/<N>  the same plan for the signal-driven road: "main"'s
//                       or the manager's plan has one task for "coder" whose "input" is that array
//
//   build/bench/async_memory/async_memory [--benchmark_filter=...] [--benchmark_repetitions=3]
// QUORIX_PROGRAM=<path> runs another build of the program instead of this tree's.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "quorix/support/json.h"

#include "bench_env.h"

extern char** environ;

namespace {

using quorix::Json;

// An OpenAI-style chat completion body whose first choice says `content`.
std::string completion_body(const std::string& content)
{
    return Json{{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"choices", Json::array({Json{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}}
        .dump();
}

// What the server answers, each body written once before the run.
struct Script {
    std::string plan;
    std::string signal_plan = completion_body(R"({"tasks": []})");  // of "main" and of the manager
    std::string route = completion_body(R"({"action": "execute", "target_agent": "", "reason": "mine"})");
    std::string decide;
    std::string summary = completion_body("The final answer.");
    std::string work = completion_body("A specialist's answer.");
};

std::string plan_answer(const std::string& coder_task)
{
    return R"({"requires_delegation": true, "plan": [{"agent": "coder", "task": )" + coder_task +
        R"(}, {"agent": "code_reviewer", "task": "Review the parser"}], "direct_answer": ""})";
}

Script revise_script(std::size_t feedback_bytes)
{
    Script script;
    script.plan = completion_body(plan_answer(R"("Write the parser")"));
    script.decide = completion_body(R"({"action": "revise", "feedback": ")" + std::string(feedback_bytes, 'f') +
                                    R"(", "reason": "not yet"})");
    return script;
}

Script array_task_script(std::size_t elements)
{
    std::string array;
    array.reserve(elements * 3 + 2);
    array += '[';
    for (std::size_t i = 0; i < elements; ++i) array += i ? ",{}" : "{}";
    array += ']';
    Script script;
    script.plan = completion_body(plan_answer(array));
    script.signal_plan =
        completion_body(R"({"project_title": "Parser", "tasks": [{"agent": "coder", "title": "Build the parser", "input": )" +
                        array + "}]}");
    script.decide = completion_body(R"({"action": "approve", "feedback": "", "reason": "good"})");
    return script;
}

// The loopback server, answering by the start of the system prompt (the first bytes of the body).
class ScriptedServer {
public:
    explicit ScriptedServer(Script script) : _script(std::move(script))
    {
        _server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            ++calls;
            request_bytes += request.body.size();
            const std::string_view head = std::string_view(request.body).substr(0, 1024);
            const std::string* body = &_script.work;
            if (head.find("decompose the user's request") != std::string_view::npos) body = &_script.plan;
            else if (head.find("routing controller") != std::string_view::npos) body = &_script.route;
            else if (head.find("loop controller") != std::string_view::npos) body = &_script.decide;
            else if (head.find("Synthesize them into") != std::string_view::npos) body = &_script.summary;
            else if (head.find("You are the Orchestrator agent") != std::string_view::npos) body = &_script.signal_plan;
            // The manager's planning request names its task after its long system prompt.
            else if (request.body.find("Produce the task-decomposition JSON plan") != std::string::npos)
                body = &_script.signal_plan;
            response.set_content(*body, "application/json");
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedServer()
    {
        _server.stop();
        _thread.join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/v1"; }

    std::atomic<int> calls{0};
    std::atomic<std::size_t> request_bytes{0};

private:
    Script _script;
    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
};

struct ProgramRun {
    int exit_code = -1;
    long peak_kib = 0;
    double seconds = 0;
    bool answered = false;  // the output has its final answer (the manager's: its results)
    bool too_large = false;  // the output says the plan was too large to read
    std::string failure;    // why the program could not be run
};

// The roads of `quorix ask`, by the option that chooses each.
enum class Road { async_core, main, manager };

// A process started from this one reports, as its peak, this process's peak as well: the kernel
// hands the peak of the memory a process had before its exec on to the program it runs, and a
// child made by fork or posix_spawn starts with this process's memory. So the program is started
// by a launcher, this bench's binary run afresh (small), which reports what the kernel says of
// the program alone: `async_memory --launch <report file> <program> <arguments...>`.
constexpr std::string_view LAUNCH = "--launch";

int launch(int argc, char** argv)
{
    if (argc < 4) return 2;
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
        ::execv(argv[3], argv + 3);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) return 4;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ofstream(argv[2]) << usage.ru_maxrss << ' ' << code << '\n';
    return 0;
}

// Runs `quorix ask` on `road` against the server, with a home of its own and its output in a file.
ProgramRun run_program(const std::string& base_url, Road road)
{
    ProgramRun run;
    quorix::bench::TempDir home;
    const std::string output = (home.path / "output.txt").string();
    const std::string report = (home.path / "report.txt").string();

    const char* program = std::getenv("QUORIX_PROGRAM");  // another build of the program, to compare
    std::vector<std::string> args{"/proc/self/exe", std::string(LAUNCH), report,
                                  program ? program : QUORIX_BINARY,
                                  "ask", "--provider", "openai", "--base-url", base_url, "--model", "m",
                                  "--timeout", "1800", "Build the parser"};
    if (road == Road::async_core) args.emplace_back("--async");
    if (road == Road::manager) args.emplace_back("--manager");
    std::vector<std::string> env{"HOME=" + home.path.string(), "no_proxy=127.0.0.1,localhost",
                                 "NO_PROXY=127.0.0.1,localhost"};
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.rfind("HOME=", 0) != 0 && text.rfind("no_proxy=", 0) != 0 && text.rfind("NO_PROXY=", 0) != 0 &&
            text.rfind("QUORIX_API_KEY=", 0) != 0 && text.rfind("OPENAI_API_KEY=", 0) != 0)
            env.emplace_back(text);
    }
    const auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (auto& text : texts) list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t launcher = 0;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&launcher, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.failure = std::string("cannot start the launcher: ") + std::strerror(spawned);
        return run;
    }
    int status = 0;
    if (::waitpid(launcher, &status, 0) != launcher || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.failure = "the launcher failed";
        return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ifstream(report) >> run.peak_kib >> run.exit_code;
    std::ifstream printed(output);
    const std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    run.answered = text.find("Final answer:") != std::string::npos || text.find("task(s) done.") != std::string::npos;
    run.too_large = text.find("too large to read") != std::string::npos;
    return run;
}

void measure(benchmark::State& state, Script script, Road road = Road::async_core)
{
    ScriptedServer server(std::move(script));
    ProgramRun run;
    for (auto _ : state) run = run_program(server.base_url(), road);
    if (!run.failure.empty()) {
        state.SkipWithError(run.failure.c_str());
        return;
    }
    state.counters["peak_rss_mib"] = static_cast<double>(run.peak_kib) / 1024.0;
    state.counters["exit_code"] = run.exit_code;
    state.counters["answered"] = run.answered ? 1 : 0;
    state.counters["too_large"] = run.too_large ? 1 : 0;
    state.counters["llm_calls"] = server.calls.load();
    state.counters["request_mib"] = static_cast<double>(server.request_bytes.load()) / (1024.0 * 1024.0);
    state.counters["program_s"] = run.seconds;
}

// Every loop decision "revise" with range(0) MB of feedback, to the default limit of 10 rounds.
void BM_ProgramRevise(benchmark::State& state)
{
    measure(state, revise_script(static_cast<std::size_t>(state.range(0)) << 20));
}
BENCHMARK(BM_ProgramRevise)->Arg(5)->Arg(20)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// A plan step whose task is a JSON array of range(0) empty objects: 9 million, an answer too large
// to be read as JSON, and just under the bound of values an answer may hold, which is read and
// carried to the specialist.
void BM_ProgramArrayTask(benchmark::State& state)
{
    measure(state, array_task_script(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ProgramArrayTask)->Arg(9'000'000)->Arg(490'000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The same plans on the signal-driven road: "main" (`quorix ask`) and the manager (`--manager`).
// The 9 million objects are a plan too large to read, a planning failure; the 490,000 are read and
// carried to "coder" as its task's input.
void BM_SignalArrayTask(benchmark::State& state)
{
    measure(state, array_task_script(static_cast<std::size_t>(state.range(0))), Road::main);
}
BENCHMARK(BM_SignalArrayTask)->Arg(9'000'000)->Arg(490'000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ManagerArrayTask(benchmark::State& state)
{
    measure(state, array_task_script(static_cast<std::size_t>(state.range(0))), Road::manager);
}
BENCHMARK(BM_ManagerArrayTask)->Arg(9'000'000)->Arg(490'000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1] == LAUNCH) return launch(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
