#pragma once
// WorkerAgent: the base of every agent of the signal-driven stack. It takes task messages from the
// message hub, keeps them in a priority queue without duplicates, answers each with one LLM call in
// a thread of its own (retrying transient failures with back-off), builds its system prompt from
// the identity files under ~/.quorix/agents/<name>/, replies to the sender by the reply convention
// and reports its status to the blackboard. The host builds the agents on the GUI thread and
// configures their LLM; subclasses give an agent its role and prompt extension, and the
// orchestrators replace the hooks for incoming replies.
//
// Everything but the hub callback runs on the agent's own thread and takes no lock.

#include <array>
#ifndef Q_MOC_RUN
#include <compare>  // moc cannot parse the standard concepts it pulls in
#endif
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "quorix/agents/agent_llm_worker.h"
#include "quorix/agents/blackboard.h"
#include "quorix/agents/switchyard.h"
#include "quorix/agents/vault.h"
#include "quorix/host/app_context.h"
#include "quorix/host/delegate_skill.h"
#include "quorix/support/json.h"

class QTimer;

namespace quorix::agents {

// The identity file names, in the order they are seeded and loaded.
inline const std::array<std::string, 5> AGENT_MD_FILES = {"IDENTITY.md", "SOUL.md", "AGENTS.md", "MEMORY.md",
                                                          "TOOLS.md"};

// The most an identity file may hold: it goes whole into every system prompt of its agent. A
// larger one (or anything at its name that is no regular file) is left out with a warning.
inline constexpr std::size_t MAX_IDENTITY_FILE_BYTES = 1024 * 1024;

// ~/.quorix/agents: one identity directory per agent name below it. Read from $HOME at each call,
// so a host (or a test) that moves the home directory before building agents is followed.
std::filesystem::path agents_root();

// Whether a text can name a directory of its own: not empty, not "." or "..", and free of "/",
// "\" and NUL. Agent names come from the host and end up in paths.
bool is_safe_path_component(std::string_view name);

namespace detail {

// One entry of a worker's task queue. Entries order by (priority, seq): a lower priority number
// first, and among equals the one queued first. The message and the retry count take no part.
struct TaskEntry {
    int priority = 1;
    std::uint64_t seq = 0;
    AgentMessagePtr message;
    int retries = 0;

    friend bool operator==(const TaskEntry& a, const TaskEntry& b)
    {
        return a.priority == b.priority && a.seq == b.seq;
    }
#ifndef Q_MOC_RUN
    friend std::strong_ordering operator<=>(const TaskEntry& a, const TaskEntry& b)
    {
        if (auto order = a.priority <=> b.priority; order != 0) return order;
        return a.seq <=> b.seq;
    }
#endif
};

}  // namespace detail

// The worker's timings. The defaults are the production values; tests pass short ones.
struct AgentTimings {
    int drain_interval_ms = 300;        // task queue drain
    int heartbeat_interval_ms = 5000;   // status record to the blackboard
    int retry_backoff_base_ms = 2000;   // first retry delay; doubled for each further retry
    int cleanup_wait_ms = 2000;         // how long cleanup waits for a running LLM call

    // The wait before retry `n` (1 for the first): the base, doubled for each further retry.
    int retry_delay_ms(int n) const { return retry_backoff_base_ms * (1 << (n - 1)); }
};

class WorkerAgent : public QObject {
    Q_OBJECT

public:
    // "high" -> 0, "medium" -> 1, "low" -> 2; any other text ranks as "medium".
    static int priority_rank(const std::string& priority);
    static constexpr int MAX_RETRIES = 3;                // retries after the first attempt
    // The error of a call whose answer says nothing (empty, blank or null, fences aside).
    static constexpr const char* NOTHING_ANSWERED = "the model answered nothing";
    static constexpr int RETRY_BACKOFF_BASE_MS = 2000;   // production default of the first delay
    static constexpr std::size_t SEEN_IDS_CAPACITY = 500;  // ids kept for de-duplication

    // Builds and wires the agent: the three stores, LLM defaults, identity files, hub
    // subscriptions under `name` and "broadcast", the delegate object and both timers. Deliveries
    // and timer ticks wait for the event loop, so a subclass's own state is in place before them.
    explicit WorkerAgent(std::string name, host::AppContext* app_context = nullptr, QObject* parent = nullptr);
    // Unsubscribes, and cancels a still running LLM call: its thread is detached from the agent,
    // deletes itself when it ends (at once), and its result is dropped.
    ~WorkerAgent() override;

    WorkerAgent(const WorkerAgent&) = delete;
    WorkerAgent& operator=(const WorkerAgent&) = delete;

    // The agent's name: hub subscription, sender of its messages, status record, identity directory.
    const std::string name;

    // The role of the agent's class; the base has none and throws NotImplementedError.
    virtual std::string role() const;
    // Appended last to the system prompt when not empty; "" in the base.
    virtual std::string system_prompt_extra() const;

