/*
 * Tests the session record and the Tally session manager against a wall clock each test fixes by
 * hand with support::set_fixed_now, which ClockTest clears again in TearDown. The record tests
 * check defaults, the to_dict summary keys and how log and add_decision stamp updated_at. The
 * Tally tests drive create_session, the state-changing operations, task, result and error
 * recording, the iteration limit and cleanup. They work through the SessionPtr the manager
 * returns, so a change seen on that pointer is a change in the manager's own record. Times are
 * compared as seconds since the epoch through seconds_of.
 */
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/agents/async_core/tally.h"
#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/logging.h"

using namespace quorix;
using namespace quorix::agents::async_core;
using namespace std::chrono_literals;

namespace {

// Version-4 UUID text: lowercase hex, the version nibble 4 and a variant nibble of 8, 9, a or b.
const std::regex UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// An arbitrary fixed instant; the tests only rely on offsets from it.
const support::TimePoint T0 = support::make_utc(2026, 12, 14, 10, 0, 0);

// Seconds since the epoch as a double, the unit of the session's created_at, updated_at and entry
// timestamps.
double seconds_of(support::TimePoint instant)
{
    return std::chrono::duration<double>(instant.time_since_epoch()).count();
}

// Keys in the Json object's iteration order; the tests use it to check that insertion order is
// kept, e.g. results listing coder before analysis.
std::vector<std::string> keys_of(const Json& map)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

std::vector<std::string> actions_of(const Session& session)
{
    std::vector<std::string> actions;
    for (const auto& entry : session.history) actions.push_back(entry.action);
    return actions;
}

std::vector<std::string> ids_of(const std::vector<SessionPtr>& sessions)
{
    std::vector<std::string> ids;
    for (const auto& session : sessions) ids.push_back(session->session_id);
    return ids;
}

// Same order as the state texts and the Op::to arrays below; the first three are the active
// states.
constexpr SessionState ALL_STATES[] = {SessionState::CREATED,   SessionState::ACTIVE, SessionState::WAITING,
                                       SessionState::COMPLETED, SessionState::FAILED, SessionState::TERMINATED};

// A wall clock that tests move by hand; it runs freely again after each test.
class ClockTest : public ::testing::Test {
protected:
    // Every support clock read after this returns instant until it is changed or cleared.
    void at(support::TimePoint instant) { support::set_fixed_now(instant); }
    void TearDown() override { support::set_fixed_now(std::nullopt); }
};

using SessionRecord = ClockTest;

// gtest builds a new fixture for each test, so each test starts with an empty Tally.
class TallyTest : public ClockTest {
protected:
    Tally tally;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

TEST_F(SessionRecord, DefaultsAndSummary)
{
    // Set before construction, so created_at and updated_at both read T0.
    at(T0);
    const Session session;
    EXPECT_TRUE(std::regex_match(session.session_id, UUID4));
    EXPECT_EQ(session.state, SessionState::CREATED);
    EXPECT_EQ(session.created_at, seconds_of(T0));
    EXPECT_EQ(session.updated_at, seconds_of(T0));
    EXPECT_EQ(session.iteration, 0);
    EXPECT_EQ(session.max_iterations, 10);
    // With no pending tasks, all tasks count as done.
    EXPECT_TRUE(session.all_tasks_done());
    // Each default construction draws a new id.
    EXPECT_NE(Session{}.session_id, session.session_id);

    const Json summary = session.to_dict();
    // The summary keys come out in this exact order.
    EXPECT_EQ(keys_of(summary),
              (std::vector<std::string>{"session_id", "state", "created_at", "updated_at", "origin_message_id",
                                        "origin_sender", "origin_payload", "iteration", "max_iterations", "results",
                                        "errors", "pending_tasks", "history_count", "decision_count", "metadata"}));
    EXPECT_EQ(summary["state"], "created");
    EXPECT_EQ(summary["history_count"], 0);
    EXPECT_EQ(summary["decision_count"], 0);
    for (const char* key : {"origin_payload", "results", "errors", "pending_tasks", "metadata"})
        EXPECT_EQ(summary[key], Json::object()) << key;

    // State texts both ways, and exactly one of active / complete per state.
    const std::vector<std::string> texts{"created", "active", "waiting", "completed", "failed", "terminated"};
    for (std::size_t i = 0; i < std::size(ALL_STATES); ++i) {
        EXPECT_EQ(session_state_text(ALL_STATES[i]), texts[i]);
        EXPECT_EQ(parse_session_state(texts[i]), ALL_STATES[i]);
        Session s{.state = ALL_STATES[i]};
        // Each state is active or complete, never both or neither; the first three in ALL_STATES
        // are active.
        EXPECT_NE(s.is_active(), s.is_complete()) << texts[i];
        EXPECT_EQ(s.is_active(), i < 3) << texts[i];
    }
    // Parsing is case-sensitive; unknown text gives nullopt rather than a state.
    EXPECT_EQ(parse_session_state("Active"), std::nullopt);
}

TEST_F(SessionRecord, LogAndDecisionsStampTheSession)
{
    at(T0);
    Session session;
    at(T0 + 5s);
    EXPECT_TRUE(session.is_active());
    // Five seconds have passed, yet to_dict leaves updated_at at T0.
    EXPECT_EQ(session.to_dict()["updated_at"], seconds_of(T0));  // reading changes nothing

    session.log("coder", "result_collected");
    session.log("coder", "x", Json::object());
    session.log("coder", "y", Json{{"task_id", "t1"}});
    session.log("coder", "z", Json::array({1}));  // any non-empty value is kept
    session.log("coder", "empty list", Json::array());
    session.log("coder", "empty text", "");
    ASSERT_EQ(session.history.size(), 6u);
    // Missing data, an empty object, an empty array and an empty string are all stored as an empty
    // object; entries 0, 1, 4 and 5 show each case.
    EXPECT_EQ(session.history[4].data, Json::object());
    EXPECT_EQ(session.history[5].data, Json::object());
    EXPECT_EQ(session.history[0].data, Json::object());
    EXPECT_EQ(session.history[1].data, Json::object());
    EXPECT_EQ(session.history[2].data, (Json{{"task_id", "t1"}}));
    EXPECT_EQ(session.history[3].data, Json::array({1}));
    EXPECT_EQ(session.history[0].agent, "coder");
    // log stamps both the entry and the session with the current time.
    EXPECT_EQ(session.history[0].timestamp, seconds_of(T0 + 5s));
    EXPECT_EQ(session.updated_at, seconds_of(T0 + 5s));
    EXPECT_EQ(keys_of(session.history[2].to_dict()), (std::vector<std::string>{"timestamp", "agent", "action", "data"}));

    at(T0 + 9s);
    Json decision{{"action", "revise"}, {"feedback", "more"}, {"timestamp", 1.0}};
    // add_decision takes the caller's Json by reference and writes the timestamp into it.
    session.add_decision(decision);
    EXPECT_EQ(decision["timestamp"], seconds_of(T0 + 9s));  // the caller's map is stamped, old stamp overwritten
    ASSERT_EQ(session.decisions.size(), 1u);
    EXPECT_EQ(session.decisions.back(), decision);
    EXPECT_EQ(session.updated_at, seconds_of(T0 + 9s));
    EXPECT_EQ(session.to_dict()["decision_count"], 1);
    EXPECT_EQ(session.to_dict()["history_count"], 6);

    at(T0 + 20s);
    // Null, text and array decisions throw WrongTypeError.
    for (Json wrong : {Json(nullptr), Json("approve"), Json::array()}) {
        EXPECT_THROW(session.add_decision(wrong), WrongTypeError);
        EXPECT_FALSE(wrong.is_object());  // not turned into a map
    }
    EXPECT_EQ(session.decisions.size(), 1u);
    // A refused decision leaves updated_at at its last stamp.
    EXPECT_EQ(session.updated_at, seconds_of(T0 + 9s));
}

// ---------------------------------------------------------------------------------------------
// Creating sessions

TEST_F(TallyTest, CreateSessionLimitsAndMaps)
{
    // Captures log records from here on for the check below.
    support::LogCapture capture;
    const auto plain = tally.create_session();
    EXPECT_EQ(plain->max_iterations, 10);
    EXPECT_EQ(plain->state, SessionState::CREATED);
    // A limit of 0 falls back to the manager's default: 10 here, or 3 for Tally(3).
    EXPECT_EQ(tally.create_session({.max_iterations = 0})->max_iterations, 10);
    EXPECT_EQ(tally.create_session({.max_iterations = 5})->max_iterations, 5);
    Tally three(3);
    EXPECT_EQ(three.create_session()->max_iterations, 3);
    EXPECT_EQ(three.create_session({.max_iterations = 0})->max_iterations, 3);
    // The log line names only the first 8 characters of the id.
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "Session created: " + plain->session_id.substr(0, 8)));

