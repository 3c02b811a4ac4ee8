#include "quorix/agents/builtin/foreman.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include <QThread>

#include "quorix/agents/blackboard.h"
#include "quorix/agents/conductor_base.h"
#include "quorix/support/errors.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"
#include "quorix/support/uuid.h"

namespace quorix::agents::builtin {

namespace {

std::shared_ptr<spdlog::logger> log()
{
    static const auto logger = support::logger("quorix.agents.builtin.foreman");
    return logger;
}

// The class-wide list of known workers. The host may change it from any thread while the agents
// read it, so every access takes its lock. Never destroyed, so an agent that outlives static
// destruction still finds it.
struct KnownWorkers {
    std::mutex lock;
    std::vector<std::string> names;
};

KnownWorkers& known()
{
    static KnownWorkers* list = new KnownWorkers();
    return *list;
}

// The planning protocol, one entry per line; the worker list is appended to the fifth line.
constexpr std::array<std::string_view, 29> PROTOCOL_LINES = {
    "## Role: Manager / Orchestrator",
    "You are the central Manager Agent responsible for planning and coordinating tasks.",
    "",
    "## Available Worker Agents",
    "The following specialized agents are available: ",
    "",
    "## Task Decomposition Protocol",
    "When you receive a complex user request:",
    "1. Break it into clear sub-tasks.",
    "2. Assign each sub-task to the most appropriate agent.",
    "3. Return a JSON plan with the structure below.",
    "",
    "## Plan JSON Format",
    "```json",
    "{",
    "  \"project_title\": \"...\",",
    "  \"tasks\": [",
    "    {",
    "      \"agent\": \"<agent_name>\",",
    "      \"title\": \"...\",",
    "      \"description\": \"...\",",
    "      \"input\": \"...\",",
    "      \"depends_on\": []",
    "    }",
    "  ]",
    "}",
    "```",
    "Use only agents from the available list. If the task is simple enough to handle directly, "
    "return a JSON with a single task assigned to yourself (manager).",
    "ONLY return JSON \u2014 no extra prose before or after the JSON block.",
};
constexpr std::size_t WORKER_LIST_LINE = 4;

constexpr double PLANNING_TEMPERATURE = 0.3;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool starts_with_json_label(std::string_view text)
{
    static constexpr std::string_view label = "json";
    if (text.size() < label.size()) return false;
    for (std::size_t i = 0; i < label.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != label[i]) return false;
    }
    return true;
}

bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), is_space);
}

// Whether `prefix` holds nothing but white space and the opening of a code fence ("```", "```json").
bool only_fence_opening(std::string_view prefix)
{
    while (!prefix.empty() && is_space(prefix.front())) prefix.remove_prefix(1);
    if (prefix.starts_with("```")) {
        prefix.remove_prefix(3);
        if (starts_with_json_label(prefix)) prefix.remove_prefix(4);
    }
    return is_blank(prefix);
}

// A stretch of a planning answer read as its plan, and whether the answer starts with it (fences
// and white space aside). A stretch that prose leads up to is an example the prose shows.
struct PlanCandidate {
    std::string text;
    bool starts_answer = true;
};

// The content of the first fence labelled json that has a closing fence, without the white space
// around it. Scanned by hand: a backtracking regex over a long LLM answer can exhaust the stack.
std::optional<PlanCandidate> json_fence_content(std::string_view text)
{
    static constexpr std::string_view fence = "```";
    for (std::size_t open = text.find(fence); open != std::string_view::npos; open = text.find(fence, open + 1)) {
        std::size_t start = open + fence.size();
        if (!starts_with_json_label(text.substr(start))) continue;
        start += 4;
        while (start < text.size() && is_space(text[start])) ++start;
        const std::size_t close = text.find(fence, start);
        // No closing fence after this opening means none after any later opening either.
        if (close == std::string_view::npos) return std::nullopt;
        std::size_t end = close;
        while (end > start && is_space(text[end - 1])) --end;
        return PlanCandidate{std::string(text.substr(start, end - start)), is_blank(text.substr(0, open))};
    }
    return std::nullopt;
}

}  // namespace

Foreman::Foreman(host::AppContext* app_context, QObject* parent) : Workbench(FOREMAN_NAME, app_context, parent) {}

std::string Foreman::role() const
{
    return "task_planning_and_orchestration";
}

