#include "team_run.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <iostream>

#include <QTimer>
#include <fmt/format.h>

#include "coder_agent.h"
#include "progress_text.h"
#include "quorix/agents/blackboard.h"
#include "quorix/agents/builtin/auditor.h"
#include "quorix/agents/builtin/conductor.h"
#include "quorix/agents/builtin/foreman.h"
#include "quorix/agents/builtin/penman.h"
#include "quorix/agents/builtin/sleuth.h"
#include "quorix/agents/conductor_base.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/errors.h"
#include "quorix/support/logging.h"
#include "quorix/support/text.h"

namespace quorix::app {

namespace {

using agents::AgentMessage;
using agents::AgentMessagePtr;
using agents::Blackboard;
using agents::Switchyard;

constexpr std::size_t TITLE_CUT = 100;  // code points of a task title on a progress line
constexpr std::size_t ERROR_CUT = 160;  // code points of an error on a progress line
constexpr std::size_t NAME_CUT = 40;    // code points of an agent's name on a line (the manager's
                                        // plan may name an agent with half a megabyte)

std::shared_ptr<spdlog::logger> log()
{
    static const auto logger = support::logger("quorix.app");
    return logger;
}

std::string text_of(const Json& record, const char* key)
{
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool is_terminal(const std::string& status)
{
    return status == "done" || status == "failed";
}

// Runs a slot body; an exception is logged and goes no further (it must never leave a slot).
template <class Body>
void guarded(const char* where, Body&& body)
{
    try {
        body();
    } catch (const std::exception& error) {
        log()->error("quorix: {} failed: {}", where, support::describe_exception(error));
    } catch (...) {
        log()->error("quorix: {} failed with an unknown exception", where);
    }
}

}  // namespace

const char* TeamRun::status_mark(const std::string& status)
{
    if (status == "pending") return "·";
    if (status == "ready") return "○";
    if (status == "dispatched") return "→";
    if (status == "running") return "▶";
    if (status == "done") return "✓";
    if (status == "failed") return "✗";
    return "?";
}

TeamRun::TeamRun(AskOptions options, LlmChoice llm, QObject* parent)
    : QObject(parent), _options(std::move(options)), _llm(std::move(llm)),
      _app_context(std::make_unique<host::AppContext>())
{
    _receiver = _options.manager ? agents::builtin::FOREMAN_NAME : agents::builtin::Helmsman::AGENT_NAME;
}

TeamRun::~TeamRun()
{
    shutdown();
    // The agents hold the application context: they go first.
    for (agents::WorkerAgent* agent : _agents) delete agent;
    _agents.clear();
}

void TeamRun::print(const std::string& text)
{
    // Lines carry task titles, results and answers from the LLM and the project files: whatever
    // they hold, no control character of theirs reaches the terminal.
    std::cout << support::terminal_text(text, true) << std::endl;
}

void TeamRun::start()
{
    print(_llm.banner);

    // The first call of the hub's instance() makes this (the GUI) thread the hub's own thread.
    Switchyard& hub = Switchyard::instance();
    if (_options.hub_log) {
        hub.enable_persistent_log();
        print("Hub messages are logged to " + hub.log_file().string() + ".");
    }

    _lost_log_lines_before = hub.lost_log_lines();
    Blackboard* board = Blackboard::instance();
    _save_failures_before = board->save_failures();
    connect(board, &Blackboard::project_created, this, &TeamRun::on_project_created);
    // Each change comes with what its line shows: reading the project file back for each change
    // would cost the size of the whole project per change.
    connect(board, &Blackboard::task_changed, this, &TeamRun::on_task_changed);

    // The requester "user" is this program: the final answer (or a refusal) comes back here. The
    // callback runs on the routing thread and only hands the message over to this thread.
    hub.subscribe("user", this, [this](const AgentMessagePtr& message) { _replies.put(message); });
    _subscribed = true;
    // A send is announced on the sender's thread (here, the agents' thread) at once; the message
    // reaches "user" only after routing. So a manager that refuses its request while it handles
    // the plan is known to have done so when the look at the half-made project, which that
    // handling scheduled, comes: the refusal, not the project, ends the run.
    connect(&hub, &Switchyard::message_sent, this, [this](const AgentMessagePtr& message) {
        guarded("following the hub", [&] {
            if (is_request_answer(*message)) _answer_sent = true;
        });
    });

    build_team();

    const double ms = std::min(_options.timeout_seconds * 1000.0, static_cast<double>(INT_MAX));
    _deadline = new QTimer(this);
    _deadline->setSingleShot(true);
    _deadline->setInterval(static_cast<int>(std::ceil(ms)));
    connect(_deadline, &QTimer::timeout, this, [this] { guarded("ending the run", [&] { on_timeout(); }); });
    _deadline->start();

    _heartbeat = new QTimer(this);
    _heartbeat->setInterval(AGENTS_HEARTBEAT_INTERVAL_MS);
    connect(_heartbeat, &QTimer::timeout, this,
            [this] { guarded("publishing the agents' heartbeat", [&] { publish_agents_heartbeat(); }); });
    _heartbeat->start();
    publish_agents_heartbeat();

    send_request();
}

void TeamRun::publish_agents_heartbeat()
{
    Json statuses = Json::object();
    for (const agents::WorkerAgent* agent : _agents) statuses[agent->name] = agent->get_detailed_status();
    _app_context->event_bus().publish("agents_heartbeat", {{"statuses", statuses}});
}

void TeamRun::note_activity(const std::string& agent, const std::string& event)
{
    guarded("noting activity", [&] { Blackboard::instance()->add_global_log(agent, event); });
}

void TeamRun::build_team()
{
    using namespace agents::builtin;
    host::AppContext* context = _app_context.get();

    auto* main_agent = new Helmsman(Helmsman::AGENT_NAME, context, this);
    auto* manager = new Foreman(context, this);
    _agents.push_back(main_agent);
    _agents.push_back(new Penman(Penman::AGENT_NAME, context, this));
    _agents.push_back(new Sleuth(Sleuth::AGENT_NAME, context, this));
    _agents.push_back(new Auditor(Auditor::AGENT_NAME, context, this));
    _agents.push_back(new CoderAgent(context, this));
    _agents.push_back(manager);

    // The manager dispatches only to the workers the host names; these are the program's workers.
    Foreman::set_known_workers({Penman::AGENT_NAME, Sleuth::AGENT_NAME, Auditor::AGENT_NAME, CoderAgent::AGENT_NAME});

    for (agents::WorkerAgent* agent : _agents) {
        agent->configure_llm(_llm.provider, _llm.api_key, _llm.model, _llm.base_url, _llm.temperature,
                             _llm.max_tokens);
        // The program cancels every call at its end and waits for them all at once, with one
        // bound (main()); an agent's own wait would add up, agent by agent, for calls that cannot
        // be interrupted.
        agents::AgentTimings timings = agent->timings();
        timings.cleanup_wait_ms = 0;
        agent->set_timings(timings);
    }

    const auto left_out = [this](const QString& project_id, qint64 count) {
        guarded("following the plan", [&] {
            if (_finished || project_id.toStdString() != _project_id) return;
            print("  " + agents::plan_tasks_left_out_text(static_cast<std::size_t>(count)));
        });
    };
    connect(main_agent, &Helmsman::plan_tasks_left_out, this, left_out);
    connect(manager, &Foreman::plan_tasks_left_out, this, left_out);
}

void TeamRun::send_request()
{
    auto request = AgentMessage::create("user", _receiver, "task", _options.request, _options.request, "", "medium");
    print("Request sent to \"" + _receiver + "\": " + one_line(_options.request, TITLE_CUT));
    note_activity("user", "asked " + _receiver + ": " + one_line(_options.request, TITLE_CUT));
    Switchyard::instance().send(request);
}

void TeamRun::on_project_created(const QString& project_id)
{
    guarded("following the blackboard", [&] {
        if (_finished || !_project_id.empty()) return;
        // One request is in flight, so the first project opened after it was sent is its project.
        _project_id = project_id.toStdString();
        auto project = Blackboard::instance()->get_project(_project_id);
        // A project whose file could not be written was never opened, and the manager's tasks are
        // not judged there: its orchestrator refuses the request and says why.
        if (!project) return;
        print("Project \"" + one_line(text_of(*project, "title"), TITLE_CUT) + "\" opened.");
        if (_options.manager) check_manager_project_soon();
    });
}

void TeamRun::on_task_changed(const QString& project_id, const Json& task)
{
    guarded("following the blackboard", [&] {
        if (_finished || project_id.toStdString() != _project_id) return;
        const std::string status = text_of(task, "status");
        // A retry note or a failure reason matters while the task is not done; a finished task's
        // leftover retry note does not.
        const std::string error = status == "done" ? "" : text_of(task, "error");
        // A line per change the person cares about: a new status, or a new retry note while the
        // task is on its way; a finished task written again (its reply recorded by the
        // orchestrator after the worker) adds nothing.
        auto& shown = _shown[text_of(task, "task_id")];
        if (shown.first == status && (is_terminal(status) || shown.second == error)) return;
        shown = {status, error};

        const std::string owner = one_line(text_of(task, "owner"), NAME_CUT);
        const std::string title = one_line(text_of(task, "title"), TITLE_CUT);
        std::string line = fmt::format("  {} {:<10} {:<14} {}", status_mark(status), one_line(status), owner, title);
        if (!error.empty()) line += "  (" + one_line(error, ERROR_CUT) + ")";
        print(line);
        note_activity(owner, status + ": " + title);
        if (_options.manager) check_manager_project_soon();
    });
}

void TeamRun::check_manager_project_soon()
{
    // The manager writes a whole plan in one go and marks tasks for unknown workers "failed" on
    // the way; looking only after it is through avoids judging a half-written plan.
    if (_check_scheduled) return;
    _check_scheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _check_scheduled = false;
            guarded("checking the manager's project", [&] { check_manager_project(); });
        },
        Qt::QueuedConnection);
}