    const auto request = tally.create_session({.origin_message_id = "m1",
                                               .origin_sender = "user",
                                               .origin_payload = Json{{"task", "build"}},
                                               .metadata = Json{{"k", 1}}});
    EXPECT_EQ(request->origin_message_id, "m1");
    EXPECT_EQ(request->origin_sender, "user");
    EXPECT_EQ(request->origin_payload, (Json{{"task", "build"}}));
    EXPECT_EQ(request->metadata, (Json{{"k", 1}}));
    // A null payload becomes an empty object; a non-object payload or metadata throws
    // WrongTypeError.
    EXPECT_EQ(tally.create_session({.origin_payload = nullptr})->origin_payload, Json::object());
    EXPECT_EQ(tally.create_session({.origin_payload = Json::object()})->origin_payload, Json::object());
    EXPECT_THROW(tally.create_session({.origin_payload = Json::array({1})}), WrongTypeError);
    EXPECT_THROW(tally.create_session({.metadata = "x"}), WrongTypeError);

    // The manager hands out its own records: a change through one holder shows in the next lookup.
    request->results["coder"] = "done";
    // The lookup returns the same record, so the write through request shows up here and in the
    // summary.
    EXPECT_EQ(tally.get_session(request->session_id)->results["coder"], "done");
    EXPECT_EQ(tally.get_session_summary(request->session_id)->at("results")["coder"], "done");
    // Refused sessions were never kept; the rest are listed in creation order.
    const auto all = tally.get_all_sessions();
    // Six kept: plain, the 0 and 5 limits, request, the null payload and the empty payload;
    // three's sessions live in another Tally, and the two refused ones were never stored.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all.front(), plain);
    EXPECT_EQ(all[3], request);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TEST_F(TallyTest, StateByOperationTable)
{
    using S = SessionState;
    // One row per operation: the state it leaves from each starting state, and the history action
    // it appends.
    struct Op {
        const char* name;
        void (*run)(Tally&, const std::string&);
        // Resulting state from each of the six states, in ALL_STATES order.
        S to[6];
        const char* entry;  // history action appended, or nullptr
    };
    const std::vector<Op> ops = {
        {"activate", [](Tally& t, const std::string& id) { t.activate(id); },
         {S::ACTIVE, S::ACTIVE, S::ACTIVE, S::COMPLETED, S::FAILED, S::TERMINATED}, nullptr},
        {"set_waiting", [](Tally& t, const std::string& id) { t.set_waiting(id); },
         {S::WAITING, S::WAITING, S::WAITING, S::COMPLETED, S::FAILED, S::TERMINATED}, nullptr},
        {"complete", [](Tally& t, const std::string& id) { t.complete(id); },
         {S::COMPLETED, S::COMPLETED, S::COMPLETED, S::COMPLETED, S::COMPLETED, S::COMPLETED}, "session_completed"},
        {"fail", [](Tally& t, const std::string& id) { t.fail(id, "boom"); },
         {S::FAILED, S::FAILED, S::FAILED, S::FAILED, S::FAILED, S::FAILED}, "session_failed"},
        {"terminate", [](Tally& t, const std::string& id) { t.terminate(id, "stop"); },
         {S::TERMINATED, S::TERMINATED, S::TERMINATED, S::TERMINATED, S::TERMINATED, S::TERMINATED},
         "session_terminated"},
    };
    for (const auto& op : ops) {
        for (std::size_t i = 0; i < std::size(ALL_STATES); ++i) {
            // Names the operation and starting state in any failure message from this iteration.
            SCOPED_TRACE(std::string(op.name) + " from " + std::string(session_state_text(ALL_STATES[i])));
            at(T0);
            const auto session = tally.create_session();
            // Written straight into the shared record so each operation can start from every
            // state.
            session->state = ALL_STATES[i];
            at(T0 + 30s);
            op.run(tally, session->session_id);
            EXPECT_EQ(session->state, op.to[i]);
            const bool changed = op.entry || i < 3;  // activate / set_waiting leave finished sessions alone
            // updated_at moves to T0+30 s only when the operation changed the session.
            EXPECT_EQ(session->updated_at, seconds_of(changed ? T0 + 30s : T0));
            if (op.entry) {
                ASSERT_EQ(session->history.size(), 1u);
                // The manager's own entries are logged under the agent name tally.
                EXPECT_EQ(session->history[0].agent, "tally");
                EXPECT_EQ(session->history[0].action, op.entry);
            } else {
                EXPECT_TRUE(session->history.empty());
            }
        }
    }

    // The closing operations carry their reason; complete after terminate keeps both entries.
    const auto session = tally.create_session();
    // terminate without a reason records an empty reason.
    tally.terminate(session->session_id);
    tally.complete(session->session_id);
    tally.fail(session->session_id, "net down");
    EXPECT_EQ(actions_of(*session),
              (std::vector<std::string>{"session_terminated", "session_completed", "session_failed"}));
    EXPECT_EQ(session->history[0].data, (Json{{"reason", ""}}));
    // complete's entry carries no data.
    EXPECT_EQ(session->history[1].data, Json::object());
    EXPECT_EQ(session->history[2].data, (Json{{"reason", "net down"}}));
}

TEST_F(TallyTest, LogLinesOfCompleteAndFail)
{
    support::LogCapture capture;
    const auto session = tally.create_session();
    // Log lines name only this 8-character prefix.
    const std::string short_id = session->session_id.substr(0, 8);
    tally.complete(session->session_id);
    tally.fail(session->session_id, "LLM unreachable");
    tally.terminate(session->session_id, "quiet");
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "Session completed: " + short_id));
    // The failure reason follows the short id after an em dash, at warn level.
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Session failed: " + short_id + " \u2014 LLM unreachable"));
    // terminate logs nothing that carries its reason.
    EXPECT_FALSE(capture.contains("quiet"));
}

