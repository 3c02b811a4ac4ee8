// Helmsman: planning, plan parsing, dependency dispatch, fan-in, dispatch retries, the session
// watchdog and the final-answer synthesis of the main orchestrator.

#include "quorix/agents/builtin/conductor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <QRegularExpression>
#include <QTimer>

#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"
#include "quorix/support/uuid.h"

namespace quorix::agents::builtin {

namespace {

using support::cut_code_points;

std::shared_ptr<spdlog::logger> log()
{
    // Created once, on the first call, then shared by every later call through the function-local
    // static.
    static const auto logger = support::logger("quorix.agents.builtin.conductor");
    return logger;
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string str(const QString& text)
{
    return text.toStdString();
}

// The text form of a record value: a text as it is, anything else as single-line JSON.
std::string text_of(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : support::dump_line(value);
}

// A JSON value in the printable form the log lines show: a text in single quotes, anything else as
// single-line JSON, cut as cut_for_log cuts.
std::string printable(const Json& value)
{
    return cut_for_log(value.is_string() ? support::repr(value.get<std::string>()) : support::dump_line(value));
}

// What the plan format counts as "nothing": absent, null, false, zero, an empty text, list or map.
bool is_empty_value(const Json& value)
{
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    // Numbers are compared as double, so 0, 0.0 and -0.0 all count as nothing, while 0.5 does not.
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

bool is_known_worker(const std::string& agent)
{
    // An exact, case-sensitive match against the list, so "Coder" or " coder" is not a known
    // worker.
    return std::find(Helmsman::KNOWN_WORKERS.begin(), Helmsman::KNOWN_WORKERS.end(), agent) !=
           Helmsman::KNOWN_WORKERS.end();
}

// A whole number of a "depends_on" list as a signed position; positions too large for it are out
// of range of every plan anyway.
std::int64_t position_of(const Json& element)
{
    if (element.is_number_unsigned()) {
        const auto value = element.get<std::uint64_t>();
        // Unsigned values above INT64_MAX are clamped to INT64_MAX. Such a position matches no
        // kept entry and is dropped later.
        return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
    }
    // Signed integers pass through unchanged. A negative result is dropped by every caller, which
    // checks position >= 0.
    return element.get<std::int64_t>();
}

// Whether a "depends_on" member is a whole number: an integer, or a number with nothing after the
// point (2.0) that fits a position.
bool is_whole_number(const Json& element)
{
    if (element.is_number_integer()) return true;
    if (!element.is_number_float()) return false;
    const double value = element.get<double>();
    // The 9.0e15 bound stays below 2^53, where doubles are still exact, and keeps the cast in
    // whole_number in range. For example, 2.0 passes, while 2.5, NaN and 1e20 are rejected.
    return std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 9.0e15;
}

std::int64_t whole_number(const Json& element)
{
    // Callers must first check is_whole_number. A float is then cast exactly (3.0 gives 3), and an
    // integer goes through position_of.
    return element.is_number_float() ? static_cast<std::int64_t>(element.get<double>()) : position_of(element);
}

// The request text of a payload: its "input" when it has that key (also when empty), else its
// "task", else "".
std::string request_text(const Json& payload)
{
    // A value that is not text becomes one-line JSON, so {"input": 5} gives "5" and {"input": ""}
    // gives "" even when "task" is set.
    if (payload.contains("input")) return text_of(payload["input"]);
    if (payload.contains("task")) return text_of(payload["task"]);
    return "";
}

// The parts with one blank line between two of them.
std::string join_blocks(const std::vector<std::string>& parts)
{
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // For example, {"a", "b"} gives "a\n\nb", a single part comes back unchanged, and no parts
        // give "".
        if (i > 0) joined += "\n\n";
        joined += parts[i];
    }
    return joined;
}

// What the log lines and the project's log add when a synthesis gives way to the workers' own texts.
const std::string ANSWERED_WITH_OUTPUTS = "answering with the agents' outputs";
// As much of a failed synthesis call's error as the project's log keeps, as for a failed task.
constexpr std::size_t LOGGED_ERROR_CUT = 100;

std::vector<std::string> non_retryable_phrases()
{
    // _is_retryable_error looks for each phrase as a substring of the lowercased error text. A
    // single hit makes the failure final.
    return {"authentication", "auth", "api key", "invalid request", "content policy", "content_filter", "permission"};
}

}  // namespace

// Asks the model for the shape that _parse_plan and _usable_plan_tasks read: a map whose "tasks"
// list holds maps with "agent", "title", "description", "input" and "depends_on" given as 0-based
// positions.
const std::string Helmsman::PLAN_SYSTEM =
    "You are the Orchestrator agent for a multi-agent AI system.\n"
    "Your job is to decompose EVERY user request into concrete sub-tasks that MUST\n"
    "be delegated to specialist worker agents.  You MUST always produce at least one\n"
    "task.  Direct answers without delegation are NOT allowed.\n"
    "\n"
    "Available worker agents:\n"
    "  coder          — writes, reviews, or debugs code\n"
    "  writer         — writes documents, reports, and prose\n"
    "  analysis       — analyses data, research, reasoning tasks\n"
    "  code_reviewer  — reviews code for quality and correctness\n"
    "\n"
    "Return ONLY valid JSON (no markdown fences) matching this schema:\n"
    "{\n"
    "  \"project_title\": \"<short title>\",\n"
    "  \"tasks\": [\n"
    "    {\n"
    "      \"agent\":       \"<worker name>\",\n"
    "      \"title\":       \"<task title>\",\n"
    "      \"description\": \"<what the agent should do>\",\n"
    "      \"input\":       \"<verbatim input text>\",\n"
    "      \"depends_on\":  []\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Output raw JSON only.  No commentary outside the JSON.\n"
    "- ALWAYS produce at least one task — never return an empty tasks list.\n"
    "- Each task's \"depends_on\" is a list of 0-based indices of other tasks\n"
    "  that MUST complete before this task can start.  Use [] for no dependencies.\n"
    "- For simple requests, create a SINGLE task assigned to the most relevant agent.\n"
    "- For complex requests, break into multiple tasks with proper dependencies.\n"
    "- Ensure the task input is complete and self-contained — the worker has no\n"
    "  access to the original user message.\n";

// Sent with the text from _synthesis_user_text by _async_synthesize. It governs only the final
// answer, not the workers' tasks.
const std::string Helmsman::SYNTHESIS_SYSTEM =
    "You are the Orchestrator agent.  Below are the results\n"
    "produced by specialist agents for a user request.  Synthesize them into a\n"
    "single, coherent, well-structured final answer.\n"
    "\n"
    "Reply directly to the user — do NOT mention the agent names or the internal\n"
    "task structure unless the user asked for it.\n";

// ---- construction, role, intake ----

Helmsman::Helmsman(std::string agent_name, host::AppContext* context, QObject* parent, HelmsmanTimings timings)
    : Conductor(std::move(agent_name), context, parent), _helmsman_timings(timings)
{
    // The relays in _keyed_llm_call emit these signals. Queued connections make each handler run
    // later from this agent's event loop, not nested inside the relay's emit.
    connect(this, &Helmsman::_plan_ready, this, &Helmsman::_on_plan_llm_response, Qt::QueuedConnection);
    connect(this, &Helmsman::_plan_error, this, &Helmsman::_on_plan_llm_error, Qt::QueuedConnection);
    connect(this, &Helmsman::_synth_ready, this, &Helmsman::_on_synth_ready, Qt::QueuedConnection);
    connect(this, &Helmsman::_synth_error, this, &Helmsman::_on_synth_error, Qt::QueuedConnection);
}

// The planning and synthesis threads still running are detached by the agent base, which drops
// their results; the watchdogs are children and go with the agent.
Helmsman::~Helmsman() = default;

std::string Helmsman::role() const
{
    return "Orchestrator / Main";
}

std::string Helmsman::system_prompt_extra() const
{
    return "You are the main orchestrator.  Delegate complex tasks to specialist agents.  "
           "Synthesize their outputs into clear, helpful answers.";
}

void Helmsman::receive_message(const AgentMessagePtr& message)
{
    // Only a message of type "task" goes through planning. Every other type is left to the
    // Conductor base.
    if (message->get_text("type") == "task")
        _plan_task(message);
    else
        Conductor::receive_message(message);
}

void Helmsman::_answer_as_worker(const AgentMessagePtr& message)
{
    // While busy, the request is queued through enqueue_task. Otherwise it is processed at once,
    // just as a plain worker would answer it.
    if (is_busy())
        enqueue_task(message);
    else
        _process_task(message);
}

// ---- planning ----

detail::AgentLLMWorker* Helmsman::_keyed_llm_call(const std::string& system, const std::string& user, double temperature,
                                                  int max_tokens, const std::string& key, KeyedSignal ready,
                                                  KeyedSignal error)
{
    // The key travels with every result and error, so the handler can match the answer to its
    // request. The thread is returned unstarted, so callers can connect more signals before
    // calling start.
    detail::AgentLLMWorker* thread = _make_llm_thread({{"system", system}, {"user", user}}, temperature, max_tokens);
    const QString id = qs(key);
    // The relays run on this agent's thread (the thread emits from its own), so a result never
    // reaches an agent that is being destroyed.
    connect(thread, &detail::AgentLLMWorker::response_ready, this,
            [this, id, ready](const QString& text) { emit(this->*ready)(id, text); });
    connect(thread, &detail::AgentLLMWorker::error_occurred, this,
            [this, id, error](const QString& err) { emit(this->*error)(id, err); });
    // The thread deletes itself once it has finished, whether it ended in a result or an error.
    connect(thread, &detail::AgentLLMWorker::finished, thread, &QObject::deleteLater);
    return thread;
}

void Helmsman::_plan_task(const AgentMessagePtr& message)
{
    // Without a model no plan can be asked for, so the request is answered directly instead of
    // being delegated.
    if (_model.empty()) {
        log()->warn("Helmsman: no LLM model configured — answering directly");
        _answer_as_worker(message);
        return;
    }

    // The request is keyed by a fresh token, not by the message's id. It stays in _planning_msgs
    // until the plan's answer or error takes it out.
    const std::string token = support::new_uuid4();
    _planning_msgs[token] = message;
    // Paired with the false that 626 emits when the thread finishes, which happens on success and
    // on error alike.
    emit processing(qs(name), true);

    detail::AgentLLMWorker* thread =
        _keyed_llm_call(PLAN_SYSTEM, "User request:\n" + request_text(_message_payload(message)), PLAN_TEMPERATURE,
                        PLAN_MAX_TOKENS, token, &Helmsman::_plan_ready, &Helmsman::_plan_error);
    connect(thread, &detail::AgentLLMWorker::finished, this, [this] { emit processing(qs(name), false); });
    thread->start();
}

AgentMessagePtr Helmsman::_take_planned_request(const std::string& token)
{
    // An unknown token gives nullptr. That covers a second answer for a request that has already
    // been taken, and both handlers then do nothing.
    const auto found = _planning_msgs.find(token);
    if (found == _planning_msgs.end()) return nullptr;
    AgentMessagePtr message = found->second;
    // The same request delivered twice is planned twice; only the first result is used for it.
    std::erase_if(_planning_msgs, [&](const auto& entry) { return entry.second == message; });
    return message;
}

void Helmsman::_on_plan_llm_error(const QString& token, const QString& err)
{
    _run_guarded("planning error", [&] {
        const AgentMessagePtr message = _take_planned_request(str(token));
        log()->error("Helmsman: planning LLM error: {}", str(err));
        // A failed planning call is answered without delegation, by this agent working as a
        // worker, provided the request is still waiting.
        if (message) _answer_as_worker(message);
    });
}

// ---- plan parsing and task creation ----

std::optional<Json> Helmsman::_parse_plan(const std::string& text)
{
    // MultilineOption makes ^ and $ match at each line, so "```json\n{...}\n```" is reduced to
    // "{...}". Every fence line is removed, not only the first and last.
    static const QRegularExpression opening_fence(QStringLiteral("^```(?:json)?\\s*"),
                                                  QRegularExpression::MultilineOption);
    static const QRegularExpression closing_fence(QStringLiteral("```\\s*$"), QRegularExpression::MultilineOption);

    QString cleaned = QString::fromStdString(support::trim(text));
    cleaned.remove(opening_fence);
    cleaned.remove(closing_fence);
    const std::string stripped = support::trim(cleaned.toStdString());

    // Read with the bound every LLM answer has: a text of millions of values would take gigabytes
    // once parsed. A refusal for size of the whole answer is kept, and thrown when no excerpt of
    // the text is a plan; an excerpt refused for size is an example the prose shows, no plan.
    std::exception_ptr too_large;
    // Any other parse failure gives nothing. Only a size refusal of the whole text is remembered,
    // to be rethrown at 681.
    const auto read = [&too_large](std::string_view candidate, bool whole) -> std::optional<Json> {
        try {
            return support::parse_json(candidate, support::MAX_ANSWER_VALUES);
        } catch (const Json::parse_error& error) {
            if (whole && support::is_too_many_values(error)) too_large = std::current_exception();
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    if (std::optional<Json> whole = read(stripped, true)) return whole;
    // The fallback is the excerpt from the first '{' to the last '}'. For example, "Here is the
    // plan: {...} Hope it helps" is read as "{...}".
    const auto first = stripped.find('{');
    const auto last = stripped.rfind('}');
    if (first != std::string::npos && last != std::string::npos && last >= first)
        if (std::optional<Json> excerpt = read(std::string_view(stripped).substr(first, last - first + 1), false))
            return excerpt;
    // The size refusal is raised only when neither the whole text nor the excerpt parsed.
    // _on_plan_llm_response catches it as Json::parse_error.
    if (too_large) std::rethrow_exception(too_large);
    return std::nullopt;
}

std::optional<Helmsman::UsablePlan> Helmsman::_usable_plan_tasks(const Json& plan)
{
    if (!plan.is_object()) {
        log()->warn("Helmsman: plan is not a JSON object; delegating as single task");
        return std::nullopt;
    }
    const auto listed = plan.find("tasks");
    // Checked before the list type, so "tasks": "" or 0 logs "no tasks", while "tasks": "x" logs
    // "not a list". Each case ends in a single-task fallback.
    if (listed == plan.end() || is_empty_value(*listed)) {
        log()->warn("Helmsman: plan has no tasks; delegating as single task");
        return std::nullopt;
    }
    const Json& tasks = *listed;
    if (!tasks.is_array()) {
        log()->warn("Helmsman: plan \"tasks\" is not a list; delegating as single task");
        return std::nullopt;
    }

    const PlanEntries entries = plan_entries(tasks);
    // Each position in skipped gets its own warning. Non-map members beyond those are summed into
    // one line, so 12 counted in not_maps with 10 listed logs "2 more".
    for (const std::size_t i : entries.skipped) log()->warn("Helmsman: plan task {} is not an object; skipped", i);
    if (entries.not_maps > entries.skipped.size())
        log()->warn("Helmsman: {} more plan tasks are not objects; skipped", entries.not_maps - entries.skipped.size());
    if (entries.taken.empty()) {
        log()->warn("Helmsman: plan has no usable tasks; delegating as single task");
        return std::nullopt;
    }

    // Position of each kept entry among the kept ones, by plan position.
    std::unordered_map<std::size_t, std::int64_t> kept_position;
    // Maps plan positions to positions among the kept entries. For example, taken [0, 2, 3] gives
    // {0:0, 2:1, 3:2}, so a dependency on 3 becomes 2 and one on 1 is dropped.
    for (std::size_t k = 0; k < entries.taken.size(); ++k)
        kept_position.emplace(entries.taken[k], static_cast<std::int64_t>(k));

    // An LLM that writes "depends_on": null, or a position as a text, must not lose the task: only
    // what cannot name an entry is dropped. Dependencies keep pointing at the same entries once the
    // skipped ones are gone; one on a skipped or left-out entry, or on no entry at all, is dropped,
    // as task creation drops every position that names no earlier task. A task can wait for at
    // most every other task: members past MAX_PLAN_TASKS are dropped unread, with one warning.
    UsablePlan usable{.tasks = Json::array(), .left_out = entries.left_out};
    for (const std::size_t i : entries.taken) {
        Json entry = tasks[i];
        // An entry without "depends_on" keeps no such key. _create_plan_tasks then defaults it to
        // an empty list.
        if (entry.contains("depends_on")) {
            const Json& depends_on = entry["depends_on"];
            Json renumbered = Json::array();
            // null quietly means no dependencies. Any other value that is not a list is warned
            // about and also treated as empty.
            if (!depends_on.is_array() && !depends_on.is_null())
                log()->warn("Helmsman: plan task {} has a \"depends_on\" that is not a list; no dependencies", i);
            const Json& members = depends_on.is_array() ? depends_on : Json::array();
            const std::size_t read = std::min(members.size(), MAX_PLAN_TASKS);
            if (members.size() > read)
                log()->warn("Helmsman: plan task {} depends on {} entries; the {} after the first {} dropped", i,
                            members.size(), members.size() - read, read);
            for (std::size_t m = 0; m < read; ++m) {
                const Json& element = members[m];
                // Texts such as "1", booleans and 1.5 drop only that dependency, with a warning.
                // The task itself is kept.
                if (!is_whole_number(element)) {
                    log()->warn("Helmsman: plan task {} depends on {}, which is not a whole number; dropped", i,
                                printable(element));
                    continue;
                }
                const std::int64_t position = whole_number(element);
                // A negative position names no entry and is dropped without a warning.
                if (position < 0) continue;
                const auto kept = kept_position.find(static_cast<std::size_t>(position));
                // Positions of skipped, left-out or nonexistent entries are dropped quietly. A
                // position on the task itself or on a later one survives here, and add_tasks drops
                // it when it names no earlier task.
                if (kept == kept_position.end()) continue;
                renumbered.push_back(kept->second);
            }
            entry["depends_on"] = std::move(renumbered);
        }
        usable.tasks.push_back(std::move(entry));
    }
    return usable;
}

void Helmsman::_on_plan_llm_response(const QString& token, const QString& text)
{
    _run_guarded("planning answer", [&] {
        const AgentMessagePtr message = _take_planned_request(str(token));
        // The token is unknown, or another answer for the same request was already used.
        if (!message) return;  // the answer belongs to no request

        // A request whose project or tasks cannot be made (a title the project file cannot
        // hold, a disk that refuses the write) is answered at once, not left to silence.
        try {
            std::optional<Json> plan;
            try {
                // Json::parse_error can come out of _parse_plan only as the size refusal it
                // rethrows. Every other failure gives nothing.
                plan = _parse_plan(str(text));
            } catch (const Json::parse_error&) {
                // Too large to read: a planning failure, told as such; a single task would only
                // carry the same answer on to a worker.
                log()->error("Helmsman: planning answer of {} bytes is too large to read", text.size());
                _fail_request(message, plan_too_large_text());
                return;
            }
            if (!plan) {
                log()->warn("Helmsman: could not parse plan; delegating as single task");
                // An answer that is not JSON still becomes work: the whole request goes to
                // "analysis" as one task.
                _fallback_single_delegation(message);
                return;
            }
            const std::optional<UsablePlan> usable = _usable_plan_tasks(*plan);
            if (!usable) {
                _fallback_single_delegation(message);
                return;
            }
            _create_plan_tasks(message, *usable);
        } catch (const std::exception& error) {
            // This catches, for example, the LostSaveError of an unsaved task or promotion from
            // _create_plan_tasks, or any throw of the blackboard. The request is ended with the
            // error text.
            _fail_request(message, "Request could not be started: " + std::string(error.what()));
        }
    });
}

void Helmsman::_fail_request(const AgentMessagePtr& message, const std::string& reason)
{
    // Late replies to tasks already sent find no session and are ignored.
    std::vector<std::string> project_ids;
    // Every session started for this very message is torn down, not only the first one found.
    for (auto session = _sessions.begin(); session != _sessions.end();) {
        if (session->second.original_msg != message) {
            ++session;
            continue;
        }
        const std::string session_id = session->first;
        project_ids.push_back(session->second.project_id);
        // After the session is erased and its origin entries are removed, replies that come in
        // later find no origin in _on_response_from_peer and are dropped.
        session = _sessions.erase(session);
        _stop_watchdog(session_id);
        _dispatch_retries.erase(session_id);
        std::erase_if(_task_origin_map, [&](const auto& entry) { return entry.second.first == session_id; });
    }
    // Ends the request with the reason and hands over the project ids of every session torn down
    // above.
    _end_request_with_error(message, reason, project_ids);
}

void Helmsman::_create_plan_tasks(const AgentMessagePtr& message, const UsablePlan& plan)
{
    // The second lookup covers the case where _start_session produced no usable session. The
    // request then gets no tasks.
    const std::string session_id = _start_session(message);
    const auto found = _sessions.find(session_id);
    if (found == _sessions.end()) return;
    const std::string project_id = found->second.project_id;

    std::vector<NewTask> new_tasks;
    for (const Json& entry : plan.tasks) {
        std::string agent = _payload_text(entry, "agent");
        if (!is_known_worker(agent)) {
            log()->warn("Helmsman: unknown agent {} in plan, defaulting to 'analysis'",
                        printable(entry.value("agent", Json(""))));
            // An empty or unknown "agent" falls back to "analysis". The warning shows the raw
            // value, for example 'designer' or null.
            agent = "analysis";
        }
        std::vector<std::size_t> depends_on;
        // By this point, _usable_plan_tasks has already renumbered these values to integer
        // positions among the kept entries, so position_of never sees a float here.
        for (const Json& element : entry.value("depends_on", Json::array())) {
            const std::int64_t position = position_of(element);
            if (position >= 0) depends_on.push_back(static_cast<std::size_t>(position));
        }
        // A missing title becomes "task". A missing description becomes empty.
        new_tasks.push_back({.owner = agent,
                             .title = _payload_text(entry, "title", "task"),
                             .description = _payload_text(entry, "description"),
                             .depends_on = std::move(depends_on)});
    }
    // All in one save: a save per task writes the growing project file once per task.
    const std::vector<std::string> task_ids = needed_save(
        new_tasks.size() == 1 ? task_named(new_tasks.front().title) : "the plan's tasks",
        [&] { return _blackboard->add_tasks(project_id, new_tasks); });
    // add_tasks returns no ids when the project is missing. The session then completes with no
    // results and no errors, so the project is marked "done" and the answer is "(no results)".
    if (task_ids.empty()) {
        log()->error("Helmsman: failed to add the plan's tasks to blackboard");
        _complete_session(session_id);
        return;
    }

    Json task_specs = Json::object();
    // This relies on add_tasks returning one id per plan task, in the same order. "input" is kept
    // only in these specs, since the blackboard task stores the description.
    for (std::size_t i = 0; i < task_ids.size(); ++i) {
        const Json& entry = plan.tasks[i];
        task_specs[task_ids[i]] = Json{{"task_id", task_ids[i]},
                                       {"agent", new_tasks[i].owner},
                                       {"title", new_tasks[i].title},
                                       {"input", _payload_text(entry, "input")},
                                       {"description", new_tasks[i].description}};
    }
    // The session is looked up again, not kept from before the save, because the blackboard's
    // signals may run connected code on this thread.
    const auto session = _sessions.find(session_id);
    if (session == _sessions.end()) return;
    session->second.extra["task_specs"] = std::move(task_specs);
    _blackboard->log_event(project_id, name, "Plan created with " + std::to_string(task_ids.size()) + " task(s)");
    // Entries that the plan reader left out are reported in the log, in the project log and
    // through plan_tasks_left_out, but they never become tasks.
    if (plan.left_out > 0) {
        const std::string left_out = plan_tasks_left_out_text(plan.left_out);
        log()->info("Helmsman: {}", left_out);
        _blackboard->log_event(project_id, name, left_out);
        emit plan_tasks_left_out(qs(project_id), static_cast<qint64>(plan.left_out));
    }
    // Dispatches the first wave: the tasks with no dependencies become ready and are sent.
    _resolve_and_dispatch(session_id);
}

void Helmsman::_fallback_single_delegation(const AgentMessagePtr& message)
{
    const std::string session_id = _start_session(message);
    const auto found = _sessions.find(session_id);
    if (found == _sessions.end()) return;
    const std::string project_id = found->second.project_id;

    const Json payload = _message_payload(message);
    const std::string user_input = request_text(payload);
    // Limited to 80 code points, with "Process request" when the payload has no "task".
    const std::string task_title = cut_code_points(_payload_text(payload, "task", "Process request"), 80);

    // The fallback task always goes to "analysis", with the user's request as both its description
    // and its input.
    const std::optional<std::string> task_id = needed_save(
        task_named(task_title), [&] { return _blackboard->add_task(project_id, "analysis", task_title, user_input); });
    if (!task_id) {
        _complete_session(session_id);
        return;
    }
    found->second.extra["task_specs"] = Json{{*task_id,
                                              {{"task_id", *task_id},
                                               {"agent", "analysis"},
                                               {"title", task_title},
                                               {"input", user_input},
                                               {"description", user_input}}}};
    _blackboard->log_event(project_id, name, "Fallback: single-task delegation to analysis");
    _resolve_and_dispatch(session_id);
}

// ---- dependency dispatch and reply fan-in ----

void Helmsman::_on_response_from_peer(const AgentMessagePtr& message)
{
    // An unknown origin_id covers a duplicate or late reply, or one whose session _fail_request
    // has cleared. Such a reply is ignored.
    const std::string origin_id = _payload_text(message, "origin_id");
    const auto origin = _task_origin_map.find(origin_id);
    if (origin == _task_origin_map.end()) return;
    const auto [session_id, task_id] = origin->second;
    // Erased before any other work, so a second reply carrying the same origin_id finds nothing.
    _task_origin_map.erase(origin);
    if (!_sessions.contains(session_id)) return;

    const std::string project_id = _sessions.at(session_id).project_id;
    const AgentMessagePtr request = _sessions.at(session_id).original_msg;
    std::string sender = message->get_text("sender");
    if (sender.empty()) sender = "unknown";
    // A reply of type "error" marks the task as failed. Its payload "input" then holds the error
    // text rather than a result.
    const bool failed = message->get_text("type") == "error";
    const std::string text = _payload_text(message, "input");
    const std::string short_task = support::short_id(task_id);

    // A result that is not "done" in the file never lets the tasks that wait for it through, nor
    // does a promotion that was not saved send anything: the request ends now instead of waiting
    // for the watchdog.
    try {
        try {
            if (failed) {
                // A failed status that is not saved is tolerated. Only a "done" result goes
                // through needed_save, because dependants wait for it.
                _blackboard->update_task(project_id, task_id, {.status = "failed", .error = cut_code_points(text, 500)});
                _blackboard->log_event(project_id, name, "Worker " + sender + " FAILED task " + short_task + ": " +
                                                             cut_code_points(text, 100));
            } else {
                needed_save("the result of task " + short_task, [&, &task_id = task_id] {
                    return _blackboard->update_task(project_id, task_id, {.status = "done", .result = text});
                });
                _blackboard->log_event(project_id, name,
                                       "Worker " + sender + " completed task " + short_task + " (" +
                                           std::to_string(support::code_points(text)) + " chars)");
                _blackboard->add_artifact(project_id, "result_" + short_task, "intermediate_result",
                                          cut_code_points(text, 5000), sender);
            }
        } catch (const LostSaveError&) {
            throw;
        } catch (const std::exception&) {
        }

        const auto found = _sessions.find(session_id);
        if (found == _sessions.end()) return;
        ConductorSession& session = found->second;
        session.pending.erase(task_id);
        (failed ? session.errors : session.results)[task_id] = text;
        _resolve_and_dispatch(session_id);
    } catch (const LostSaveError& error) {
        // Also reached when the promotion save inside _resolve_and_dispatch is lost.
        _fail_request(request, "Request stopped: " + std::string(error.what()));
    }
}

void Helmsman::_resolve_and_dispatch(const std::string& session_id)
{
    if (!_sessions.contains(session_id)) return;
    const std::string project_id = _sessions.at(session_id).project_id;
    // Copied by value, because the session can change or disappear while the tasks are being
    // dispatched.
    const Json specs = _sessions.at(session_id).extra.value("task_specs", Json::object());

    // A promotion that is not saved throws LostSaveError out of this method, and the caller ends
    // the request. In the plan path, _on_plan_llm_response catches it as "Request could not be
    // started".
    const std::vector<std::string> promoted =
        needed_save("the promotion of ready tasks", [&] { return _blackboard->resolve_ready_tasks(project_id); });
    if (!promoted.empty()) {
        std::vector<std::string> short_ids;
        for (const std::string& id : promoted) short_ids.push_back(support::short_id(id));
        _blackboard->log_event(project_id, name, "Tasks promoted to ready: " + support::quoted_list(short_ids));
    }

    std::vector<TaskDispatch> ready;
    // Only tasks whose status in the file is "ready" are candidates. Those already in pending were
    // sent before and are skipped.
    for (const Json& task : _blackboard->list_tasks(project_id, "ready")) {
        const std::string task_id = _payload_text(task, "task_id");
        const auto session = _sessions.find(session_id);
        if (session == _sessions.end()) return;
        if (session->second.pending.contains(task_id)) continue;
        const auto task_spec = specs.find(task_id);
        if (task_spec == specs.end()) continue;  // stays "ready"; looked at again in every later pass
        // Every dispatch from this path goes out with priority "high".
        ready.push_back({task_id, _payload_text(*task_spec, "agent"), _payload_text(*task_spec, "title"),
                         _payload_text(*task_spec, "input"), _payload_text(*task_spec, "description"), "high"});
    }
    _dispatch_existing_tasks(session_id, ready);

    const auto found = _sessions.find(session_id);
    if (found == _sessions.end()) return;
    const ConductorSession& session = found->second;
    // Replies are still expected, so the watchdog bounds the wait for them.
    if (!session.pending.empty()) {
        _start_watchdog(session_id);
        return;
    }
    // Nothing in flight, yet tasks wait for dependencies that will not be done now; only the
    // watchdog moves the session on (and may send a failed dependency again).
    if (!_blackboard->list_tasks(project_id, "pending").empty()) {
        _start_watchdog(session_id);
        return;
    }
    // Nothing was sent and nothing came back, for instance because ready tasks had no spec. Only
    // the watchdog ends such a session.
    if (session.results.empty() && session.errors.empty()) {
        _start_watchdog(session_id);
        return;
    }
    _complete_session(session_id);
}

// ---- completion, dispatch retries and watchdog ----

void Helmsman::_complete_session(const std::string& session_id)
{
    // Each path below either finishes the session or starts a fresh watchdog, so the old timer
    // must not fire.
    _stop_watchdog(session_id);
    auto found = _sessions.find(session_id);
    if (found == _sessions.end()) return;
    // The session is moved out and erased before the retry check, so during the finish that
    // follows it can no longer be found by replies or the watchdog.
    ConductorSession session = std::move(found->second);
    _sessions.erase(found);

    const Json retryable = _get_retryable_failures(session_id, session.errors);
    if (!retryable.empty()) {
        // The session is reinserted so that the retried dispatches and their replies find it.
        // _retry_dispatches adds each retried task to pending.
        ConductorSession& reopened = _sessions.insert_or_assign(session_id, std::move(session)).first->second;
        _retry_dispatches(session_id, reopened, retryable);
        // If every retry candidate was skipped (the task was not found or its owner is unknown),
        // nothing is pending. The session is taken out again and finishes with those errors.
        if (!reopened.pending.empty()) {
            _start_watchdog(session_id);
            return;
        }
        found = _sessions.find(session_id);
        session = std::move(found->second);
        _sessions.erase(found);
    }

    try {
        // The project is "failed" only when nothing succeeded. For example, two results and one
        // error give "done".
        const bool failed = !session.errors.empty() && session.results.empty();
        _blackboard->update_project_status(session.project_id, failed ? "failed" : "done");
        _blackboard->log_event(session.project_id, name, "All tasks complete — starting synthesis");
        // Both maps are stored as an indented JSON artifact before the synthesis, so the raw
        // outputs survive even if the answer fails.
        const Json checkpoint = {{"results", session.results}, {"errors", session.errors}};
        _blackboard->add_artifact(session.project_id, "synthesis_checkpoint", "checkpoint",
                                  support::dump_indented(checkpoint, 2, false), name);
    } catch (const std::exception&) {
    }
    // The retry counts are discarded once the session ends, so the same session id starts from
    // zero next time.
    _dispatch_retries.erase(session_id);

    // A synthesis call is made only when there is a model and at least one result. Errors alone
    // are answered by joining them, for example "[Error]: Timed out".
    if (!_model.empty() && !session.results.empty()) {
        _async_synthesize(session_id, session.project_id, session.results, session.errors, session.original_msg);
        return;
    }
    const std::string token = support::new_uuid4();
    const std::string answer = _joined_answer(session.results, session.errors);
    // Registered under a fresh token, just as a synthesis is, so _finish_synthesis can find the
    // request the same way.
    _pending_syntheses[token] = {.request = session.original_msg,
                                 .project_id = session.project_id,
                                 .results = std::move(session.results),
                                 .errors = std::move(session.errors)};
    _finish_synthesis(token, answer);
}

Json Helmsman::_get_retryable_failures(const std::string& session_id, const Json& errors) const
{
    // A session with no retries yet reads from this shared empty map, so every one of its tasks
    // counts zero attempts.
    static const std::map<std::string, int> none;
    const auto found = _dispatch_retries.find(session_id);
    const std::map<std::string, int>& counts = found == _dispatch_retries.end() ? none : found->second;
    Json retryable = Json::object();
    for (const auto& [task_id, err_text] : errors.items()) {
        const auto count = counts.find(task_id);
        const int made = count == counts.end() ? 0 : count->second;
        // A task is retried while its count of attempts is below MAX_DISPATCH_RETRIES and its
        // error matches no final phrase.
        if (made < MAX_DISPATCH_RETRIES && _is_retryable_error(text_of(err_text))) retryable[task_id] = err_text;
    }
    return retryable;
}

bool Helmsman::_is_retryable_error(const std::string& err_text)
{
    // The check ignores case. "401 Invalid API key" matches "api key" and is final, while "Timed
    // out" matches nothing and can be retried.
    const std::string lowered = support::to_lower(err_text);
    for (const std::string& phrase : non_retryable_phrases())
        if (lowered.find(phrase) != std::string::npos) return false;
    return true;
}

void Helmsman::_retry_dispatches(const std::string& session_id, ConductorSession& session, const Json& retryable)
{
    // One read of the project and two saves for all of them: a session may have as many failed
    // tasks as a plan has tasks, and each save writes the whole project.
    const std::string project_id = session.project_id;
    // Every task is read once and indexed by task_id, instead of one read per retried task.
    std::unordered_map<std::string, Json> tasks;
    for (Json& task : _blackboard->list_tasks(project_id)) tasks.emplace(_payload_text(task, "task_id"), std::move(task));

    struct Retry {
        std::string task_id, owner, title, input, context;
    };
    std::vector<Retry> retries;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, TaskUpdate>> updates;
    for (const auto& [task_id, error] : retryable.items()) {
        const std::string err_text = text_of(error);
        const auto task = tasks.find(task_id);
        // A skipped task keeps its error in session.errors, and its attempt count is not raised.
        if (task == tasks.end()) {
            log()->warn("Helmsman: cannot retry task {} — not found on Blackboard", task_id);
            continue;
        }
        const std::string owner = _payload_text(task->second, "owner");
        if (!is_known_worker(owner)) {
            log()->warn("Helmsman: cannot retry task {} — unknown agent {}", task_id, cut_for_log(support::repr(owner)));
            continue;
        }

        // operator[] creates a count of zero for a first retry, so the first attempt is 1.
        const int attempt = ++_dispatch_retries[session_id][task_id];
        session.errors.erase(task_id);
        events.push_back("Retrying task '" + cut_for_log(_payload_text(task->second, "title", task_id)) + "' → " + owner +
                         " (attempt " + std::to_string(attempt) + "/" + std::to_string(MAX_DISPATCH_RETRIES) + ")");
        // The status is saved as "dispatched" with an error of "Retry n: " plus the first 100 code
        // points of the previous error, so the file shows why the task was sent again.
        updates.emplace_back(task_id, TaskUpdate{.status = "dispatched",
                                                 .error = "Retry " + std::to_string(attempt) + ": " +
                                                          cut_code_points(err_text, 100)});
        // The task is marked pending now, before the delayed send, so that _resolve_and_dispatch
        // does not send it a second time and the session keeps waiting for it.
        session.pending[task_id] = owner;
        // The worker gets the task's blackboard description as its input.
        retries.push_back({task_id, owner, _payload_text(task->second, "title", "retry"),
                           _payload_text(task->second, "description"),
                           "[Retry " + std::to_string(attempt) + "] Previous error: " + cut_code_points(err_text, 200)});
    }
    // A lost log or status save does not stop the retries from being sent.
    try {
        _blackboard->log_events(project_id, name, events);
        if (!updates.empty()) _blackboard->update_tasks(project_id, updates);
    } catch (const std::exception&) {
    }

    // The calls are bound to this agent, so they never reach an agent that is gone.
    for (Retry& retry : retries)
        QTimer::singleShot(_helmsman_timings.retry_delay_ms, this, [this, session_id, retry = std::move(retry)] {
            // Fires retry_delay_ms later. Using this agent as the timer's context means the call
            // is dropped if the agent is destroyed first.
            _run_guarded("dispatch retry", [&] {
                // The worker receives the blackboard description as its input, not the plan's
                // "input". The previous error travels in the context text.
                _dispatch_existing_task(session_id, retry.task_id, retry.owner, retry.title, retry.input, retry.context,
                                        "high");
            });
        });
}

void Helmsman::_start_watchdog(const std::string& session_id)
{
    // Any running timer is replaced, so each call restarts the full watchdog_ms interval. For
    // example, every reply that leaves work pending pushes the deadline back.
    _stop_watchdog(session_id);
    // Parented to the agent, so it is destroyed with the agent even if it is never stopped.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(_helmsman_timings.watchdog_ms);
    connect(timer, &QTimer::timeout, this, [this, session_id] {
        _run_guarded("session watchdog", [&] { _on_watchdog_timeout(session_id); });
    });
    timer->start();
    _watchdog_timers[session_id] = timer;
}

void Helmsman::_stop_watchdog(const std::string& session_id)
{
    const auto found = _watchdog_timers.find(session_id);
    if (found == _watchdog_timers.end()) return;
    QTimer* timer = found->second;
    _watchdog_timers.erase(found);
    timer->stop();
    timer->deleteLater();
}

std::string Helmsman::_watchdog_seconds_text() const
{
    const int ms = _helmsman_timings.watchdog_ms;
    // Whole seconds print without a fraction, and other values print as decimals. For example,
    // 120000 gives "120" and 1500 gives "1.5".
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    return fmt::format("{}", ms / 1000.0);
}

void Helmsman::_on_watchdog_timeout(const std::string& session_id)
{
    // The timer that fired is removed here, so the _stop_watchdog inside _complete_session finds
    // nothing to stop.
    const auto timer = _watchdog_timers.find(session_id);
    if (timer != _watchdog_timers.end()) {
        timer->second->deleteLater();  // it has fired
        _watchdog_timers.erase(timer);
    }
    const auto found = _sessions.find(session_id);
    if (found == _sessions.end()) return;
    ConductorSession& session = found->second;
    const std::string seconds = _watchdog_seconds_text();
    log()->warn("Helmsman: session {} timed out after {}s — forcing completion", session_id, seconds);

    try {
        _blackboard->log_event(session.project_id, name,
                               "Watchdog: session timed out after " + seconds +
                                   "s — completing with partial results (" + std::to_string(session.results.size()) +
                                   " ok, " + std::to_string(session.pending.size()) + " still pending)");
        std::vector<std::pair<std::string, TaskUpdate>> timed_out;
        // Each task still outstanding is marked failed, and its session error becomes "Timed out".
        // That text matches no final phrase, so _complete_session may send it again.
        for (const auto& [task_id, receiver] : session.pending.items()) {
            timed_out.emplace_back(task_id,
                                   TaskUpdate{.status = "failed", .error = "Timed out — no response from worker agent"});
            session.errors[task_id] = "Timed out";
        }
        session.pending = Json::object();
        // All of the timed-out statuses are written in a single save.
        if (!timed_out.empty()) _blackboard->update_tasks(session.project_id, timed_out);
    } catch (const std::exception&) {
    }
    // The session is completed even if the blackboard threw above, so the request always gets an
    // answer.
    _complete_session(session_id);
}

void Helmsman::cleanup()
{
    std::vector<std::string> sessions;
    // The ids are collected first, because _stop_watchdog erases entries from _watchdog_timers.
    for (const auto& [session_id, timer] : _watchdog_timers) sessions.push_back(session_id);
    for (const std::string& session_id : sessions) _stop_watchdog(session_id);
    _dispatch_retries.clear();
    Conductor::cleanup();
}

// ---- final-answer synthesis ----

std::string Helmsman::_synthesis_user_text(const Json& results, const Json& errors, const AgentMessagePtr& original_msg)
{
    std::vector<std::string> blocks;
    int number = 0;
    // The blocks follow the iteration order of the two maps. For example, results {a:"x", b:"y"}
    // and errors {c:"z"} give "### Agent result 1\nx", "### Agent result 2\ny" and "### Agent
    // error\nz".
    for (const auto& [task_id, text] : results.items())
        blocks.push_back("### Agent result " + std::to_string(++number) + "\n" + text_of(text));
    for (const auto& [task_id, text] : errors.items()) blocks.push_back("### Agent error\n" + text_of(text));
    return "Original user request:\n" + request_text(_message_payload(original_msg)) + "\n\nAgent outputs:\n" +
           join_blocks(blocks);
}

std::string Helmsman::_joined_answer(const Json& results, const Json& errors)
{
    std::vector<std::string> parts;
    for (const auto& [task_id, text] : results.items()) parts.push_back(text_of(text));
    for (const auto& [task_id, text] : errors.items()) parts.push_back("[Error]: " + text_of(text));
    // Results come before errors, and each error is prefixed with "[Error]: ". When both maps are
    // empty the answer is "(no results)".
    return parts.empty() ? "(no results)" : join_blocks(parts);
}

void Helmsman::_async_synthesize(const std::string& /*session_id*/, const std::string& project_id,
                                 const Json& results, const Json& errors, const AgentMessagePtr& original_msg)
{
    // Keyed by a token of our own: two sessions may finish close together, and a session's id is
    // the request's, which its sender chose.
    const std::string token = support::new_uuid4();
    // Keeps copies of the outputs, so the fallback in _answer_with_outputs can still join them if
    // the call fails or answers nothing.
    _pending_syntheses[token] = {
        .request = original_msg, .project_id = project_id, .results = results, .errors = errors};
    detail::AgentLLMWorker* thread =
        _keyed_llm_call(SYNTHESIS_SYSTEM, _synthesis_user_text(results, errors, original_msg), SYNTHESIS_TEMPERATURE,
                        SYNTHESIS_MAX_TOKENS, token, &Helmsman::_synth_ready, &Helmsman::_synth_error);
    thread->start();
}

void Helmsman::_on_synth_ready(const QString& token, const QString& text)
{
    _run_guarded("synthesis answer", [&] {
        const std::string answer = str(text);
        // A non-empty answer ends the request. An empty one falls back to the joined outputs, just
        // as a failed call does.
        if (!support::says_nothing(answer)) {
            _finish_synthesis(str(token), answer);
            return;
        }
        log()->warn("Helmsman: the synthesis answered nothing; {}", ANSWERED_WITH_OUTPUTS);
        _answer_with_outputs(str(token), "Synthesis answered nothing");
    });
}

void Helmsman::_on_synth_error(const QString& token, const QString& err)
{
    _run_guarded("synthesis error", [&] {
        const std::string error = str(err);
        log()->error("Helmsman: synthesis LLM error: {} — {}", error, ANSWERED_WITH_OUTPUTS);
        // The project log keeps the first LOGGED_ERROR_CUT characters of the error, with an
        // ellipsis when the error was cut.
        _answer_with_outputs(str(token),
                             "Synthesis failed (" + support::cut_with_ellipsis(error, LOGGED_ERROR_CUT) + ")");
    });
}

void Helmsman::_answer_with_outputs(const std::string& token, const std::string& why)
{
    const auto found = _pending_syntheses.find(token);
    // An unknown token belongs to a synthesis that has already finished, so nothing more is done.
    if (found == _pending_syntheses.end()) return;
    try {
        _blackboard->log_event(found->second.project_id, name, why + " — " + ANSWERED_WITH_OUTPUTS);
    } catch (const std::exception&) {
    }
    const std::string joined = _joined_answer(found->second.results, found->second.errors);
    _finish_synthesis(token, joined);
}

void Helmsman::_finish_synthesis(const std::string& token, const std::string& final_text)
{
    const auto found = _pending_syntheses.find(token);
    if (found == _pending_syntheses.end()) return;
    const AgentMessagePtr request = found->second.request;
    // The entry is erased before anything is emitted, so a second answer for the same token finds
    // nothing.
    _pending_syntheses.erase(found);

    const QString request_id = qs(_message_id(request));
    // Both signals carry the same text and the request's id, for listeners of either one.
    emit final_answer_ready(qs(name), qs(final_text), request_id);
    emit response_ready(qs(name), qs(final_text), request_id);

    const std::string sender = request->get_text("sender");
    // A reply message goes back only to a named sender. Nothing is sent when the sender is empty
    // or "broadcast".
    if (!sender.empty() && sender != "broadcast")
        send_message(sender, "response", _payload_text(request, "task"), final_text, "Synthesis complete");
}

}  // namespace quorix::agents::builtin
