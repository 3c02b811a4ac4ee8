#pragma once
// Tally: the in-memory store of the async core's multi-round collaboration sessions. The async main
// agent opens a session per delegated request, the delegation skills register pending sub-tasks and
// record results in it, the decision skill records the LLM's loop decisions, and rounds are counted
// against the session's limit. Nothing is written to disk; finished sessions stay until the host
// calls cleanup_completed.
//
// A Session has identity: every holder of a SessionPtr sees the same record and changes it in
// place, and a session removed from the manager stays valid for whoever still holds it. All of this
// runs on the async core's single event-loop thread, so nothing here locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorix/support/clock.h"
#include "quorix/support/json.h"
#include "quorix/support/uuid.h"

namespace quorix::agents::async_core {

// Lifecycle states of a collaboration session. CREATED, ACTIVE and WAITING are the active states;
// COMPLETED, FAILED and TERMINATED the finished ones.
enum class SessionState { CREATED, ACTIVE, WAITING, COMPLETED, FAILED, TERMINATED };

// "created", "active", "waiting", "completed", "failed", "terminated".
std::string_view session_state_text(SessionState state);
// The state with that text, or nothing.
std::optional<SessionState> parse_session_state(std::string_view text);

// A single entry in the session history.
struct SessionEntry {
    double timestamp = support::epoch_seconds();  // seconds since the epoch
    std::string agent{};   // who acted; "tally" when the manager completes, fails or terminates
    std::string action{};  // "task_registered", "result_received", "session_completed", ...
    Json data = Json::object();

    // {"timestamp", "agent", "action", "data"}, in this order.
    Json to_dict() const;
};

// A multi-round collaboration session. All fields are public and are changed in place by their
// users; the maps are Json objects in insertion order.
struct Session {
    std::string session_id = support::new_uuid4();
    SessionState state = SessionState::CREATED;
    double created_at = support::epoch_seconds();
    double updated_at = created_at;
    std::string origin_message_id{};
    std::string origin_sender{};    // to whom the final answer goes
    Json origin_payload = Json::object();
    std::int64_t iteration = 0;
    std::int64_t max_iterations = 10;
    Json results = Json::object();        // agent name -> latest result text
    Json errors = Json::object();         // agent name -> latest error text
    Json pending_tasks = Json::object();  // task id -> agent name
    std::vector<SessionEntry> history{};  // oldest first
    std::vector<Json> decisions{};        // loop decisions with their "timestamp", oldest first
    Json metadata = Json::object();

    // Appends a history entry stamped now and sets updated_at. Null or an empty value (map, list,
    // text) is stored as a new empty map; any other value as given.
    void log(std::string agent, std::string action, Json data = nullptr);

    // Records an LLM decision: sets "timestamp" (now, seconds) in the caller's own map, overwriting
    // one already there, appends that map and sets updated_at. A decision that is not a map throws
    // WrongTypeError and changes nothing.
    void add_decision(Json& decision);

    bool is_active() const;     // CREATED, ACTIVE or WAITING
    bool is_complete() const;   // COMPLETED, FAILED or TERMINATED
    bool all_tasks_done() const;  // no pending task

    // The 15-key summary: "session_id", "state" (its text), "created_at", "updated_at",
    // "origin_message_id", "origin_sender", "origin_payload", "iteration", "max_iterations",
    // "results", "errors", "pending_tasks", "history_count", "decision_count", "metadata".
    Json to_dict() const;
};

using SessionPtr = std::shared_ptr<Session>;

// Optional arguments of Tally::create_session, always passed by name.
struct CreateSessionOptions {
    std::string origin_message_id{};
    std::string origin_sender{};
    std::optional<Json> origin_payload{};       // none, null or an empty map: a new empty map
    std::optional<std::int64_t> max_iterations{};  // none or 0: the manager's default
    std::optional<Json> metadata{};             // none, null or an empty map: a new empty map
};

class Tally {
public:
    static constexpr std::int64_t DEFAULT_MAX_ITERATIONS = 10;
    static constexpr double DEFAULT_CLEANUP_AGE_SECONDS = 3600.0;

    explicit Tally(std::int64_t default_max_iterations = DEFAULT_MAX_ITERATIONS);

    // Creates and keeps a new session in state CREATED. An origin payload or metadata that is
    // neither a map nor null throws WrongTypeError.
    SessionPtr create_session(CreateSessionOptions options = {});

    // The kept session, or nullptr.
    SessionPtr get_session(std::string_view session_id) const;

    // Every operation below ignores an unknown session id (no change, no log line).

    // Only while the session is active (CREATED, ACTIVE, WAITING): state ACTIVE / WAITING, stamped.
    void activate(std::string_view session_id);
    void set_waiting(std::string_view session_id);
    // From any state, each call with its own history entry.
    void complete(std::string_view session_id);
    void fail(std::string_view session_id, const std::string& reason = "");
    void terminate(std::string_view session_id, const std::string& reason = "");

    // A sub-task now pending for `agent_name`.
    void register_task(std::string_view session_id, const std::string& task_id, const std::string& agent_name);
    // The agent's latest result / error; the task is no longer pending (an id that was not pending
    // is no error).
    void record_result(std::string_view session_id, const std::string& task_id, const std::string& agent_name,
                       const std::string& result);
    void record_error(std::string_view session_id, const std::string& task_id, const std::string& agent_name,
                      const std::string& error);
    // Session::add_decision on the kept session: stamps the caller's map and stores it.
    void record_decision(std::string_view session_id, Json& decision);

    // Counts one round. False for an unknown id, and when the count reaches the session's limit,
    // which terminates the session with "Max iterations reached (<limit>)"; true otherwise. The
    // state is not looked at: a finished session is counted (and terminated again) too.
    bool increment_iteration(std::string_view session_id);

    // New lists, in creation order.
    std::vector<SessionPtr> get_active_sessions() const;
    std::vector<SessionPtr> get_all_sessions() const;

    // The session's to_dict(), or nothing.
    std::optional<Json> get_session_summary(std::string_view session_id) const;

    // Removes the finished sessions whose updated_at lies more than `max_age_seconds` back; active
    // sessions are never removed. Returns how many were removed.
    std::size_t cleanup_completed(double max_age_seconds = DEFAULT_CLEANUP_AGE_SECONDS);

private:
    Session* find(std::string_view session_id) const;
    // The session with the task no longer pending (an id that was not pending is no error).
    Session* settle(std::string_view session_id, const std::string& task_id);
    void close(Session& session, SessionState state, std::string action, Json data);

    // Keyed by the id a session was created with, whatever its holders do to its fields later.
    std::vector<std::pair<std::string, SessionPtr>> _sessions;  // creation order
    std::unordered_map<std::string, SessionPtr> _by_id;
    std::int64_t _default_max_iterations;
};

}  // namespace quorix::agents::async_core
