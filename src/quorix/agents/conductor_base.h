#pragma once
// Conductor: the orchestrator base of the signal-driven stack. It turns one request message into a
// session that owns one blackboard project, sends sub-tasks of the request to worker agents as
// "task" messages, collects their "response" and "error" replies by the "origin_id" of the reply
// convention, and when nothing is outstanding produces one final answer, announces it and sends it
// back to the requester. It plans nothing itself: the main orchestrator derives from it, opens
// sessions, dispatches, and replaces the fan-in, completion and synthesis hooks with its own.

#include <map>
#include <string>
#include <utility>

#include "quorix/agents/workbench.h"

namespace quorix::agents {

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