    // Builds a message from this agent and hands it to the hub; returns the message the hub routes.
    // `extra_payload` is a map of further payload entries, or null.
    // Throws InvalidValueError for a type or priority outside the vocabulary, sending nothing.
    AgentMessagePtr send_message(const std::string& receiver, const std::string& msg_type,
                                 const std::string& task = "", const std::string& input_data = "",
                                 const std::string& context = "", const std::string& priority = "medium",
                                 const Json& extra_payload = nullptr);

    // Entry point of every delivered message, on the agent's thread: tasks to the queue, replies to
    // _on_response_from_peer, events to _on_event, anything else ignored.
    virtual void receive_message(const AgentMessagePtr& message);

    // Queues a task message unless its id was queued among the last 500; starts it at once when
    // the agent is idle.
    void enqueue_task(const AgentMessagePtr& message, int retry_count = 0);

    // The LLM connection of later calls; a call that runs keeps the settings it started with.
    void configure_llm(const std::string& provider, const std::string& api_key, const std::string& model,
                       const std::string& base_url = "", double temperature = 0.7, int max_tokens = 4096);

    // The text of an identity file as loaded at construction, or "".
    std::string get_identity_text(const std::string& filename = "IDENTITY.md") const;

    // True while the thread of this agent's LLM call runs, and until its end has been handled
    // here, so no second call starts in between.
    bool is_busy() const;
    // "error", "busy" or "online".
    std::string get_status() const;
    // The status record: name, status, current_task, queue_depth, tasks_completed, tasks_failed,
    // last_error, uptime_seconds, model, provider. The API key is never part of it.
    Json get_detailed_status() const;
    // Tasks waiting in the queue (not the running one).
    std::size_t queue_depth() const;

    // Shuts the agent down: stops both timers, pushes a last "offline"/"idle" record, cleans up
    // the delegate, leaves the hub and waits a little for a running call. Can be called again.
    virtual void cleanup();
    // Cancels every LLM call of this agent still running (task, planning and synthesis calls):
    // each ends at once with the error host::CANCELLED_ERROR. For a host that shuts down and
    // wants no more answers, before cleanup(), which then has no call to wait for.
    void cancel_llm_calls();

    // Whether a failed LLM call with this error text is worth another attempt: not when the text
    // names a permanent cause, otherwise yes.
    static bool _should_retry(const std::string& error);

    // Timings of agents built from now on (defaults: the production values).
    static AgentTimings default_timings();
    static void set_default_timings(const AgentTimings& timings);
    const AgentTimings& timings() const { return _timings; }
    // Changes this agent's timings; running timers take the new intervals.
    void set_timings(const AgentTimings& timings);

    // Where the package's default identity files are (one directory per agent name): the path set
    // here, else $QUORIX_AGENT_DEFAULTS, else config/agent_defaults of the source tree.
    static std::filesystem::path agent_defaults_dir();
    static void set_agent_defaults_dir(std::optional<std::filesystem::path> dir);

signals:
    // A task succeeded (or an orchestrator completed a session): agent, answer, id of the message answered.
    void response_ready(const QString& agent_name, const QString& response_text, const QString& in_reply_to);
    // A task was refused for lack of a model or failed for good.
    void error_occurred(const QString& agent_name, const QString& error_text);
    // An LLM call started (true) or its thread ended (false).
    void processing(const QString& agent_name, bool is_busy);

protected slots:
    // Internal, on the agent's thread: takes the hub deliveries that the routing thread handed
    // over (_inbox) and hands each to receive_message, in order.
    void _dispatch_msg();
    void _drain_task_queue();
    void _emit_heartbeat();
    void _on_llm_finished();
    // The end of a busy call begun with _begin_busy_call (connected to its thread's finished()):
    // releases the thread and, when it is still the agent's call, ends the busy state.
    void _release_busy_call();
    void _on_llm_response(const QString& text);
    void _on_llm_error(const QString& err);

protected:
    // The hub callback, on the routing thread: drops the agent's own messages and those for other
    // names, hands the rest to the agent's thread through _inbox and _dispatch_msg.
    void _on_hub_message(const AgentMessagePtr& message);

    virtual void _on_response_from_peer(const AgentMessagePtr& message);
    virtual void _on_event(const AgentMessagePtr& message);
    virtual void _enqueue_or_process(const AgentMessagePtr& message);
    // Starts the LLM call of one task, or refuses it when no model is configured. Callers make
    // sure no call of this agent runs.
    virtual void _process_task(const AgentMessagePtr& message);

    void _seed_identity_dir();
    std::map<std::string, std::string> _load_identity() const;
    // Identity sections, the prompt extension, then the host's retrieval service.
    std::string _build_system_prompt();