std::string Foreman::system_prompt_extra() const
{
    return planning_protocol(known_workers());
}

// ---- the known workers ----

std::vector<std::string> Foreman::known_workers()
{
    std::lock_guard guard(known().lock);
    return known().names;
}

void Foreman::set_known_workers(std::vector<std::string> names)
{
    std::lock_guard guard(known().lock);
    known().names = std::move(names);
}

bool Foreman::add_known_worker(const std::string& name)
{
    std::lock_guard guard(known().lock);
    auto& list = known().names;
    if (std::find(list.begin(), list.end(), name) != list.end()) return false;
    list.push_back(name);
    return true;
}

bool Foreman::remove_known_worker(const std::string& name)
{
    std::lock_guard guard(known().lock);
    auto& list = known().names;
    const auto found = std::find(list.begin(), list.end(), name);
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

void Foreman::clear_known_workers()
{
    std::lock_guard guard(known().lock);
    known().names.clear();
}

bool Foreman::is_known_worker(const std::string& name)
{
    std::lock_guard guard(known().lock);
    const auto& list = known().names;
    return std::find(list.begin(), list.end(), name) != list.end();
}

// ---- prompt and plan reading ----

std::string Foreman::planning_protocol(const std::vector<std::string>& workers)
{
    std::string worker_list;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (i > 0) worker_list += ", ";
        worker_list += workers[i];
    }
    if (worker_list.empty()) worker_list = "none";

    std::string text;
    for (std::size_t i = 0; i < PROTOCOL_LINES.size(); ++i) {
        text += PROTOCOL_LINES[i];
        if (i == WORKER_LIST_LINE) text += worker_list;
        text += '\n';
    }
    return text;
}

std::optional<Json> Foreman::_parse_plan(std::string_view text)
{
    PlanCandidate candidate;
    if (auto fenced = json_fence_content(text)) {
        candidate = std::move(*fenced);
    } else {
        const std::size_t open = text.find('{');
        const std::size_t close = text.rfind('}');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open)
            candidate = {std::string(text.substr(open, close - open + 1)), only_fence_opening(text.substr(0, open))};
        else
            candidate = {std::string(text), true};
    }

    Json plan;
    try {
        plan = support::parse_json(candidate.text, support::MAX_ANSWER_VALUES);
    } catch (const Json::parse_error& error) {
        if (candidate.starts_answer && support::is_too_many_values(error)) throw;
        log()->debug("Foreman: could not parse plan JSON from LLM output");
        return std::nullopt;
    } catch (const std::exception&) {
        log()->debug("Foreman: could not parse plan JSON from LLM output");
        return std::nullopt;
    }
    if (plan.is_object() && plan.contains("tasks")) return plan;
    return std::nullopt;
}

// ---- intake and planning ----

void Foreman::receive_message(const AgentMessagePtr& message)
{
    const std::string type = message->msg_type();
    if (type == "task") {
        _orchestrate(message);
    } else if (type == "response") {
        _on_worker_response(message);
    } else if (type == "error") {
        _on_worker_error(message);
    } else {
        Workbench::receive_message(message);
    }
}

void Foreman::_orchestrate(const AgentMessagePtr& message)
{
    if (is_busy()) {
        send_message(message->get_text("sender"), "error", _payload_text(message, "task"),
                     "Manager is busy, please wait.");
        return;
    }
    _pending_msg = message;
    _dispatch_planning(message);
}

void Foreman::_dispatch_planning(const AgentMessagePtr& message)
{
    const std::string system_text = _build_system_prompt();
    const std::string user_text = "## User Request\n" + _payload_text(message, "task") +
                                  "\n\nProduce the task-decomposition JSON plan as described.";
    std::vector<host::ChatMessage> chat{{"system", system_text}, {"user", user_text}};

    // Planning uses its own temperature but the agent's token limit, and unlike a task call checks
    // no model, leaves the agent's status alone and emits no processing signal. It is the agent's
    // busy call all the same: until its end has been handled, no queued task and no new request
    // can take the pending request's place.
    detail::AgentLLMWorker* thread = _make_llm_thread(std::move(chat), PLANNING_TEMPERATURE, _max_tokens);
    _begin_busy_call(thread);
    connect(thread, &detail::AgentLLMWorker::response_ready, this, &Foreman::_on_plan_ready);
    connect(thread, &detail::AgentLLMWorker::error_occurred, this, &Foreman::_on_llm_error);
    connect(thread, &detail::AgentLLMWorker::finished, this, &Foreman::_release_busy_call);
    thread->start();
}

