#pragma once
// Helmsman, the agent "main": the main orchestrator of the signal-driven stack and the agent to
// which the host sends a user's request. It answers nothing by itself: it asks the LLM for a plan,
// turns the plan into tasks of a blackboard project, sends each task to the specialist worker the
// plan names as soon as the tasks it depends on are done, sends failed tasks again where the
// failure is worth it, ends stalled sessions through a watchdog, and has the LLM synthesize the
// workers' results into the one answer that goes back to the requester. A synthesis call that
// fails or says nothing (empty, blank, null) does not cost the request its results: they and the
// errors, joined as without a model, are the answer, and one log line and the project's log say why.
//
// Requests that overlap are kept apart: a planning result and a synthesis result each carry a token
// of the agent's own (never the request's message id, which any hub sender chooses), so every
// request gets its own plan and its own answer. A request whose project or tasks cannot be created,
// or whose promotion of ready tasks or task result could not be saved, is answered at once with an
// "error" reply: without those changes in the file nothing more would be dispatched. Everything
// runs on the agent's thread (the GUI thread); only the LLM calls run in threads of their own.
//
// No plan makes the work unbounded: the planning answer is read with the bounds of every LLM
// answer (one too large to read fails the request as a planning failure), and only its first
// MAX_PLAN_TASKS entries become tasks, created in one save of the project.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "quorix/agents/conductor_base.h"
#include "quorix/support/json.h"

class QTimer;

namespace quorix::agents::builtin {

// The timings of a Helmsman. The defaults are the production values; tests pass short ones. The
// queue drain and heartbeat of the agent base are set through WorkerAgent::set_timings.
struct HelmsmanTimings {
    int watchdog_ms = 300 * 1000;  // a session without progress for this long is ended
    int retry_delay_ms = 3000;     // wait before a failed task is sent again
};

class Helmsman : public Conductor {
    Q_OBJECT

public:
    static constexpr const char* AGENT_NAME = "main";
    // The agent names a plan may use; the only owners a failed task is sent to again.
    static inline const std::vector<std::string> KNOWN_WORKERS = {"coder", "writer", "analysis", "code_reviewer"};
    static constexpr int MAX_DISPATCH_RETRIES = 2;      // re-dispatches per failed task and session
    static constexpr int RETRY_DELAY_MS = 3000;         // production default of HelmsmanTimings
    static constexpr int SESSION_WATCHDOG_SEC = 300;    // production default of HelmsmanTimings
    static constexpr double PLAN_TEMPERATURE = 0.3;
    static constexpr int PLAN_MAX_TOKENS = 1024;
    static constexpr double SYNTHESIS_TEMPERATURE = 0.5;
    static constexpr int SYNTHESIS_MAX_TOKENS = 4096;

    // The system message of the planning call and of the synthesis call.
    static const std::string PLAN_SYSTEM;
    static const std::string SYNTHESIS_SYSTEM;

    explicit Helmsman(std::string name = AGENT_NAME, host::AppContext* app_context = nullptr,
                      QObject* parent = nullptr, HelmsmanTimings timings = {});
    ~Helmsman() override;

    std::string role() const override;
    std::string system_prompt_extra() const override;

    // A "task" is planned; every other message takes the base's way (replies to the fan-in).
    void receive_message(const AgentMessagePtr& message) override;

    // Stops every session watchdog, forgets the re-dispatch counts, then shuts the agent down.
    // Open sessions and re-dispatches already scheduled are left as they are.
    void cleanup() override;

    const HelmsmanTimings& helmsman_timings() const { return _helmsman_timings; }
    // Applies to watchdogs started and re-dispatches scheduled from now on.
    void set_helmsman_timings(const HelmsmanTimings& timings) { _helmsman_timings = timings; }

    // The JSON value read out of a planning answer: the whole text without code fences, else the
    // excerpt from its first "{" to its last "}"; nothing when neither parses. Each is read with
    // the bounds of every LLM answer (support::MAX_ANSWER_VALUES, support::MAX_JSON_DEPTH); when
    // neither is read and the whole text was refused for its size, that refusal is thrown (a
    // Json::parse_error for which support::is_too_many_values holds). An excerpt from prose that a
    // bound refuses is an example the prose shows: it gives nothing.
    static std::optional<Json> _parse_plan(const std::string& text);

    // The entries of a plan that become tasks, and how many were left out past MAX_PLAN_TASKS.
    struct UsablePlan {
        Json tasks;
        std::size_t left_out = 0;
    };
    // The plan's entries that can become tasks, checked before anything is created: the first
    // MAX_PLAN_TASKS objects of the list, each "depends_on" renumbered to count only the entries
    // kept; the objects after them are counted as left out. An entry that is not an object is
    // skipped with a warning (one for all past the first MAX_PLAN_TASKS of them). A "depends_on"
    // that is null or absent means no dependencies; one that is not a list, and members that are
    // not whole numbers, are dropped with a warning while the entry is kept, and so are the
    // members past the first MAX_PLAN_TASKS (one warning). Nothing (after a warning that says why)
    // when the plan is not an object, has no "tasks", its "tasks" is no list or none of its
    // entries is an object: the request then goes to the single-task fall-back.
    static std::optional<UsablePlan> _usable_plan_tasks(const Json& plan);

    // Whether a failed task is worth sending again: not when its error names a permanent cause.
    static bool _is_retryable_error(const std::string& err_text);