    // Reading a message as the map it is, with defaults, so a record that lacks a key is handled:
    // its "id" ("" when absent), its "payload" (an empty map when absent or not a map), and a
    // payload value in text form (a text as it is, anything else as single-line JSON).
    static std::string _message_id(const AgentMessagePtr& message);
    static Json _message_payload(const AgentMessagePtr& message);
    static std::string _payload_text(const Json& payload, const std::string& key,
                                     const std::string& default_value = "");
    static std::string _payload_text(const AgentMessagePtr& message, const std::string& key,
                                     const std::string& default_value = "");

    // The user text of a task: "## Task", "## Input" and "## Context" sections, trimmed.
    static std::string _task_user_text(const AgentMessagePtr& message);

    // Creates an LLM call thread with this agent as Qt parent (not started).
    detail::AgentLLMWorker* _make_llm_thread(std::vector<host::ChatMessage> messages, double temperature,
                                             int max_tokens);
    // Makes `thread` (built, not started yet) the agent's one running LLM call: is_busy() answers
    // true from now until the thread's end has been handled on this thread, so neither a queued
    // task nor a second call starts in between. The task call ends it in _on_llm_finished; a
    // subclass running a call of its own connects the thread's finished() to _release_busy_call.
    void _begin_busy_call(detail::AgentLLMWorker* thread);

    // A task's "done" or "failed" (its `task` message named a blackboard task) did not reach the
    // project file; `error` says which save failed and why. Called after the reply has gone out.
    // The base does nothing more: an orchestrator that sent the task records the outcome it gets
    // back itself. An agent whose own tasks are part of a plan ends the plan's request here.
    virtual void _outcome_not_saved(const AgentMessagePtr& task, const std::string& error);

    // Records a task's outcome on the blackboard: `changes`, then the log line `event` by `agent`,
    // each step guarded. Gives the error text of needed_save, naming `what`, when the change of
    // the task did not reach the file.
    std::optional<std::string> _record_outcome(const std::string& project_id, const std::string& task_id,
                                               const TaskUpdate& changes, const std::string& what,
                                               const std::string& agent, const std::string& event);

    // Ends a request that cannot go on for `reason`: the projects made for it are marked "failed"
    // with the reason in their logs (as far as the blackboard still takes it), the reason is logged
    // and signalled with error_occurred, and the requester gets an "error" reply with it, whose
    // "origin_id" is the request's id. A request from nobody or from "broadcast" gets no reply.
    void _end_request_with_error(const AgentMessagePtr& request, const std::string& reason,
                                 const std::vector<std::string>& project_ids = {});

    // Runs `body`; an exception is logged at error level with `where` and goes no further. Every
    // slot, timer and single-shot body of an agent runs through it.
    void _run_guarded(std::string_view where, const std::function<void()>& body) const noexcept;

    // ---- fields, in the order the constructor creates them ----
    host::AppContext* app_context = nullptr;
    Switchyard* _hub = nullptr;
    Vault* _memory = nullptr;
    Blackboard* _blackboard = nullptr;

    std::string _provider = "openai";
    std::string _api_key;
    std::string _model;
    std::string _base_url;
    double _temperature = 0.7;
    int _max_tokens = 4096;

    QPointer<detail::AgentLLMWorker> _worker;  // the thread of the running LLM call
    AgentMessagePtr _pending_msg;              // the task whose call runs or whose result is awaited

    std::filesystem::path _agent_dir;  // empty when the name cannot be a directory
    std::map<std::string, std::string> _identity;

    std::deque<std::string> _seen_msg_ids;
    std::unordered_set<std::string> _seen_index;  // the same ids, for the duplicate test
    std::vector<detail::TaskEntry> _task_heap;  // arranged as a min-heap
    std::uint64_t _task_seq = 0;
    std::unordered_map<std::string, int> _retry_counts;

    std::string _status = "idle";
    std::string _current_task_title;
    int _tasks_completed = 0;
    int _tasks_failed = 0;
    std::string _last_error;
    double _started_at = 0;

    std::unique_ptr<host::DelegateSkill> delegate;
    QTimer* _drain_timer = nullptr;
    QTimer* _heartbeat_timer = nullptr;

private:
    void _unsubscribe_from_hub();
    void _detach_running_threads();
    // Handles the end of a call thread (null: the current call): the thread is released, and the
    // busy state ends unless a newer call has replaced it. True when it ended the current call.
    bool _end_busy_call(detail::AgentLLMWorker* ended);

    AgentTimings _timings;
    // The busy call's thread until its end has been handled here (see is_busy).
    QPointer<detail::AgentLLMWorker> _busy_call_unfinished;
    bool _subscribed = false;
    // Hub deliveries on their way from the routing thread to _dispatch_msg.
    MessageHandOff _inbox{this, "_dispatch_msg"};
};

// The second name of the worker agent class.
using Workbench = WorkerAgent;

}  // namespace quorix::agents
