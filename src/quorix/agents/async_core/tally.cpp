/*
 * Keeps an in-memory register of sessions: it creates them, moves them from created, active or
 * waiting into one of three final states, tracks their pending tasks, results, errors and
 * decisions, and drops finished ones after an age. Each session is held twice, in an
 * insertion-ordered vector of (id, pointer) pairs that the listings walk and in a map by id that
 * every lookup uses. create_session adds to both, and cleanup_completed removes from both. Every
 * call that takes a session id does nothing, or returns null or false, when the id is unknown.
 * Session::log appends a history entry and refreshes updated_at, the time cleanup_completed
 * measures age from.
 */
#include "quorix/agents/async_core/tally.h"

#include <array>
#include <utility>

#include "quorix/support/errors.h"
#include "quorix/support/logging.h"

namespace quorix::agents::async_core {

namespace {

// The one table that both text conversions read, so a state's text always parses back to that
// state; a state missing here reads as "unknown", and "unknown" parses to nothing.
constexpr std::array<std::pair<SessionState, std::string_view>, 6> STATE_TEXTS{{
    {SessionState::CREATED, "created"},
    {SessionState::ACTIVE, "active"},
    {SessionState::WAITING, "waiting"},
    {SessionState::COMPLETED, "completed"},
    {SessionState::FAILED, "failed"},
    {SessionState::TERMINATED, "terminated"},
}};

std::shared_ptr<spdlog::logger> tally_log()
{
    // A function-local static, built once on the first call; the language makes that first
    // initialisation thread-safe, and each call returns a copy of the shared pointer.
    static const auto logger = support::logger("quorix.agents.async_core.tally");
    return logger;
}

// A map given by a caller, or a new empty one for none, null or an empty map.
Json map_or_empty(std::optional<Json> given, std::string_view what)
{
    // An absent value or a JSON null becomes a new empty object, and an empty object passes
    // through as itself; a list, text or number throws, e.g. "Session metadata must be a map, not
    // array".
    if (!given || given->is_null()) return Json::object();
    if (!given->is_object())
        throw WrongTypeError("Session " + std::string(what) + " must be a map, not " + std::string(given->type_name()));
    return std::move(*given);
}

}  // namespace

std::string_view session_state_text(SessionState state)
{
    // A linear scan of six entries, matched on the enum value; parse_session_state below scans the
    // same table matching on the text instead.
    for (const auto& [member, text] : STATE_TEXTS)
        if (member == state) return text;
    return "unknown";
}

std::optional<SessionState> parse_session_state(std::string_view text)
{
    for (const auto& [member, name] : STATE_TEXTS)
        if (name == text) return member;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Records

Json SessionEntry::to_dict() const
{
    Json out = Json::object();
    out["timestamp"] = timestamp;
    out["agent"] = agent;
    out["action"] = action;
    out["data"] = data;
    return out;
}

void Session::log(std::string agent, std::string action, Json data)
{
    // Nothing, or an empty value of any kind (map, list, text), is logged as a new empty map.
    const bool nothing = data.is_null() || ((data.is_object() || data.is_array()) && data.empty()) ||
                         (data.is_string() && data.get_ref<const std::string&>().empty());
    history.push_back(SessionEntry{
        .timestamp = support::epoch_seconds(),
        .agent = std::move(agent),
        .action = std::move(action),
        .data = nothing ? Json::object() : std::move(data),
    });
    updated_at = support::epoch_seconds();
}

// The decision is stamped in place, so the caller's map also gains or overwrites "timestamp";
// push_back then stores a copy, because the argument is an lvalue.
void Session::add_decision(Json& decision)
{
    if (!decision.is_object())
        throw WrongTypeError("A decision must be a map, not " + std::string(decision.type_name()));
    decision["timestamp"] = support::epoch_seconds();
    decisions.push_back(decision);
    updated_at = support::epoch_seconds();
}

bool Session::is_active() const
{
    // The three states that can still move; COMPLETED, FAILED and TERMINATED are final, and
    // is_complete is exactly the negation.
    return state == SessionState::CREATED || state == SessionState::ACTIVE || state == SessionState::WAITING;
}

bool Session::is_complete() const
{
    return !is_active();
}

bool Session::all_tasks_done() const
{
    return pending_tasks.empty();
}

Json Session::to_dict() const
{
    Json out = Json::object();
    out["session_id"] = session_id;
    out["state"] = session_state_text(state);
    out["created_at"] = created_at;
    out["updated_at"] = updated_at;
    out["origin_message_id"] = origin_message_id;
    out["origin_sender"] = origin_sender;
    out["origin_payload"] = origin_payload;
    out["iteration"] = iteration;
    out["max_iterations"] = max_iterations;
    out["results"] = results;
    out["errors"] = errors;
    out["pending_tasks"] = pending_tasks;
    out["history_count"] = history.size();
    out["decision_count"] = decisions.size();
    out["metadata"] = metadata;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Tally

Tally::Tally(std::int64_t default_max_iterations)
    : _default_max_iterations(default_max_iterations)
{
}

SessionPtr Tally::create_session(CreateSessionOptions options)
{
    // max_iterations falls back to the tally's default when it is absent or 0; any other value, a
    // negative one included, is kept as given (5 stays 5, 0 becomes the default).
    auto session = std::make_shared<Session>(Session{
        .origin_message_id = std::move(options.origin_message_id),
        .origin_sender = std::move(options.origin_sender),
        .origin_payload = map_or_empty(std::move(options.origin_payload), "origin payload"),
        .max_iterations = options.max_iterations.value_or(0) != 0 ? *options.max_iterations : _default_max_iterations,
        .metadata = map_or_empty(std::move(options.metadata), "metadata"),
    });
    // The vector keeps creation order for the listings, and the map gives lookup by id;
    // cleanup_completed keeps the two in step.
    _sessions.emplace_back(session->session_id, session);
    _by_id[session->session_id] = session;
    tally_log()->debug("Session created: {}", support::short_id(session->session_id));
    return session;
}

Session* Tally::find(std::string_view session_id) const
{
    const auto it = _by_id.find(std::string(session_id));
    return it == _by_id.end() ? nullptr : it->second.get();
}

SessionPtr Tally::get_session(std::string_view session_id) const
{
    const auto it = _by_id.find(std::string(session_id));
    return it == _by_id.end() ? nullptr : it->second;
}

void Tally::activate(std::string_view session_id)
{
    Session* session = find(session_id);
    // Only a session that is not final moves; a completed, failed or terminated session keeps its
    // state. A WAITING session can go back to ACTIVE here.
    if (!session || !session->is_active()) return;
    session->state = SessionState::ACTIVE;
    session->updated_at = support::epoch_seconds();
}

void Tally::set_waiting(std::string_view session_id)
{
    Session* session = find(session_id);
    if (!session || !session->is_active()) return;
    session->state = SessionState::WAITING;
    session->updated_at = support::epoch_seconds();
}

// Sets the state without checking the current one, so a later complete on a failed session changes
// it to COMPLETED; the history entry is logged under the agent name "tally".
void Tally::close(Session& session, SessionState state, std::string action, Json data)
{
    session.state = state;
    session.updated_at = support::epoch_seconds();
    session.log("tally", std::move(action), std::move(data));
}

void Tally::complete(std::string_view session_id)
{
    Session* session = find(session_id);
    if (!session) return;
    // A null data value is logged as an empty map by Session::log.
    close(*session, SessionState::COMPLETED, "session_completed", nullptr);
    tally_log()->debug("Session completed: {}", support::short_id(std::string(session_id)));
}

void Tally::fail(std::string_view session_id, const std::string& reason)
{
    Session* session = find(session_id);
    if (!session) return;
    close(*session, SessionState::FAILED, "session_failed", Json{{"reason", reason}});
    tally_log()->warn("Session failed: {} \u2014 {}", support::short_id(std::string(session_id)), reason);
}

void Tally::terminate(std::string_view session_id, const std::string& reason)
{
    Session* session = find(session_id);
    if (!session) return;
    close(*session, SessionState::TERMINATED, "session_terminated", Json{{"reason", reason}});
}

void Tally::register_task(std::string_view session_id, const std::string& task_id, const std::string& agent_name)
{
    Session* session = find(session_id);
    if (!session) return;
    // Keyed by task id, so registering the same task again replaces its agent name.
    session->pending_tasks[task_id] = agent_name;
    session->log(agent_name, "task_registered", Json{{"task_id", task_id}});
}

Session* Tally::settle(std::string_view session_id, const std::string& task_id)
{
    Session* session = find(session_id);
    // Removes the task from the pending map whether or not it was registered; the caller records
    // only when the session exists.
    if (session) session->pending_tasks.erase(task_id);
    return session;
}

void Tally::record_result(std::string_view session_id, const std::string& task_id, const std::string& agent_name,
                          const std::string& result)
{
    if (Session* session = settle(session_id, task_id)) {
        // Keyed by agent name, so a second result from the same agent replaces the first one.
        session->results[agent_name] = result;
        session->log(agent_name, "result_received", Json{{"task_id", task_id}});
    }
}

void Tally::record_error(std::string_view session_id, const std::string& task_id, const std::string& agent_name,
                         const std::string& error)
{
    if (Session* session = settle(session_id, task_id)) {
        session->errors[agent_name] = error;
        session->log(agent_name, "error_received", Json{{"task_id", task_id}, {"error", error}});
    }
}

void Tally::record_decision(std::string_view session_id, Json& decision)
{
    if (Session* session = find(session_id)) session->add_decision(decision);
}

bool Tally::increment_iteration(std::string_view session_id)
{
    Session* session = find(session_id);
    if (!session) return false;
    session->iteration += 1;
    session->updated_at = support::epoch_seconds();
    // With max_iterations 3, the first two calls return true and the third reaches 3, terminates
    // the session and returns false. The counter still goes up on a session that is already final.
    if (session->iteration >= session->max_iterations) {
        terminate(session_id, "Max iterations reached (" + std::to_string(session->max_iterations) + ")");
        return false;
    }
    return true;
}

std::vector<SessionPtr> Tally::get_active_sessions() const
{
    std::vector<SessionPtr> active;
    for (const auto& [id, session] : _sessions)
        if (session->is_active()) active.push_back(session);
    return active;
}

std::vector<SessionPtr> Tally::get_all_sessions() const
{
    std::vector<SessionPtr> all;
    all.reserve(_sessions.size());
    for (const auto& [id, session] : _sessions) all.push_back(session);
    return all;
}

std::optional<Json> Tally::get_session_summary(std::string_view session_id) const
{
    const Session* session = find(session_id);
    if (!session) return std::nullopt;
    return session->to_dict();
}

std::size_t Tally::cleanup_completed(double max_age_seconds)
{
    const double now = support::epoch_seconds();
    std::vector<std::string> expired;
    // Collects the ids before erasing anything, so neither container changes while the loop walks
    // it. A session expires when it is final and its last update is older than the limit: with
    // 3600, one updated 3601 seconds ago goes.
    for (const auto& [id, session] : _sessions)
        if (session->is_complete() && now - session->updated_at > max_age_seconds) expired.push_back(id);
    for (const auto& id : expired) _by_id.erase(id);
    // The map is erased first; the vector then keeps exactly the entries the map still holds.
    std::erase_if(_sessions, [this](const auto& entry) { return !_by_id.contains(entry.first); });
    return expired.size();
}

}  // namespace quorix::agents::async_core