// ---- plan execution ----

void Foreman::_on_plan_ready(const QString& plan_text)
{
    _run_guarded("plan handling", [&] {
        const AgentMessagePtr request = _pending_msg;
        if (!request) return;

        std::optional<Json> plan;
        try {
            plan = _parse_plan(plan_text.toStdString());
        } catch (const Json::parse_error&) {
            // Too large to read: a planning failure, told as such. Answered as a plain task, the
            // request would only bring the LLM the same answer again.
            log()->error("Foreman: planning answer of {} characters is too large to read", plan_text.size());
            _stop_request(request, plan_too_large_text());
            return;
        }
        if (!plan) {
            // Answered as a plain task. The planning call is still the agent's busy call here,
            // so the request goes through the queue rather than straight into a second call.
            _pending_msg = nullptr;
            enqueue_task(request);
            return;
        }
        _dispatch_plan(request, *plan);
    });
}

void Foreman::_dispatch_plan(const AgentMessagePtr& request, const Json& plan)
{
    const Json payload = _message_payload(request);
    const std::string title = plan.contains("project_title") ? _payload_text(plan, "project_title")
                                                              : _payload_text(payload, "task", "Project");
    const std::string priority = _payload_text(payload, "priority", "medium");

    Blackboard* board = Blackboard::instance();
    std::string project_id;
    try {
        project_id =
            needed_save("the project", [&] { return board->create_project(title, _payload_text(payload, "context")); });
    } catch (const std::exception& error) {
        _stop_request(request, "Request could not be started: " + std::string(error.what()));
        return;
    }
    _project_id = project_id;
    _project_request = request;
    board->log_event(project_id, name, "Plan created for request: " + _message_id(request));

    const Json& entries = plan.at("tasks");
    if (entries.is_array()) {
        // Entries that are no object have nothing to carry out; the entries after them still count.
        const PlanEntries taken = plan_entries(entries);
        for (const std::size_t index : taken.skipped) log()->warn("Foreman: skipping plan entry {}: not an object", index);
        if (taken.not_maps > taken.skipped.size())
            log()->warn("Foreman: skipping {} more plan entries: not objects", taken.not_maps - taken.skipped.size());
        try {
            _dispatch_entries(request, project_id, entries, taken, priority);
        } catch (const LostSaveError& error) {
            _stop_request(request, "Request could not be started: " + std::string(error.what()));
            return;
        }
    }
    // A task of this plan that the manager queued for itself may already run and hold
    // _pending_msg; only the request itself is cleared.
    if (_pending_msg == request) _pending_msg = nullptr;
}

void Foreman::_stop_request(const AgentMessagePtr& request, const std::string& reason)
{
    if (_pending_msg == request) _pending_msg = nullptr;
    std::vector<std::string> project_ids;
    if (_project_request == request) {
        _project_request = nullptr;
        project_ids.push_back(_project_id.value_or(""));
    }
    _end_request_with_error(request, reason, project_ids);
}

void Foreman::_stop_project_request(const std::string& error)
{
    // A copy: the stop clears the field the reference would name.
    if (const AgentMessagePtr request = _project_request) _stop_request(request, "Request stopped: " + error);
}

