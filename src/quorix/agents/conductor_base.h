#pragma once
// Conductor: the orchestrator base of the signal-driven stack. It turns one request message into a
// session that owns one blackboard project, sends sub-tasks of the request to worker agents as
// "task" messages, collects their "response" and "error" replies by the "origin_id" of the reply
// convention, and when nothing is outstanding produces one final answer, announces it and sends it
// back to the requester. It plans nothing itself: the main orchestrator derives from it, opens
// sessions, dispatches, and replaces the fan-in, completion and synthesis hooks with its own.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorix/agents/workbench.h"

namespace quorix::agents {

// The most entries of one plan that become tasks, for "main" and for the manager (the async core's
// "main" delegates as many steps): every task is an LLM call, two progress lines and a change of
// the project file, and a plan is an LLM's answer, which may list thousands. The rest are left out
// with one log line that says how many.
inline constexpr std::size_t MAX_PLAN_TASKS = 32;

// Which entries of a plan's list of tasks become tasks: the positions of its first
// MAX_PLAN_TASKS maps, in order, and how many maps come after them. Entries that are no map are
// skipped: `skipped` holds the positions of the first MAX_PLAN_TASKS of them, for a warning
// each, and `not_maps` counts them all, so a plan of a million such entries is not a million
// warnings.
struct PlanEntries {
    std::vector<std::size_t> taken;
    std::size_t left_out = 0;
    std::vector<std::size_t> skipped;
    std::size_t not_maps = 0;
};
PlanEntries plan_entries(const Json& list);

// The one log and progress text for the maps of a plan past MAX_PLAN_TASKS:
// "968 plan tasks left out: a plan may have at most 32".
std::string plan_tasks_left_out_text(std::size_t left_out);

// The most code points of a text from a plan (an agent's name, a task's title) that a log line or
// a stored error shows: an LLM may name an agent with half a megabyte.
inline constexpr std::size_t LOGGED_TEXT_CUT = 80;
// The text cut to LOGGED_TEXT_CUT code points, the last an ellipsis when it was longer.
std::string cut_for_log(const std::string& text);

// Why a request was not planned when the planning answer holds more JSON values than any answer
// may be read with (support::MAX_ANSWER_VALUES): a planning failure, not a plan to fall back from.
std::string plan_too_large_text();

// One orchestration session. "pending", "results" and "errors" map blackboard task ids to the
// receiving agent, the result text and the error text; they keep insertion order, so synthesis
// walks the replies in the order they first arrived. `extra` holds the keys a subclass adds to
// the record (the main orchestrator keeps its "task_specs" there).
struct ConductorSession {
    std::string project_id;
    AgentMessagePtr original_msg;  // the request itself, held until the session completes
    Json pending = Json::object();
    Json results = Json::object();
    Json errors = Json::object();
    Json extra = Json::object();
};

class Conductor : public WorkerAgent {
    Q_OBJECT

public:
    explicit Conductor(std::string name, host::AppContext* app_context = nullptr, QObject* parent = nullptr);

signals:
    // The session's final answer: agent name, answer, id of the request message.
    void final_answer_ready(const QString& agent_name, const QString& answer, const QString& request_id);

protected:
    // Collects a reply into its session by "origin_id"; completes the session when nothing is pending.
    void _on_response_from_peer(const AgentMessagePtr& message) override;

    // Opens a session (and its blackboard project) for a request; the session id is the request's
    // id, or a fresh one when the request has none or a session under it is still open or awaits
    // replies. Throws LostSaveError, before any session is stored, when the project's file could
    // not be written.
    virtual std::string _start_session(const AgentMessagePtr& message);
    bool _session_id_in_use(const std::string& session_id) const;
    // Adds a blackboard task for the sub-task and dispatches it; "" when the blackboard made none.
    // Throws MissingKeyError for a session that is not open.
    virtual std::string _dispatch_task(const std::string& session_id, const std::string& receiver,
                                       const std::string& task_title, const std::string& task_input = "",
                                       const std::string& context = "", const std::string& priority = "high");
    // Sends a task that is already on the blackboard; "" when the session is not open.
    virtual std::string _dispatch_existing_task(const std::string& session_id, const std::string& task_id,
                                                const std::string& receiver, const std::string& task_title,
                                                const std::string& task_input = "", const std::string& context = "",
                                                const std::string& priority = "high");

    // A task already on the blackboard, as _dispatch_existing_task takes it.
    struct TaskDispatch {
        std::string task_id;
        std::string receiver;
        std::string title;
        std::string input = "";
        std::string context = "";
        std::string priority = "high";
    };
    // Sends tasks already on the blackboard, in order, and marks them "dispatched" in one save
    // (a save per task writes the whole project once per task). False when the session is not
    // open; nothing is sent then.
    bool _dispatch_existing_tasks(const std::string& session_id, const std::vector<TaskDispatch>& tasks);
    // Ends a session: project status, final-answer artifact, both signals and the reply.
    virtual void _complete_session(const std::string& session_id);
    // The final answer: the result texts, then "[Error in task <id>]: <text>" per error, joined by
    // blank lines; "(no results)" when there is neither.
    virtual std::string _synthesize(const Json& results, const Json& errors, const AgentMessagePtr& original_msg);

    std::map<std::string, ConductorSession> _sessions;
    // Id of each sent sub-task message -> (session id, blackboard task id).
    std::map<std::string, std::pair<std::string, std::string>> _task_origin_map;
};

}  // namespace quorix::agents
