#pragma once
// AsyncHelmsman: the async core's main agent, "main". For each request it asks "llm_plan" for a
// plan and answers at once when the plan needs no delegation; otherwise it opens a session in the
// Tally, delegates every plan step that names an agent through "delegate_task" (in plan order,
// with the whole request as input) and collects the results. When a round has no task pending it
// counts the round and asks "llm_decide": "approve" (or any other word) answers with the
// "llm_summarize" summary, "terminate" ends the session and answers, "continue" / "revise" sends
// every agent that produced a result its output back with the feedback. Every answer goes to the
// request's sender through publish_result with the request's task id.
//
// No plan can make delegation unbounded or make a round wait for nothing: a step for "main" itself,
// for the requester, for "broadcast" or for a name no agent on the hub has (a plain listener such
// as the program's "user" answers no task) is not delegated, and neither is one the hub refuses;
// each is recorded at once as that step's error, under the name cut to NAME_CUT code points, and
// the round goes on with the other steps. Only the first MAX_DELEGATED_STEPS steps that name an
// agent are taken; the rest are left out with one error that says how many. A plan that asks for delegation but has no steps
// and no direct answer is answered NO_TASKS.
//
// A session is guarded so that it is answered exactly once: a result counts only when it comes
// from the agent that was given that task in the current round; a completion starts only when no
// delegation, completion or revision of the session is under way, and then once; a watchdog ends a
// session that waits too long without a result ("Timed out waiting for results") and answers with
// what it has.
//
// Runs on the hub's loop; no locks. Logs to "quorix.agents.async_core.agents.helmsman" (debug).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "quorix/agents/async_core/agents/agent_values.h"
#include "quorix/host/async_workbench.h"
#include "quorix/support/json.h"

namespace quorix::agents::async_core {
struct Session;
}

namespace quorix::agents::async_core::agents {

// One step of a session, for whoever follows the agent's work (the program prints them).
struct SessionEvent {
    enum class Kind {
        delegated,    // a task went to `agent`; `text` is its task
        result,       // a result of `agent` was accepted, or its step failed; `text` is the result (or the error)
        iteration,    // a round ended; `iteration` is the count
        decision,     // the loop decision; `text` is the action, `detail` its reason or feedback
        round_limit,  // the session's round limit ended the loop; `iteration` is the limit
        timed_out,    // the watchdog ended the session
        answered,     // the answer went out; `text` is the answer
    };
    Kind kind;
    std::string session_id;
    std::string agent{};
    std::string text{};
    std::string detail{};
    std::int64_t iteration = 0;
};

struct HelmsmanOptions {
    // Seconds a session waits for its next accepted result before the watchdog ends it.
    double session_timeout_seconds = 300.0;
    // Told of every session step, on the loop; none by default.
    std::function<void(const SessionEvent&)> observer{};
    host::WorkbenchOptions workbench{};
};

class AsyncHelmsman : public host::AsyncWorkbench {
public:
    static constexpr std::string_view NAME = ORCHESTRATOR;
    static constexpr std::string_view ROLE =
        "Orchestrator / Main \u2014 decomposes user requests and coordinates specialist agents";
    static constexpr std::string_view REVISION_PREFIX = "Revise your previous output based on this feedback: ";
    static constexpr std::string_view NO_RESULTS = "(No results received from agents)";
    static constexpr std::string_view NO_TASKS = "(no tasks planned)";
    static constexpr std::string_view TIMED_OUT = "Timed out waiting for results";
    // Steps of one plan that are delegated (or refused one by one); the demos' plans have two.
    static constexpr std::size_t MAX_DELEGATED_STEPS = 32;

    AsyncHelmsman(std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
                  std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter,
                  HelmsmanOptions options = {});

    std::string name() const override { return std::string(NAME); }
    std::string role() const override { return std::string(ROLE); }

    // Whether the session is still waiting for its answer.
    bool is_active(std::string_view session_id) const { return _active_sessions.contains(session_id); }
    std::size_t active_session_count() const { return _active_sessions.size(); }

protected:
    asio::awaitable<void> handle_task(AsyncMessage message) override;
    asio::awaitable<void> on_result(AsyncMessage message) override;

private:
    // A session this agent opened and has not answered yet.
    struct ActiveSession {
        AsyncMessage request;
        std::size_t round_start = 0;       // where the current round begins in the session's history
        std::set<std::string> collected;   // tasks of the current round whose result was accepted
        bool working = false;              // delegation, completion or revision under way
        std::shared_ptr<asio::steady_timer> watchdog;
    };

    asio::awaitable<void> _handle_session_complete(std::string session_id);
    asio::awaitable<void> _redispatch(std::string session_id, std::string feedback);
    asio::awaitable<void> _synthesize_and_respond(std::string session_id);

    // Runs the session's completion while one is due: nothing pending and nothing under way.
    asio::awaitable<void> complete_when_due(std::string session_id);
    // Sends the answer to the request's sender; a failure of this agent's own work goes under
    // PAYLOAD_ERROR too.
    asio::awaitable<void> answer(AsyncMessage request, Json result, std::string session_id, bool failed = false);
    asio::awaitable<void> watch(std::string session_id, std::shared_ptr<asio::steady_timer> timer);
    void restart_watchdog(const std::string& session_id);

    ActiveSession* find_active(std::string_view session_id);
    // Delegates one plan step, or records at once why it could not be.
    asio::awaitable<void> delegate_step(std::string session_id, std::string requester, Json step, Json input,
                                        Json context);
    // The agent that the current round gave the task to, or "" when the round has no such task.
    static std::string round_task_agent(const Session& session, std::size_t round_start, const std::string& task_id);
    static bool round_delegated_any(const Session& session, std::size_t round_start);
    void tell(SessionEvent event) const;

    HelmsmanOptions _options;
    std::map<std::string, ActiveSession, std::less<>> _active_sessions;
};

}  // namespace quorix::agents::async_core::agents