void Foreman::_dispatch_entries(const AgentMessagePtr& request, const std::string& project_id, const Json& entries,
                                const PlanEntries& taken, const std::string& priority)
{
    struct Planned {
        std::string agent;
        bool text_name = true;
        bool known = false;  // the manager's own entry, or a worker the host named
        std::string input;
    };
    std::vector<Planned> planned;
    std::vector<NewTask> new_tasks;
    for (const std::size_t index : taken.taken) {
        const Json& entry = entries[index];
        // No "agent": the manager's own entry. An agent that is no text names nobody; it is shown
        // (and owns its failed task) as its JSON text.
        const auto named = entry.find("agent");
        Planned one;
        one.text_name = named == entry.end() || named->is_string();
        one.agent = named == entry.end() ? name : one.text_name ? named->get<std::string>() : named->dump();
        one.known = one.text_name && (one.agent == name || is_known_worker(one.agent));
        one.input = _payload_text(entry, "input");
        new_tasks.push_back(
            {.owner = one.agent, .title = _payload_text(entry, "title"), .description = _payload_text(entry, "description")});
        planned.push_back(std::move(one));
    }
    if (planned.empty()) return;

    // The tasks in one save, then their starts (or failures) in another, and only then is anything
    // sent: a save per task would write the growing project file once per task. A save that fails
    // ends the request before any task message goes out.
    const bool single = planned.size() == 1;
    const std::string tasks_named = single ? task_named(new_tasks.front().title) : "the plan's tasks";
    Blackboard* board = Blackboard::instance();
    std::vector<std::string> task_ids =
        needed_save(tasks_named, [&] { return board->add_tasks(project_id, new_tasks); });
    // A project that vanished since its creation gives no task ids; the updates then match nothing.
    task_ids.resize(planned.size());
    const std::size_t left_out = taken.left_out;
    if (left_out > 0) {
        const std::string text = plan_tasks_left_out_text(left_out);
        log()->info("Foreman: {}", text);
        board->log_event(project_id, name, text);
        emit plan_tasks_left_out(QString::fromStdString(project_id), static_cast<qint64>(left_out));
    }

    std::vector<std::pair<std::string, TaskUpdate>> changes;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const Planned& one = planned[i];
        if (one.known) {
            changes.emplace_back(task_ids[i], TaskUpdate{.status = "running"});
            continue;
        }
        const std::string shown = one.text_name ? support::repr(cut_for_log(one.agent)) : cut_for_log(one.agent);
        changes.emplace_back(task_ids[i], TaskUpdate{.status = "failed", .error = "Agent " + shown + " not available"});
    }
    const std::string change_named =
        !single ? "the start of the plan's tasks" : (planned.front().known ? "the start of " : "the failure of ") + tasks_named;
    needed_save(change_named, [&] { return board->update_tasks(project_id, changes); });

    for (std::size_t i = 0; i < planned.size(); ++i) {
        const Planned& one = planned[i];
        if (!one.known) continue;
        const NewTask& task = new_tasks[i];
        const Json extra = {{"project_id", project_id}, {"task_id", task_ids[i]}};
        if (one.agent == name) {
            // Carried out as one of the manager's own tasks on behalf of the requester, so the
            // reply convention answers the requester and closes this blackboard task.
            enqueue_task(AgentMessage::create(request->get_text("sender"), name, "task", task.title, one.input,
                                              task.description, priority, extra));
        } else {
            send_message(one.agent, "task", task.title, one.input, task.description, priority, extra);
        }
    }
}

void Foreman::_on_worker_response(const AgentMessagePtr& message)
{
    const std::string result = _payload_text(message, "input");
    const std::string task_id = _payload_text(message, "task_id");
    if (!_project_id || task_id.empty()) return;

    // The log line is appended whatever the update found.
    if (const auto lost = _record_outcome(*_project_id, task_id, {.status = "done", .result = result},
                                          "the result of task " + support::short_id(task_id),
                                          message->get_text("sender"), "Task " + task_id + " completed"))
        _stop_project_request(*lost);
}

void Foreman::_on_worker_error(const AgentMessagePtr& message)
{
    const std::string text = _payload_text(message, "input");
    const std::string sender = message->get_text("sender");
    log()->warn("Foreman received error from {}: {}", cut_for_log(sender), cut_for_log(text));
    const std::string task_id = _payload_text(message, "task_id");
    if (!_project_id || task_id.empty()) return;

    // The worker records its failure itself, after its reply. A task that is not closed by now
    // lost that save (or, for a worker on another thread, has not had it yet): the file must show
    // that the task ended all the same, or its plan never would.
    const auto task = Blackboard::instance()->get_task(*_project_id, task_id);
    if (!task) return;
    const std::string status = _payload_text(*task, "status");
    if (status == "done" || status == "failed") return;
    if (const auto lost = _record_outcome(*_project_id, task_id, {.status = "failed", .error = text},
                                          "the failure of task " + support::short_id(task_id), sender,
                                          "Task " + task_id + " failed"))
        _stop_project_request(*lost);
}

void Foreman::_outcome_not_saved(const AgentMessagePtr& task, const std::string& error)
{
    // Only the manager's own entries of the current plan answer to the plan's request.
    if (_project_id && _payload_text(task, "project_id") == *_project_id) _stop_project_request(error);
}

}  // namespace quorix::agents::builtin
