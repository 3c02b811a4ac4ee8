#pragma once
// TeamRun: one `quorix ask` from request to exit code. It builds the agent team on the calling
// (GUI) thread, sends the request from "user" through the message hub, prints every change of the
// request's blackboard tasks as one line, and ends with the final answer (or, with --manager, each
// task's result), a time-out, or a failure. Like the host application it publishes the agents'
// status records as the event "agents_heartbeat" and notes the run's steps in the blackboard's
// activity log, both of which the viewers show. main() owns it and runs the event loop.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

#include "llm_choice.h"
#include "options.h"
#include "quorix/agents/agent_message.h"
#include "quorix/agents/switchyard.h"
#include "quorix/host/app_context.h"

class QTimer;

namespace quorix::agents {
class WorkerAgent;
}

namespace quorix::app {

class TeamRun : public QObject {
    Q_OBJECT

public:
    // How often the agents' status records are published as "agents_heartbeat".
    static constexpr int AGENTS_HEARTBEAT_INTERVAL_MS = 3000;

    TeamRun(AskOptions options, LlmChoice llm, QObject* parent = nullptr);
    ~TeamRun() override;

    // The application context the agents are built with; it exists from construction on, so
    // viewer windows can be opened on it before start().
    host::AppContext* app_context() const { return _app_context.get(); }

    // Publishes "agents_heartbeat" with every agent's status record, by name; the timer does it
    // every AGENTS_HEARTBEAT_INTERVAL_MS.
    void publish_agents_heartbeat();

    // Prints the banner, builds and configures the team and sends the request. Throws when the
    // team cannot be built (the hub log or the data directory cannot be created).
    void start();
    // Leaves the hub, cancels the agents' LLM calls still running and shuts the agents down;
    // safe to call more than once.
    void shutdown();

    bool finished() const { return _finished; }
    int exit_code() const { return _exit_code; }

    // Marks for task statuses on the progress lines.
    static const char* status_mark(const std::string& status);

signals:
    // The run is over: 0 done, 1 failed, timed out, or a blackboard save failed on the way.
    void done(int exit_code);

private:
    void print(const std::string& text);
    // One line of the blackboard's global activity log, which the blackboard viewer shows.
    void note_activity(const std::string& agent, const std::string& event);
    void build_team();
    void send_request();

    // On this (the GUI) thread: reads the replies the hub handed over to _replies.
    Q_INVOKABLE void take_user_messages();
    void on_user_message(const agents::AgentMessagePtr& message);
    // A reply of the receiver to the request itself; with --manager, not one to a task of its
    // project (the blackboard shows those).
    bool is_request_answer(const agents::AgentMessage& message) const;
    void on_project_created(const QString& project_id);
    void on_task_changed(const QString& project_id, const Json& task);
    void check_manager_project_soon();
    void check_manager_project();
    void on_timeout();
    void finish(int code);

    AskOptions _options;
    LlmChoice _llm;
    std::unique_ptr<host::AppContext> _app_context;
    std::vector<agents::WorkerAgent*> _agents;  // Qt children of this run
    QTimer* _deadline = nullptr;
    QTimer* _heartbeat = nullptr;
    bool _subscribed = false;
    bool _shut_down = false;

    std::string _receiver;    // "main", or "manager" with --manager
    std::string _project_id;  // the project opened for the request, once the blackboard has it
    std::map<std::string, std::pair<std::string, std::string>> _shown;  // task id -> (status, error) last printed
    bool _check_scheduled = false;
    // The receiver has sent its answer to the request, which is now on its way through the hub:
    // the answer, not the project's state at this moment, ends the run.
    bool _answer_sent = false;
    bool _finished = false;
    int _exit_code = 1;
    std::uint64_t _save_failures_before = 0;  // the blackboard's count when the run started
    std::uint64_t _lost_log_lines_before = 0;  // the hub's count of lines its log file lacks, then
    agents::MessageHandOff _replies{this, "take_user_messages"};
};

}  // namespace quorix::app
