/*
 * Runs an orchestrator's session bookkeeping and the plan helpers both planners share.
 * _start_session makes a blackboard project and a ConductorSession under a session id. The
 * dispatch methods send "task" messages carrying the project, task and session ids and record each
 * sent message id in _task_origin_map. _on_response_from_peer follows a reply's "origin_id" back
 * through that map and files its text as a result or an error. Once nothing is pending,
 * _complete_session saves the end, stores the synthesized answer and replies.
 */
#include "quorix/agents/conductor_base.h"

#include "quorix/agents/workbench_internal.h"

#include "quorix/support/errors.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"
#include "quorix/support/uuid.h"

namespace quorix::agents {

namespace {

using detail::qs;
using detail::text_form;

std::shared_ptr<spdlog::logger> log()
{
    return detail::workbench_log();
}

}  // namespace

// One pass in list order: [map, 7, map] gives taken {0, 2}, skipped {1} and not_maps 1; 40 maps
// give taken 0 to 31 and left_out 8.
PlanEntries plan_entries(const Json& list)
{
    PlanEntries entries;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object()) {
            // Only the recorded positions are capped, not the count, so warnings stay bounded
            // while not_maps stays exact.
            if (entries.skipped.size() < MAX_PLAN_TASKS) entries.skipped.push_back(i);
            ++entries.not_maps;
        } else if (entries.taken.size() < MAX_PLAN_TASKS) {
            entries.taken.push_back(i);
        } else {
            ++entries.left_out;
        }
    }
    return entries;
}

std::string plan_tasks_left_out_text(std::size_t left_out)
{
    // Singular only for one: 1 gives "1 plan task left out: a plan may have at most 32", while 0
    // and 2 take the "s".
    return fmt::format("{} plan task{} left out: a plan may have at most {}", left_out, left_out == 1 ? "" : "s",
                       MAX_PLAN_TASKS);
}

std::string cut_for_log(const std::string& text)
{
    return support::cut_with_ellipsis(text, LOGGED_TEXT_CUT);
}

std::string plan_too_large_text()
{
    return fmt::format("Planning failed: the plan is too large to read (more than {} JSON values)",
                       support::MAX_ANSWER_VALUES);
}

Conductor::Conductor(std::string agent_name, host::AppContext* context, QObject* parent)
    : WorkerAgent(std::move(agent_name), context, parent)
{
}

std::string Conductor::_start_session(const AgentMessagePtr& message)
{
    const Json payload = _message_payload(message);
    // The title falls back to "Untitled project"; the project comes first because the session
    // record stores its id.
    const std::string project_id = needed_save("the project", [&] {
        return _blackboard->create_project(_payload_text(payload, "task", "Untitled project"),
                                           _payload_text(payload, "context"));
    });
    // Any hub sender chooses its message ids, so an id may be missing or come again while an
    // earlier session under it is open or can still be replied to: the new session then gets an
    // id of its own instead of taking the earlier one's place.
    std::string session_id = _message_id(message);
    if (session_id.empty() || _session_id_in_use(session_id)) session_id = support::new_uuid4();
    ConductorSession session;
    session.project_id = project_id;
    session.original_msg = message;
    _sessions.insert_or_assign(session_id, std::move(session));
    _blackboard->log_event(project_id, name, "Session started for " + session_id);
    return session_id;
}

bool Conductor::_session_id_in_use(const std::string& session_id) const
{
    if (_sessions.contains(session_id)) return true;
    // An id also counts as taken while any sent sub-task still points at it, so its reply cannot
    // land in a new session.
    for (const auto& [origin, target] : _task_origin_map)
        if (target.first == session_id) return true;
    return false;
}

std::string Conductor::_dispatch_task(const std::string& session_id, const std::string& receiver,
                                      const std::string& task_title, const std::string& task_input,
                                      const std::string& context, const std::string& priority)
{
    const auto found = _sessions.find(session_id);
    // An unknown session throws before the blackboard gets a task for it.
    if (found == _sessions.end()) throw MissingKeyError(support::repr(session_id));
    const std::optional<std::string> task_id =
        _blackboard->add_task(found->second.project_id, receiver, task_title, context);
    // With no blackboard task, nothing is sent and the caller gets "".
    if (!task_id) {
        log()->error("Conductor: failed to add task {} to blackboard", support::repr(task_title));
        return "";
    }
    return _dispatch_existing_task(session_id, *task_id, receiver, task_title, task_input, context, priority);
}

std::string Conductor::_dispatch_existing_task(const std::string& session_id, const std::string& task_id,
                                               const std::string& receiver, const std::string& task_title,
                                               const std::string& task_input, const std::string& context,
                                               const std::string& priority)
{
    if (!_dispatch_existing_tasks(session_id, {{task_id, receiver, task_title, task_input, context, priority}})) {
        log()->error("Conductor: session {} not found", session_id);
        return "";
    }
    return task_id;
}

