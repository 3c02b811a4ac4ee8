#pragma once
// Foreman: the manager agent "manager", a second planner beside the main orchestrator. It answers
// a request not by itself but by asking the LLM for a plan, writing the plan to the blackboard as a
// project with one task per entry and sending each entry at once to the worker it names, when the
// host has entered that worker in the class-wide known-workers list; an entry for an unknown agent
// is marked "failed". It keeps no dependency order, retries nothing and gives no final answer: the
// plan's progress shows on the blackboard, where the workers record their own outcomes and the
// manager marks a task "done" when its worker's reply comes back (and "failed" when a worker's
// failure did not reach the file). Since the blackboard is all there is to follow, a change of
// it that the plan's progress needs (the project, a task, its start, its end) and that could not be
// saved ends the request at once with an "error" reply to the requester, and the plan's entries
// not handled by then never are.
//
// Only the first MAX_PLAN_TASKS entries of a plan become tasks (one log line tells how many more
// were left out), all created in one save, and a planning answer too large to read (more JSON
// values than any LLM answer may hold) fails the request as a planning failure.
//
// The host builds it on the GUI thread and fills the known-workers list (from any thread).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "quorix/agents/conductor_base.h"
#include "quorix/agents/workbench.h"
#include "quorix/support/json.h"

namespace quorix::agents::builtin {

// The agent name of every manager agent.
inline constexpr const char* FOREMAN_NAME = "manager";

class Foreman : public Workbench {
    Q_OBJECT

public:
    explicit Foreman(host::AppContext* app_context = nullptr, QObject* parent = nullptr);

    std::string role() const override;
    // The planning protocol for the workers known at this moment.
    std::string system_prompt_extra() const override;

    // Tasks go to planning (never to the queue), replies to the blackboard, errors to the log.
    void receive_message(const AgentMessagePtr& message) override;

    // ---- the known workers: one list for every manager agent, starting empty ----
    // Only the host fills it; every prompt and every dispatch reads it afresh. Safe to read and
    // change from any thread while agents run.
    static std::vector<std::string> known_workers();
    static void set_known_workers(std::vector<std::string> names);
    // Appends a name that is not in the list yet; false when it was there already.
    static bool add_known_worker(const std::string& name);
    // False when the name was not in the list.
    static bool remove_known_worker(const std::string& name);
    static void clear_known_workers();
    static bool is_known_worker(const std::string& name);

    // The project made from the latest dispatched plan (where replies are recorded), if any.
    std::optional<std::string> project_id() const { return _project_id; }

    // The planning protocol text offering `workers` ("none" when they join to nothing).
    static std::string planning_protocol(const std::vector<std::string>& workers);

    // The plan in an LLM answer: the content of the first fence labelled json, else the span from
    // the first "{" to the last "}", else the whole text, read as JSON with the bounds of every LLM
    // answer. Only an object with the key "tasks" counts; anything else gives nothing. A stretch
    // the answer starts with (fences and white space aside) that is refused for holding more
    // values than support::MAX_ANSWER_VALUES throws that refusal (a Json::parse_error for which
    // support::is_too_many_values holds); one that prose leads up to is an example the prose
    // shows, and a refusal of it gives nothing.
    static std::optional<Json> _parse_plan(std::string_view text);

signals:
    // A plan had `count` more entries than MAX_PLAN_TASKS, left out of the project `project_id`
    // (whose log says so too).
    void plan_tasks_left_out(const QString& project_id, qint64 count);

protected:
    // Starts planning a request, or answers that the manager is busy.
    void _orchestrate(const AgentMessagePtr& message);
    // Starts the planning call for the pending request.
    void _dispatch_planning(const AgentMessagePtr& message);
    // The planning answer: opens the project and dispatches its entries, or queues the request as
    // a plain task when no plan can be read.
    void _on_plan_ready(const QString& plan_text);
    // A worker's "response": marks its task of the current project "done".
    void _on_worker_response(const AgentMessagePtr& message);
    // A worker's "error": logged; its task of the current project is marked "failed" when the
    // worker's own record of the failure is not in the file.
    void _on_worker_error(const AgentMessagePtr& message);
    // One of the manager's own plan entries whose end was not saved ends the plan's request.
    void _outcome_not_saved(const AgentMessagePtr& task, const std::string& error) override;

    // The project made from the latest plan; replies are recorded there.
    std::optional<std::string> _project_id;
    // The request that plan was made for, until a save its progress needs fails and ends it.
    AgentMessagePtr _project_request;

private:
    void _dispatch_plan(const AgentMessagePtr& request, const Json& plan);
    // Ends a request for `reason`: it is no longer pending, its project (when it has one) is
    // marked "failed", and the requester gets an "error" reply at once.
    void _stop_request(const AgentMessagePtr& request, const std::string& reason);
    // A save the current project's progress needs failed: its request ends, once.
    void _stop_project_request(const std::string& error);
    // The entries `taken` of the plan's list become tasks in one save, are marked "running" (or
    // "failed", for an agent the manager does not know) in another, and are then sent; the
    // entries left out past MAX_PLAN_TASKS are logged once. Throws LostSaveError when a save
    // could not be made, before any task message is sent.
    void _dispatch_entries(const AgentMessagePtr& request, const std::string& project_id, const Json& entries,
                           const PlanEntries& taken, const std::string& priority);
};

}  // namespace quorix::agents::builtin