    // The user message of the synthesis call: the request, then one block per result and error.
    static std::string _synthesis_user_text(const Json& results, const Json& errors, const AgentMessagePtr& original_msg);

    // The final answer without an LLM: the results, then "[Error]: " and each error, joined by blank
    // lines; "(no results)" when there is neither.
    static std::string _joined_answer(const Json& results, const Json& errors);

signals:
    // A plan had `count` more entries than MAX_PLAN_TASKS, left out of the project `project_id`
    // (whose log says so too).
    void plan_tasks_left_out(const QString& project_id, qint64 count);

    // Private relays of the planning and synthesis threads, each with the token of its call.
    void _plan_ready(const QString& token, const QString& text);
    void _plan_error(const QString& token, const QString& err);
    void _synth_ready(const QString& token, const QString& text);
    void _synth_error(const QString& token, const QString& err);

protected slots:
    void _on_plan_llm_response(const QString& token, const QString& text);
    void _on_plan_llm_error(const QString& token, const QString& err);
    void _on_synth_ready(const QString& token, const QString& text);
    void _on_synth_error(const QString& token, const QString& err);

protected:
    // Fan-in: matches a worker's reply to its session and task by "origin_id", records it on the
    // blackboard and in the session, and runs the next dispatch pass. A result or a promotion that
    // could not be saved ends the request.
    void _on_response_from_peer(const AgentMessagePtr& message) override;
    // Sends retryable failures again, or closes the session and produces its final answer.
    void _complete_session(const std::string& session_id) override;

    // The planning call of one request.
    void _plan_task(const AgentMessagePtr& message);
    // The whole request as one task for "analysis".
    void _fallback_single_delegation(const AgentMessagePtr& message);
    // Turns a usable plan into the session's blackboard tasks and dispatches the first ones.
    void _create_plan_tasks(const AgentMessagePtr& message, const UsablePlan& plan);
    // One dispatch pass: promotes and sends the ready tasks, then waits or completes. Throws
    // LostSaveError, before anything is sent, when the promotion could not be saved.
    void _resolve_and_dispatch(const std::string& session_id);

    Json _get_retryable_failures(const std::string& session_id, const Json& errors) const;
    // Sends each retryable failure (task id -> error text) to its worker again after the retry
    // delay; marks them "dispatched" with a retry note and logs each, in one save each.
    void _retry_dispatches(const std::string& session_id, ConductorSession& session, const Json& retryable);

    void _start_watchdog(const std::string& session_id);
    void _stop_watchdog(const std::string& session_id);
    void _on_watchdog_timeout(const std::string& session_id);

    // The project `project_id` is the session's, whose log tells when the synthesis gives way to
    // the agents' outputs.
    void _async_synthesize(const std::string& session_id, const std::string& project_id, const Json& results,
                           const Json& errors, const AgentMessagePtr& original_msg);
    // Announces the final answer of the request awaited under `token` and sends it to the requester.
    void _finish_synthesis(const std::string& token, const std::string& final_text);
    // Answers the request awaited under `token` with its results and errors joined, as without a
    // model, since a synthesis that failed or said nothing must not cost the workers' results;
    // the project's log says why: "<why> — answering with the agents' outputs".
    void _answer_with_outputs(const std::string& token, const std::string& why);
    // Answers a request that cannot go on with an "error" reply whose text is `reason`, and drops
    // what was made of its session.
    void _fail_request(const AgentMessagePtr& message, const std::string& reason);

    // ---- fields ----
    // Requests whose plan is being asked for, by the token of their planning call. A request
    // delivered twice (sent to "broadcast") is planned twice; the first plan to arrive is used.
    std::map<std::string, AgentMessagePtr> _planning_msgs;
    // Session id -> (task id -> re-dispatches made).
    std::map<std::string, std::map<std::string, int>> _dispatch_retries;
    // Session id -> its running watchdog (a single-shot child timer).
    std::map<std::string, QTimer*> _watchdog_timers;
    // A request whose final answer is awaited, with what its answer falls back to.
    struct PendingSynthesis {
        AgentMessagePtr request;
        std::string project_id;
        Json results;
        Json errors;
    };
    // Requests whose final answer is awaited, by the token of their synthesis.
    std::map<std::string, PendingSynthesis> _pending_syntheses;

private:
    using KeyedSignal = void (Helmsman::*)(const QString&, const QString&);
    // An LLM call with one system and one user message (not started), whose answer and error come
    // back through `ready` and `error` with `key`; the thread deletes itself when it has ended.
    detail::AgentLLMWorker* _keyed_llm_call(const std::string& system, const std::string& user, double temperature,
                                            int max_tokens, const std::string& key, KeyedSignal ready,
                                            KeyedSignal error);
    // Takes the request planned under `token` out of the planning slots, with every other
    // planning call of that very request; nullptr when the token names none.
    AgentMessagePtr _take_planned_request(const std::string& token);
    // A request answered the way a plain worker would; queued when a task call of this agent
    // runs, so that call's answer still goes to its own requester.
    void _answer_as_worker(const AgentMessagePtr& message);
    // The watchdog's length as the log texts show it ("300").
    std::string _watchdog_seconds_text() const;

    HelmsmanTimings _helmsman_timings;
};

}  // namespace quorix::agents::builtin
