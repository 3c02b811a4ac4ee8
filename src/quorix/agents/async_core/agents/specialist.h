#pragma once
// AsyncSpecialist: what the async core's specialist agents ("coder", "code_reviewer") do with a
// task: ask the router through "llm_route" whether to do it, pass it on or drop it; do it with one
// LLM call of their own (AGENT_SYSTEM with the agent's role and identity, AGENT_TASK with the
// task); report the answer, or "[Error] LLM call failed: ..." when the call fails, to the task's
// sender through "report_result". A task is passed on only to another agent on the hub that is
// neither this agent, nor the task's sender, nor the orchestrator (which would plan it afresh), and
// only while it has been passed on fewer than MAX_PASS_ONS times (counted in its payload);
// otherwise the agent does it itself, so no task circulates between agents. Each specialist is
// this class with its own profile.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quorix/host/async_workbench.h"

namespace quorix::agents::async_core::agents {

// What tells one specialist from another.
struct SpecialistProfile {
    std::string name;         // address on the hub
    std::string role;         // role text of the prompts
    std::string identity;     // identity text of the system prompt
    std::string log_prefix;   // "Artisan", "Assessor": log lines begin "<prefix>: "
    std::string logger_name;  // the agent module's logger
};

class AsyncSpecialist : public host::AsyncWorkbench {
public:
    // How many times a task may be passed on; the agent that gets it then does it.
    static constexpr std::int64_t MAX_PASS_ONS = 3;

    std::string name() const override { return _profile.name; }
    std::string role() const override { return _profile.role; }

    // The system prompt of the agent's task calls.
    std::string system_prompt() const;

protected:
    AsyncSpecialist(SpecialistProfile profile, std::shared_ptr<host::AsyncSwitchyard> hub,
                    std::shared_ptr<Tally> tally, std::shared_ptr<AsyncCatalog> catalog,
                    std::shared_ptr<Arbiter> arbiter, host::WorkbenchOptions options);

    asio::awaitable<void> handle_task(AsyncMessage message) override;

private:
    // How many times the task was passed on before it came here.
    static std::int64_t passes_of(const AsyncMessage& message);
    // Whether a task may be passed on to `target`.
    bool may_pass_on(const std::string& target, const AsyncMessage& message) const;
    // The task done with one LLM call: the answer, or the error text of a failed call.
    asio::awaitable<std::string> do_task(AsyncMessage message);

    SpecialistProfile _profile;
};

}  // namespace quorix::agents::async_core::agents