TEST_F(TallyTest, UnknownIdsChangeNothing)
{
    const auto session = tally.create_session();
    at(T0);
    support::LogCapture capture;
    const std::string unknown = "no-such-session";
    Json decision{{"action", "approve"}};
    // Every call below names an unknown id and must return quietly.
    tally.activate(unknown);
    tally.set_waiting(unknown);
    tally.complete(unknown);
    tally.fail(unknown, "x");
    tally.terminate(unknown, "x");
    tally.register_task(unknown, "t", "coder");
    tally.record_result(unknown, "t", "coder", "r");
    tally.record_error(unknown, "t", "coder", "e");
    tally.record_decision(unknown, decision);
    EXPECT_FALSE(tally.increment_iteration(unknown));
    EXPECT_EQ(tally.get_session(unknown), nullptr);
    EXPECT_EQ(tally.get_session_summary(unknown), std::nullopt);
    // Not even a log line is written.
    EXPECT_TRUE(capture.records().empty());
    // record_decision did not stamp the caller's map for an unknown id.
    EXPECT_FALSE(decision.contains("timestamp"));
    EXPECT_EQ(ids_of(tally.get_all_sessions()), std::vector<std::string>{session->session_id});
    EXPECT_TRUE(session->history.empty());
    EXPECT_EQ(session->state, SessionState::CREATED);
    // A new Tally lists no sessions at all.
    EXPECT_EQ(Tally().get_all_sessions().size(), 0u);
    EXPECT_EQ(Tally().get_active_sessions().size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Tasks, results, errors, decisions

TEST_F(TallyTest, TasksResultsAndErrors)
{
    const auto session = tally.create_session();
    const std::string id = session->session_id;
    tally.register_task(id, "t1", "coder");
    tally.register_task(id, "t2", "code_reviewer");
    tally.register_task(id, "t1", "writer");  // replaced in its place
    // Registering t1 again replaces its agent but keeps t1 first.
    EXPECT_EQ(session->pending_tasks, (Json{{"t1", "writer"}, {"t2", "code_reviewer"}}));
    EXPECT_EQ(keys_of(session->pending_tasks), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_FALSE(session->all_tasks_done());

    tally.record_result(id, "t1", "coder", "v1");
    tally.record_result(id, "t9", "analysis", "not pending");  // still stored
    tally.record_result(id, "t1", "coder", "v2");              // later result replaces, keeps its place
    // results is keyed by agent name, not task id, so the second result from coder replaced v1 in
    // place.
    EXPECT_EQ(keys_of(session->results), (std::vector<std::string>{"coder", "analysis"}));
    EXPECT_EQ(session->results["coder"], "v2");
    // The result for t1 removed it from pending; t9 was never pending.
    EXPECT_EQ(session->pending_tasks, (Json{{"t2", "code_reviewer"}}));

    // Pending tasks are matched by task id: t2 is cleared though the error names coder, not
    // code_reviewer.
    tally.record_error(id, "t2", "coder", "timeout");
    EXPECT_TRUE(session->all_tasks_done());
    EXPECT_EQ(session->errors, (Json{{"coder", "timeout"}}));
    EXPECT_EQ(session->results["coder"], "v2");  // one agent in both maps

    EXPECT_EQ(actions_of(*session),
              (std::vector<std::string>{"task_registered", "task_registered", "task_registered", "result_received",
                                        "result_received", "result_received", "error_received"}));
    EXPECT_EQ(session->history[0].agent, "coder");
    EXPECT_EQ(session->history[0].data, (Json{{"task_id", "t1"}}));
    EXPECT_EQ(session->history[4].data, (Json{{"task_id", "t9"}}));
    // An error entry's data carries the error text besides the task id.
    EXPECT_EQ(session->history[6].data, (Json{{"task_id", "t2"}, {"error", "timeout"}}));

    // Recording works in a finished session too.
    tally.complete(id);
    // A completed session still accepts results.
    tally.record_result(id, "t3", "writer", "late");
    EXPECT_EQ(session->results["writer"], "late");

    at(T0 + 1s);
    Json decision{{"action", "approve"}, {"reason", "fine"}};
    tally.record_decision(id, decision);
    // record_decision writes the current time into the caller's map, as add_decision does.
    EXPECT_EQ(decision["timestamp"], seconds_of(T0 + 1s));
    EXPECT_EQ(session->decisions, std::vector<Json>{decision});
    EXPECT_EQ(tally.get_session_summary(id)->at("decision_count"), 1);
}

TEST_F(TallyTest, IncrementIterationStopsAtTheLimit)
{
    const auto session = tally.create_session();
    const std::string id = session->session_id;
    // With the default limit of 10, increments 1 to 9 return true and leave the state alone.
    for (int round = 1; round <= 9; ++round) {
        EXPECT_TRUE(tally.increment_iteration(id)) << round;
        EXPECT_EQ(session->state, SessionState::CREATED);
    }
    // The 10th increment reaches the limit, returns false and terminates the session.
    EXPECT_FALSE(tally.increment_iteration(id));
    EXPECT_EQ(session->iteration, 10);
    EXPECT_EQ(session->state, SessionState::TERMINATED);
    ASSERT_EQ(session->history.size(), 1u);
    // The reason names the limit that was reached.
    EXPECT_EQ(session->history[0].data, (Json{{"reason", "Max iterations reached (10)"}}));

    // A finished session is counted and terminated once more.
    at(T0);
    // An 11th increment still counts, returns false, terminates again and stamps updated_at with
    // T0.
    EXPECT_FALSE(tally.increment_iteration(id));
    EXPECT_EQ(session->iteration, 11);
    EXPECT_EQ(session->updated_at, seconds_of(T0));
    EXPECT_EQ(actions_of(*session), (std::vector<std::string>{"session_terminated", "session_terminated"}));

    // With a limit of 1 the very first increment already reaches it.
    const auto once = tally.create_session({.max_iterations = 1});
    EXPECT_FALSE(tally.increment_iteration(once->session_id));
    EXPECT_EQ(once->state, SessionState::TERMINATED);
    EXPECT_EQ(once->history.back().data, (Json{{"reason", "Max iterations reached (1)"}}));
}

// ---------------------------------------------------------------------------------------------
// Listing and cleanup

TEST_F(TallyTest, CleanupRemovesOldFinishedSessionsOnly)
{
    // All five sessions are created at T0; their updated_at values are set by hand below.
    at(T0);
    const auto old_done = tally.create_session();
    const auto recent_done = tally.create_session();
    const auto old_active = tally.create_session();
    const auto edge = tally.create_session();
    const auto old_failed = tally.create_session();
    tally.complete(old_done->session_id);
    tally.complete(recent_done->session_id);
    tally.set_waiting(old_active->session_id);
    tally.terminate(edge->session_id);
    tally.fail(old_failed->session_id, "x");

    // Each updated_at is placed relative to a clock 10 h later: 3601, 10, 100000, 3600 and 7200 s
    // before it.
    const double now = seconds_of(T0 + 10h);
    old_done->updated_at = now - 3601;
    recent_done->updated_at = now - 10;
    old_active->updated_at = now - 100000;
    edge->updated_at = now - 3600;  // not strictly older: kept
    old_failed->updated_at = now - 7200;
    at(T0 + 10h);

    // Only the waiting session is active; old as it is, cleanup must leave it.
    EXPECT_EQ(ids_of(tally.get_active_sessions()), std::vector<std::string>{old_active->session_id});
    // Two are removed: old_done at 3601 s and old_failed at 7200 s, both finished and strictly
    // older than 3600 s.
    EXPECT_EQ(tally.cleanup_completed(), 2u);
    // The survivors keep their creation order.
    EXPECT_EQ(ids_of(tally.get_all_sessions()),
              (std::vector<std::string>{recent_done->session_id, old_active->session_id, edge->session_id}));
    EXPECT_EQ(tally.get_session(old_done->session_id), nullptr);
    EXPECT_EQ(tally.get_session(old_failed->session_id), nullptr);
    EXPECT_EQ(tally.get_session_summary(old_done->session_id), std::nullopt);
    EXPECT_EQ(ids_of(tally.get_active_sessions()), std::vector<std::string>{old_active->session_id});
    // Whoever still holds a removed session keeps a valid record; the manager ignores it now.
    EXPECT_EQ(old_done->state, SessionState::COMPLETED);
    // Recording under a removed id is ignored, so the held record gets nothing.
    tally.record_result(old_done->session_id, "t", "coder", "r");
    EXPECT_TRUE(old_done->results.empty());

    // Running it again with the default age finds nothing more to remove.
    EXPECT_EQ(tally.cleanup_completed(), 0u);
    EXPECT_EQ(tally.cleanup_completed(5.0), 2u);  // recent_done and edge
    EXPECT_EQ(ids_of(tally.get_all_sessions()), std::vector<std::string>{old_active->session_id});

    // The manager keys sessions by the id they were created with.
    old_active->session_id = "renamed";
    // Renaming the held record does not re-key it in the manager.
    EXPECT_EQ(tally.get_session("renamed"), nullptr);
    EXPECT_EQ(tally.get_all_sessions().size(), 1u);
}
