// A project file of the blackboard as anyone may have left it: reading it never throws (an
// unreadable file is an absent project); the store's views and writers answer, or refuse a
// record of the wrong shape with their documented errors.

#include <filesystem>

#include "fuzz/fuzz_target.h"
#include "quorix/agents/blackboard.h"
#include "quorix/support/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix;
    static agents::Blackboard* const board = new agents::Blackboard(fuzz::scratch_dir() / "blackboard");
    const std::string id = "fuzzed";
    support::write_file_atomic(board->data_dir() / (id + ".json"), fuzz::text_of(data, size));

    (void)board->get_project(id);
    (void)board->list_projects();
    std::string task_id = "missing";
    fuzz::allowing_refusal([&] {
        (void)board->get_project_summary(id);
        (void)board->get_active_projects();
        (void)board->read_entry(id, "summary");
        (void)board->read_entry(id, "artifacts");
        for (const Json& task : board->list_tasks(id)) {
            if (task.is_object() && task.contains("task_id") && task["task_id"].is_string())
                task_id = task["task_id"].get<std::string>();
        }
        (void)board->get_task(id, task_id);
        (void)board->check_dependencies_met(id, task_id);
        (void)board->list_tasks(id, "ready");
    });
    fuzz::allowing_refusal([&] { board->resolve_ready_tasks(id); });
    fuzz::allowing_refusal([&] { board->update_task(id, task_id, {.status = "done", .result = "r"}); });
    fuzz::allowing_refusal([&] { board->log_event(id, "fuzz", "event"); });
    fuzz::allowing_refusal([&] { board->update_project_status(id, "done"); });
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(board->data_dir(), ignored))
        std::filesystem::remove(entry.path(), ignored);
    return 0;
}