void TeamRun::check_manager_project()
{
    if (_finished || _answer_sent || _project_id.empty()) return;
    // The changes seen so far tell whether a task is still open, without a read of the project.
    for (const auto& [task_id, shown] : _shown)
        if (!is_terminal(shown.first)) return;
    const auto tasks = Blackboard::instance()->list_tasks(_project_id);
    if (tasks.empty()) {
        print("");
        print("The manager planned no tasks.");
        finish(1);
        return;
    }
    for (const auto& task : tasks)
        if (!is_terminal(text_of(task, "status"))) return;

    print("");
    print("Results:");
    std::size_t done = 0;
    for (const auto& task : tasks) {
        const std::string status = text_of(task, "status");
        print("");
        print(fmt::format("{} {}: {}", status_mark(status), one_line(text_of(task, "owner"), NAME_CUT),
                          one_line(text_of(task, "title"), TITLE_CUT)));
        if (status == "done") {
            ++done;
            print(text_of(task, "result"));
        } else {
            print("Error: " + text_of(task, "error"));
        }
    }
    print("");
    print(fmt::format("{} of {} task(s) done.", done, tasks.size()));
    finish(done == tasks.size() ? 0 : 1);
}

void TeamRun::take_user_messages()
{
    while (const AgentMessagePtr message = _replies.take())
        guarded("reading a reply", [&] { on_user_message(message); });
}

