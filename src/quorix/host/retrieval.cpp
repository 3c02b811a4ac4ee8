/*
 * Keeps one process-wide prompt builder behind a mutex: set_system_prompt_builder replaces it, and
 * build_system_prompt copies it under the lock and calls the copy with the lock released,
 * returning the base prompt unchanged while no builder is installed.
 */
#include "quorix/host/retrieval.h"

#include <mutex>
#include <utility>

namespace quorix::host {

namespace {

std::mutex& builder_mutex()
{
    static std::mutex mutex;
    return mutex;
}

SystemPromptBuilder& installed_builder()
{
    static SystemPromptBuilder builder;
    return builder;
}

}  // namespace

void set_system_prompt_builder(SystemPromptBuilder builder)
{
    std::lock_guard lock(builder_mutex());
    installed_builder() = std::move(builder);
}

std::string build_system_prompt(const std::string& base_prompt, const std::string& query,
                                AppContext* app_context)
{
    // Working on a copy means a slow builder never blocks an install, and a builder replaced
    // mid-call stays alive until its call ends.
    SystemPromptBuilder builder;
    {
        std::lock_guard lock(builder_mutex());
        builder = installed_builder();
    }
    return builder ? builder(base_prompt, query, app_context) : base_prompt;
}

}  // namespace quorix::host
