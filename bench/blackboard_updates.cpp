// Cost of the blackboard's writes, which read, change and rewrite a project's whole file:
// update_task on projects of 10, 100 and 1000 tasks, get_project on the same projects (the read
// half of each write, and what a viewer pays per change), and add_task throughput into fresh
// projects of 100 tasks.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorix/agents/blackboard.h"
#include "quorix/support/uuid.h"

namespace {

namespace fs = std::filesystem;
using quorix::agents::Blackboard;

// A data directory of its own, removed at the end.
struct ScratchDir {
    fs::path path = fs::temp_directory_path() / ("quorix-bench-" + quorix::support::new_uuid4());
    ~ScratchDir() { fs::remove_all(path); }
};

// A project of `size` tasks with realistic texts, as an orchestrator leaves it mid-way.
std::vector<std::string> fill_project(Blackboard& board, const std::string& project_id, int size)
{
    std::vector<std::string> ids;
    for (int i = 0; i < size; ++i) {
        const std::vector<std::string> dependencies =
            ids.empty() ? std::vector<std::string>{} : std::vector<std::string>{ids.back()};
        ids.push_back(*board.add_task(project_id, "writer", "Task " + std::to_string(i),
                                      std::string(200, 'd'), dependencies));
        board.update_task(project_id, ids.back(), {.status = "done", .result = std::string(400, 'r')});
    }
    return ids;
}

void BM_UpdateTask(benchmark::State& state)
{
    ScratchDir dir;
    Blackboard board(dir.path);
    const std::string project = board.create_project("bench");
    const auto ids = fill_project(board, project, static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        const bool updated = board.update_task(project, ids[i % ids.size()],
                                               {.status = (i % 2) ? "running" : "done", .result = "r"});
        benchmark::DoNotOptimize(updated);
        ++i;
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(board._path(project)));
}
BENCHMARK(BM_UpdateTask)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_GetProject(benchmark::State& state)
{
    ScratchDir dir;
    Blackboard board(dir.path);
    const std::string project = board.create_project("bench");
    fill_project(board, project, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(board.get_project(project));
}
BENCHMARK(BM_GetProject)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_AddTask(benchmark::State& state)
{
    ScratchDir dir;
    Blackboard board(dir.path);
    const int per_project = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string project = board.create_project("bench");
        for (int i = 0; i < per_project; ++i)
            benchmark::DoNotOptimize(board.add_task(project, "writer", "Task", std::string(200, 'd')));
    }
    state.SetItemsProcessed(state.iterations() * per_project);
}
BENCHMARK(BM_AddTask)->Arg(100)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