bool TeamRun::is_request_answer(const AgentMessage& message) const
{
    if (message.sender() != _receiver || message.receiver() != "user") return false;
    const std::string type = message.msg_type();
    if (type != "response" && type != "error") return false;
    // Replies that belong to a task of the manager's project show on the blackboard; only an
    // answer without a project (the plan could not be read, or the request was refused) is the
    // request's own answer.
    return !_options.manager || message.payload_text("project_id").empty();
}

void TeamRun::on_user_message(const AgentMessagePtr& message)
{
    if (_finished || !is_request_answer(*message)) return;
    const std::string type = message->msg_type();
    const std::string text = message->payload_text("input");

    print("");
    if (type == "response") {
        bool project_done = true;
        if (!_project_id.empty()) {
            auto project = Blackboard::instance()->get_project(_project_id);
            const std::string status = project ? text_of(*project, "status") : std::string("missing");
            project_done = status == "done";
            print("Project " + one_line(status) + ".");
        }
        print("Final answer:");
        print(text);
        finish(project_done ? 0 : 1);
    } else if (type == "error") {
        print("The request failed: " + text);
        finish(1);
    }
}

void TeamRun::on_timeout()
{
    if (_finished) return;
    print("");
    print(fmt::format("Timed out after {:g} s: the request did not finish.", _options.timeout_seconds));
    finish(1);
}

void TeamRun::finish(int code)
{
    if (_finished) return;
    // The blackboard swallows a failed save (logged), and the run goes on as if it had been
    // written; an answer whose project file lacks results or artifacts is no clean success.
    const std::uint64_t failed_saves = Blackboard::instance()->save_failures() - _save_failures_before;
    if (failed_saves > 0) {
        print("");
        print(fmt::format("Error: {} save(s) of the blackboard failed; the project file lacks those changes.",
                          failed_saves));
        code = 1;
    }
    // The hub log is a record of the run, not part of its answer: its losses are told, once, but
    // change no exit status.
    const Switchyard& hub = Switchyard::instance();
    const std::uint64_t lost_lines = hub.lost_log_lines() - _lost_log_lines_before;
    if (_options.hub_log && lost_lines > 0) {
        print("");
        print(fmt::format("Warning: the hub log is incomplete: {} message(s) could not be written to {}.", lost_lines,
                          hub.log_file().string()));
    }
    _finished = true;
    _exit_code = code;
    if (_deadline) _deadline->stop();
    note_activity(_receiver, code == 0 ? "request answered" : "request failed");
    emit done(code);
}

void TeamRun::shutdown()
{
    if (_shut_down) return;
    _shut_down = true;
    if (_heartbeat) _heartbeat->stop();
    if (_subscribed) Switchyard::instance().unsubscribe("user", this);
    _subscribed = false;
    // The run is over and wants no more answers: calls still waiting for the LLM end now, so
    // no agent's cleanup waits for one and the program exits at once.
    for (agents::WorkerAgent* agent : _agents) agent->cancel_llm_calls();
    for (agents::WorkerAgent* agent : _agents)
        guarded("shutting an agent down", [&] { agent->cleanup(); });
}

}  // namespace quorix::app