bool Conductor::_dispatch_existing_tasks(const std::string& session_id, const std::vector<TaskDispatch>& tasks)
{
    const auto found = _sessions.find(session_id);
    if (found == _sessions.end()) return false;
    ConductorSession& session = found->second;
    const std::string project_id = session.project_id;
    std::vector<std::pair<std::string, TaskUpdate>> dispatched;
    dispatched.reserve(tasks.size());
    for (const TaskDispatch& task : tasks) {
        // Keyed by task id: dispatching the same task id twice leaves one pending entry, holding
        // the last receiver.
        session.pending[task.task_id] = task.receiver;
        const AgentMessagePtr sent =
            send_message(task.receiver, "task", task.title, task.input, task.context, task.priority,
                         Json{{"project_id", project_id}, {"task_id", task.task_id}, {"session_id", session_id}});
        // A reply names this message id as its origin; that is how it finds its session and task.
        _task_origin_map[sent->msg_id()] = {session_id, task.task_id};
        dispatched.emplace_back(task.task_id, TaskUpdate{.status = "dispatched"});
    }
    // One save for the whole batch; an empty batch writes nothing.
    if (!dispatched.empty()) _blackboard->update_tasks(project_id, dispatched);
    return true;
}

void Conductor::_on_response_from_peer(const AgentMessagePtr& message)
{
    const std::string origin_id = _payload_text(message, "origin_id");
    const auto origin = _task_origin_map.find(origin_id);
    // Replies to messages not sent as sub-tasks fall through to the plain worker handling.
    if (origin == _task_origin_map.end()) {
        WorkerAgent::_on_response_from_peer(message);
        return;
    }
    // Copied out by value, because the map entry it reads is erased on the next line.
    const auto [session_id, task_id] = origin->second;
    _task_origin_map.erase(origin);

    const auto found = _sessions.find(session_id);
    // A reply whose session is gone is dropped, its origin already removed.
    if (found == _sessions.end()) return;
    ConductorSession& session = found->second;
    session.pending.erase(task_id);
    const std::string text = _payload_text(message, "input");
    // Any type but "error" counts as a result; a later reply for the same task id overwrites the
    // earlier one.
    if (message->msg_type() == "error")
        session.errors[task_id] = text;
    else
        session.results[task_id] = text;
    if (session.pending.empty()) _complete_session(session_id);
}

void Conductor::_complete_session(const std::string& session_id)
{
    const auto found = _sessions.find(session_id);
    if (found == _sessions.end()) return;
    // Taken out of the map before synthesis, so any later reply under this session id is dropped.
    const ConductorSession session = std::move(found->second);
    _sessions.erase(found);

    const std::string answer = _synthesize(session.results, session.errors, session.original_msg);

    try {
        // Failed only when nothing succeeded: two errors and one result still mark the project
        // "done".
        const bool failed = !session.errors.empty() && session.results.empty();
        _blackboard->update_project_status(session.project_id, failed ? "failed" : "done");
        _blackboard->log_event(session.project_id, name, "All tasks complete");
    } catch (const std::exception&) {
    }
    // A separate try, so the artifact is attempted even when the status save threw, and the
    // signals and reply still go out.
    try {
        _blackboard->add_artifact(session.project_id, "final_answer", "text", answer, name);
    } catch (const std::exception&) {
    }

    // The signals carry the request message's own id, which differs from the session id when
    // _start_session chose a fresh one.
    const std::string request_id = session.original_msg->msg_id();
    emit final_answer_ready(qs(name), qs(answer), qs(request_id));
    emit response_ready(qs(name), qs(answer), qs(request_id));

    const std::string sender = session.original_msg->sender();
    // An anonymous or broadcast request gets no reply; the answer then leaves only through the
    // signals.
    if (!sender.empty() && sender != "broadcast")
        send_message(sender, "response", _payload_text(session.original_msg, "task"), answer,
                     "Synthesis of session " + session_id);
}

std::string Conductor::_synthesize(const Json& results, const Json& errors, const AgentMessagePtr&)
{
    std::string answer;
    bool first = true;
    const auto append = [&](const std::string& part) {
        if (!first) answer += "\n\n";
        answer += part;
        first = false;
    };
    for (const auto& [task_id, text] : results.items()) append(text_form(text));
    for (const auto& [task_id, text] : errors.items()) append("[Error in task " + task_id + "]: " + text_form(text));
    return first ? "(no results)" : answer;
}

}  // namespace quorix::agents
