#pragma once
// AsyncSpecialist: what the async core's specialist agents ("coder", "code_reviewer") do with a
// task: ask the router through "llm_route" whether to do it, pass it on or drop it; do it with one
// LLM call of their own (AGENT_SYSTEM with the agent's role and identity, AGENT_TASK with the
// task); report the answer to the task's sender through "report_result", or, when the call fails,
// "[Error] LLM call failed: ..." reported as the task's failure (recorded as its error, sent under
// PAYLOAD_ERROR), so that a failed step is told by what the agent recorded, never by how an
// answer's text begins. A task is passed on only to another agent on the hub (not to a
// plain callback such as the program's "user", which answers no task) that is neither this agent,
// nor the task's sender, nor the orchestrator (which would plan it afresh), and
// only while it has been passed on fewer than MAX_PASS_ONS times (counted in its payload);
// otherwise the agent does it itself, so no task circulates between agents. A task passed on is
// still answered: the agent it went to reports back to this agent, which reports that answer to
// the sender of the task it received (so no session waits for its watchdog for it); when the task
// cannot be passed on after all, the agent does it itself. Each specialist is this class with its
// own profile.

#include <cstddef>
#include <cstdint>
#include <deque>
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
    // The answer to a task this agent passed on is the answer to the task it received.
    asio::awaitable<void> on_result(AsyncMessage message) override;

private:
    // A task passed on, remembered until the agent it went to answers it.
    struct PassOn {
        std::string task_id;           // of the task passed on
        std::string target;            // the agent it went to, the one that answers it
        std::string sender;            // of the task received: the answer goes there
        std::string received_task_id;  // of the task received
        std::string session_id;
    };
    // How many pass-ons the agent waits for at once; past that the oldest is forgotten, so tasks
    // that are never answered take no more memory than this.
    static constexpr std::size_t MAX_AWAITED_PASS_ONS = 1000;

    // How many times the task was passed on before it came here.
    static std::int64_t passes_of(const AsyncMessage& message);
    // Whether a task may be passed on to `target`.
    bool may_pass_on(const std::string& target, const AsyncMessage& message) const;
    // What one task call came to: the answer, or the error text of a failed call.
    struct Outcome {
        std::string text;
        bool failed = false;
    };
    // The task done with one LLM call.
    asio::awaitable<Outcome> do_task(AsyncMessage message);
    // Waits from now on for the answer of `target` to the received task passed on to it; the
    // new id of the task passed on.
    std::string await_pass_on(const std::string& target, const AsyncMessage& received);
    asio::awaitable<void> report(std::string receiver, Outcome outcome, std::string task_id, std::string session_id);

    SpecialistProfile _profile;
    std::deque<PassOn> _awaited;  // oldest first
};

}  // namespace quorix::agents::async_core::agents
