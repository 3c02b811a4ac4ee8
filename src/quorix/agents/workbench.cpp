/*
 * Runs one LLM-backed worker agent: it subscribes to the Switchyard hub under its own name and
 * "broadcast", queues matching messages in `_inbox`, and `_dispatch_msg` hands each one to
 * `receive_message`. Tasks go into a priority heap, and when no call is in progress one of them
 * starts an AgentLLMWorker thread whose answer, error and finish signals come back to this agent.
 * An answer is replied to the sender, kept in the Vault session tier and recorded on the
 * Blackboard. An error is retried after a delay up to MAX_RETRIES times, then reported as a
 * failure. At construction, identity markdown files are seeded from a defaults directory and
 * loaded, and they make up the system prompt of every call.
 */
#include "quorix/agents/workbench.h"

#include "quorix/agents/workbench_internal.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <typeinfo>
#include <utility>

#include <QThread>
#include <QTimer>
#include <fmt/format.h>

#include "quorix/host/retrieval.h"
#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/paths.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"
#include "quorix/support/uuid.h"

#ifndef QUORIX_AGENT_DEFAULTS_DIR
#define QUORIX_AGENT_DEFAULTS_DIR "config/agent_defaults"
#endif

namespace quorix::agents {

namespace {

namespace fs = std::filesystem;
using support::cut_code_points;

using detail::qs;
using detail::text_form;

std::shared_ptr<spdlog::logger> log()
{
    return detail::workbench_log();
}

// Error phrases of the retry policy, each list in the order it is searched.
constexpr std::array<std::string_view, 11> PERMANENT_PHRASES = {
    "invalid api key", "authentication", "unauthorized", "forbidden", "invalid request", "content policy",
    "not found", "model not found", "no llm model configured", "insufficient balance", "402"};
// Searched only after no permanent phrase has matched, so an error holding both kinds of phrase
// counts as permanent.
constexpr std::array<std::string_view, 15> TRANSIENT_PHRASES = {
    "rate limit", "429", "timeout", "timed out", "connection", "server error", "500", "502",
    "503", "504", "overloaded", "capacity", "temporarily", "retry", "network"};

// Process-wide defaults shared by every agent: the timings each new agent copies when it is built,
// and an optional override of the defaults directory. `mutex` guards both fields.
struct StaticSettings {
    std::mutex mutex;
    AgentTimings timings;
    std::optional<fs::path> defaults_dir;
};

StaticSettings& settings()
{
    static StaticSettings* instance = new StaticSettings();  // never destroyed, like the singletons
    return *instance;
}

// Identity files are read as UTF-8 text with "\n" line breaks, whatever the file holds.
std::string normalize_text(std::string text)
{
    text = support::repair_utf8(text);
    std::string out;
    out.reserve(text.size());
    // Turns both "\r\n" and a lone "\r" into a single "\n", so "a\r\nb\rc" becomes "a\nb\nc". The
    // `++i` skips the "\n" of a pair so that it is not doubled.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads an identity file whole; throws std::runtime_error with the reason when it cannot. Only a
// regular file of at most MAX_IDENTITY_FILE_BYTES is read, without waiting: the files are read
// while the agent is built, before any time-out runs, and a named pipe or a link to a device in
// their place must cost a warning, not the program.
std::string read_text_file(const fs::path& path)
{
    try {
        return normalize_text(support::read_regular_file(path, MAX_IDENTITY_FILE_BYTES));
    } catch (const fs::filesystem_error& error) {
        // A file over the cap is reported with the code file_too_large and gets a message naming
        // the limit. Every other filesystem error is reduced to its code's message. Exceptions of
        // other types pass through unchanged.
        if (error.code() == std::errc::file_too_large)
            throw std::runtime_error(fmt::format("larger than {} bytes, the most an identity file may hold",
                                                 MAX_IDENTITY_FILE_BYTES));
        throw std::runtime_error(error.code().message());
    }
}

std::string bare_class_name(const std::type_info& type)
{
    int status = 0;
    // __cxa_demangle allocates the buffer with malloc, so the unique_ptr releases it with
    // std::free.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    // When demangling fails, the raw mangled name is kept and the "::" cut below is applied to it
    // as it is.
    std::string full = status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
    const auto colon = full.rfind("::");
    // Keeps only the part after the last "::", so "ns::inner::Foo" becomes "Foo".
    return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace

// ---- module-level helpers ----

std::shared_ptr<spdlog::logger> detail::workbench_log()
{
    // Function-local static: the logger is created once, on the first call, and the same pointer
    // is returned to every caller afterwards.
    static const auto logger = support::logger("quorix.agents.workbench");
    return logger;
}

std::string detail::text_form(const Json& value)
{
    // A string comes back as its raw text, without JSON quotes. Any other value, such as a number
    // id, is written as one line of JSON text.
    if (value.is_string()) return value.get<std::string>();
    return support::dump_line(value);
}

fs::path agents_root()
{
    // Each agent whose name passes is_safe_path_component gets its identity directory directly
    // under this path.
    return support::data_dir() / "agents";
}

bool is_safe_path_component(std::string_view name)
{
    // Rejects the empty name, "." and "..", and any name holding '/', '\\' or a NUL byte, so that
    // agents_root() / name stays one level below the root.
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL inside the searched set; a plain literal would end at
    // that byte.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string WorkerAgent::_message_id(const AgentMessagePtr& message)
{
    // A message without an id gives "". Such messages are never deduplicated, and all of them
    // share the "" slot in `_retry_counts`.
    return text_form(message->get("id", ""));
}

Json WorkerAgent::_message_payload(const AgentMessagePtr& message)
{
    Json payload = message->get("payload", Json::object());
    // A missing payload, or one that is not an object (for example a string), is replaced by an
    // empty object, so callers can look up keys without checking types.
    return payload.is_object() ? payload : Json::object();
}

std::string WorkerAgent::_payload_text(const Json& payload, const std::string& key, const std::string& default_value)
{
    const auto found = payload.find(key);
    // Only an absent key gives `default_value`. A present key of any type, null included, gives
    // its text form.
    return found == payload.end() ? default_value : text_form(*found);
}

std::string WorkerAgent::_payload_text(const AgentMessagePtr& message, const std::string& key,
                                       const std::string& default_value)
{
    return _payload_text(_message_payload(message), key, default_value);
}

int WorkerAgent::priority_rank(const std::string& priority)
{
    // Lower ranks drain first: "high" is 0, "low" is 2, and anything else, including "medium", ""
    // or a misspelling, is 1.
    if (priority == "high") return 0;
    if (priority == "low") return 2;
    return 1;
}

AgentTimings WorkerAgent::default_timings()
{
    std::lock_guard lock(settings().mutex);
    // Returns a copy taken under the lock, so a concurrent set_default_timings cannot tear it.
    return settings().timings;
}

void WorkerAgent::set_default_timings(const AgentTimings& timings)
{
    std::lock_guard lock(settings().mutex);
    settings().timings = timings;
}

fs::path WorkerAgent::agent_defaults_dir()
{
    {
        std::lock_guard lock(settings().mutex);
        // Lookup order: an override set through set_agent_defaults_dir, then a non-empty
        // $QUORIX_AGENT_DEFAULTS, then the compile-time default. The lock is released before the
        // environment is read.
        if (settings().defaults_dir) return *settings().defaults_dir;
    }
    if (const char* from_env = std::getenv("QUORIX_AGENT_DEFAULTS"); from_env && *from_env) return from_env;
    return QUORIX_AGENT_DEFAULTS_DIR;
}

void WorkerAgent::set_agent_defaults_dir(std::optional<fs::path> dir)
{
    std::lock_guard lock(settings().mutex);
    // Passing nullopt clears the override, so the environment variable and the built-in default
    // apply again.
    settings().defaults_dir = std::move(dir);
}

// ---- construction ----

WorkerAgent::WorkerAgent(std::string agent_name, host::AppContext* context, QObject* parent)
    : QObject(parent), name(std::move(agent_name)), app_context(context), _timings(default_timings())
{
    // Vault::instance() throws when its store cannot be built. That leaves this constructor before
    // any hub subscription exists.
    _hub = &Switchyard::instance();
    _memory = &Vault::instance();
    _blackboard = Blackboard::instance();

    // For a name that fails the check, `_agent_dir` stays empty and `_identity` stays empty, so
    // the system prompt falls back to the generic "You are ..." sentence.
    if (is_safe_path_component(name)) {
        _agent_dir = agents_root() / name;
        _seed_identity_dir();
        _identity = _load_identity();
    } else {
        log()->warn("WorkerAgent: agent name {} cannot name a directory; no identity files are used",
                    support::repr(name));
    }

    // Start time in epoch seconds; get_detailed_status reports uptime from it.
    _started_at = support::epoch_seconds();

    // One callback serves both subscriptions. It captures `this`, which is why each path out of
    // the object must unsubscribe first.
    const auto callback = [this](const AgentMessagePtr& message) { _on_hub_message(message); };
    _hub->subscribe(name, this, callback);
    // Set right after the first subscription succeeds, so the catch below undoes exactly what was
    // done.
    _subscribed = true;
    try {
        _hub->subscribe("broadcast", this, callback);
        delegate = std::make_unique<host::DelegateSkill>(this);
    } catch (...) {
        // The object never comes to life, so the hub must not keep calling it.
        _unsubscribe_from_hub();
        throw;
    }

    // The timer is parented to the agent and deleted with it. Each tick tries to start the next
    // queued task, so a task that arrived while a call was running still starts once the agent is
    // free. The guard keeps exceptions out of the Qt slot.
    _drain_timer = new QTimer(this);
    _drain_timer->setInterval(_timings.drain_interval_ms);
    connect(_drain_timer, &QTimer::timeout, this,
            [this] { _run_guarded("task queue drain", [this] { _drain_task_queue(); }); });
    _drain_timer->start();

    _heartbeat_timer = new QTimer(this);
    _heartbeat_timer->setInterval(_timings.heartbeat_interval_ms);
    // Connected directly because _emit_heartbeat already swallows every error itself.
    connect(_heartbeat_timer, &QTimer::timeout, this, &WorkerAgent::_emit_heartbeat);
    _heartbeat_timer->start();
}

WorkerAgent::~WorkerAgent()
{
    // Unsubscribing first stops new deliveries before the running calls are cut loose.
    _unsubscribe_from_hub();
    _detach_running_threads();
}

void WorkerAgent::_unsubscribe_from_hub()
{
    // Idempotent: cleanup() and the destructor both call it, and only the first call touches the
    // hub.
    if (!_subscribed) return;
    _hub->unsubscribe(name, this);
    _hub->unsubscribe("broadcast", this);
    _subscribed = false;
}

void WorkerAgent::_detach_running_threads()
{
    // A call object destroyed while its call runs would hold this thread until the call has
    // ended. So a call still running outlives the agent: it is cancelled, loses every connection
    // to the agent, leaves the agent's children and deletes itself once it has ended.
    const auto threads = findChildren<detail::AgentLLMWorker*>(Qt::FindDirectChildrenOnly);
    // Only direct children are found, which are the threads `_make_llm_thread` parents to this
    // agent.
    for (detail::AgentLLMWorker* thread : threads) {
        if (!thread->isRunning()) continue;  // not started or ended: deleted with the agent
        thread->cancel();
        // Stops the thread's answer, error and finish signals from reaching the agent being
        // destroyed.
        disconnect(thread, nullptr, this, nullptr);
        thread->setParent(nullptr);
        connect(thread, &detail::AgentLLMWorker::finished, thread, &QObject::deleteLater);
        // Covers a thread whose finished signal went out before the connect above, which would
        // otherwise never be deleted.
        if (!thread->isRunning()) thread->deleteLater();  // it ended while being detached
    }
}

void WorkerAgent::set_timings(const AgentTimings& timings)
{
    // New intervals apply from the timers' next period. Retry delays read `_timings` at each
    // failure, so they change at once.
    _timings = timings;
    _drain_timer->setInterval(timings.drain_interval_ms);
    _heartbeat_timer->setInterval(timings.heartbeat_interval_ms);
}

void WorkerAgent::_run_guarded(std::string_view where, const std::function<void()>& body) const noexcept
{
    // Declared noexcept, so nothing may leave this method. Both handlers also wrap the logging
    // itself, because a throw from the logger would end the program here.
    try {
        body();
    } catch (const std::exception& error) {
        try {
            log()->error("{}: unhandled error in {}: {}", name, where, support::describe_exception(error));
        } catch (...) {
        }
    } catch (...) {
        try {
            log()->error("{}: unhandled error in {}: unknown exception", name, where);
        } catch (...) {
        }
    }
}

// ---- hooks and messaging ----

std::string WorkerAgent::role() const
{
    // The base form always throws, naming the dynamic class, e.g. "Foo must define 'role'".
    // Through QObject the type is polymorphic, so typeid gives the most derived class.
    throw NotImplementedError(bare_class_name(typeid(*this)) + " must define 'role'");
}

std::string WorkerAgent::system_prompt_extra() const
{
    return "";
}

AgentMessagePtr WorkerAgent::send_message(const std::string& receiver, const std::string& msg_type,
                                          const std::string& task, const std::string& input_data,
                                          const std::string& context, const std::string& priority,
                                          const Json& extra_payload)
{
    // The message is returned after sending so the caller can read its id, for example to match a
    // later reply's "origin_id".
    AgentMessagePtr message =
        AgentMessage::create(name, receiver, msg_type, task, input_data, context, priority, extra_payload);
    _hub->send(message);
    return message;
}

void WorkerAgent::receive_message(const AgentMessagePtr& message)
{
    // A message of any other type is dropped without notice.
    const std::string type = message->msg_type();
    if (type == "task") {
        _enqueue_or_process(message);
    } else if (type == "response" || type == "error") {
        _on_response_from_peer(message);
    } else if (type == "event") {
        _on_event(message);
    }
}

// ---- hub intake and task queue ----

void WorkerAgent::_on_hub_message(const AgentMessagePtr& message)
{
    try {
        // Drops the agent's own messages, such as its broadcasts coming back through the
        // "broadcast" subscription, and messages addressed to someone else.
        if (message->sender() == name) return;
        const std::string receiver = message->receiver();
        if (receiver != name && receiver != "broadcast") return;
        // Only queues the message; it is handled later, in _dispatch_msg. The catch keeps any
        // failure from reaching the hub.
        _inbox.put(message);
    } catch (const std::exception& error) {
        log()->error("{}: hub delivery failed: {}", name, support::describe_exception(error));
    }
}

void WorkerAgent::_dispatch_msg()
{
    // Runs until take() returns null. Each message has its own guard, so one failing message does
    // not stop the ones behind it.
    while (const AgentMessagePtr message = _inbox.take())
        _run_guarded("message intake", [&] { receive_message(message); });
}

void WorkerAgent::_on_response_from_peer(const AgentMessagePtr&) {}

void WorkerAgent::_on_event(const AgentMessagePtr&) {}

void WorkerAgent::_enqueue_or_process(const AgentMessagePtr& message)
{
    // The base form queues every task unconditionally.
    enqueue_task(message);
}

void WorkerAgent::enqueue_task(const AgentMessagePtr& message, int retry_count)
{
    const std::string id = _message_id(message);
    if (!id.empty()) {
        // An id already seen is dropped as a duplicate. Ids live in a FIFO of at most
        // SEEN_IDS_CAPACITY entries, with `_seen_index` holding the same set for lookup; once the
        // oldest id is evicted, that id is accepted again.
        if (!_seen_index.insert(id).second) return;
        _seen_msg_ids.push_back(id);
        if (_seen_msg_ids.size() > SEEN_IDS_CAPACITY) {
            _seen_index.erase(_seen_msg_ids.front());
            _seen_msg_ids.pop_front();
        }
    }

    const Json payload = _message_payload(message);
    // A task whose payload is empty or has no "priority" is treated as "medium".
    const std::string priority = payload.empty() ? "medium" : _payload_text(payload, "priority", "medium");

    // `_task_seq` only rises, so each entry gets a distinct sequence number. With std::greater<>,
    // the heap keeps the least TaskEntry at the front, and that is the one pop_heap takes next.
    ++_task_seq;
    _task_heap.push_back(detail::TaskEntry{priority_rank(priority), _task_seq, message, retry_count});
    std::push_heap(_task_heap.begin(), _task_heap.end(), std::greater<>{});
    log()->debug("{}: task enqueued (priority={}, queue={})", name, priority, _task_heap.size());

    // An idle agent starts the task at once. Otherwise a later drain tick starts it after the
    // running call has ended.
    if (!is_busy()) _drain_task_queue();
}

void WorkerAgent::_drain_task_queue()
{
    // Starts at most one task per call, and none while a call is still counted as busy.
    if (is_busy() || _task_heap.empty()) return;
    std::pop_heap(_task_heap.begin(), _task_heap.end(), std::greater<>{});
    detail::TaskEntry entry = std::move(_task_heap.back());
    _task_heap.pop_back();

    const std::string id = _message_id(entry.message);
    log()->debug("{}: draining queued task {} (retries={})", name, support::repr(id), entry.retries);
    // Records how many retries this id has already had; _on_llm_error reads the count to decide
    // whether another retry is allowed.
    _retry_counts[id] = entry.retries;
    _process_task(entry.message);
}

// ---- task processing ----

std::string WorkerAgent::_task_user_text(const AgentMessagePtr& message)
{
    const Json payload = _message_payload(message);
    // Missing payload keys give empty sections. trim only strips the outer ends, so the headings
    // always stay in the text.
    return support::trim("## Task\n" + _payload_text(payload, "task") + "\n\n## Input\n" +
                         _payload_text(payload, "input") + "\n\n## Context\n" + _payload_text(payload, "context"));
}

detail::AgentLLMWorker* WorkerAgent::_make_llm_thread(std::vector<host::ChatMessage> messages, double temperature,
                                                      int max_tokens)
{
    // The thread gets the LLM settings as they are now and this agent as its parent. A
    // configure_llm call made later affects only later calls.
    return new detail::AgentLLMWorker(_provider, _api_key, _model, std::move(messages), temperature, max_tokens,
                                      _base_url, this);
}

void WorkerAgent::_process_task(const AgentMessagePtr& message)
{
    const Json payload = _message_payload(message);
    // Title capped at 80 code points, for status reports and Blackboard events.
    _current_task_title = cut_code_points(_payload_text(payload, "task"), 80);
    _status = "processing";

    // Without a model, the task fails at once with no retry and no LLM thread. `_pending_msg` is
    // left untouched, and only the sender is told, with an error message.
    if (_model.empty()) {
        log()->warn("{}: LLM model not configured — cannot process task", name);
        _status = "error";
        _last_error = "No LLM model configured";
        emit error_occurred(qs(name), qs("Agent '" + name +
                                         "' has no LLM model configured. Please set a model in Settings → Agent Config."));
        const std::string sender = message->sender();
        if (!sender.empty() && sender != "broadcast")
            send_message(sender, "error", _payload_text(payload, "task"),
                         "Agent '" + name + "' has no LLM model configured.");
        return;
    }

    const std::string project_id = _payload_text(payload, "project_id");
    const std::string task_id = _payload_text(payload, "task_id");
    // The Blackboard is updated only when the task carries both ids, and failures there are
    // ignored.
    if (!project_id.empty() && !task_id.empty()) {
        try {
            _blackboard->update_task(project_id, task_id, {.status = "running"});
            _blackboard->log_event(project_id, name, "Started: " + _current_task_title);
        } catch (const std::exception&) {
        }
    }

    // Must be set before _build_system_prompt below, which takes its retrieval query from this
    // message. The answer or error slot later takes it back.
    _pending_msg = message;
    emit processing(qs(name), true);

    std::vector<host::ChatMessage> chat;
    chat.push_back({"system", _build_system_prompt()});
    chat.push_back({"user", _task_user_text(message)});

    detail::AgentLLMWorker* thread = _make_llm_thread(std::move(chat), _temperature, _max_tokens);
    // Marked busy before start(), so a drain tick cannot start a second call in between.
    _begin_busy_call(thread);
    connect(thread, &detail::AgentLLMWorker::response_ready, this, &WorkerAgent::_on_llm_response);
    connect(thread, &detail::AgentLLMWorker::error_occurred, this, &WorkerAgent::_on_llm_error);
    // The signals come from the worker thread and are delivered on the agent's thread. `finished`
    // is what ends the busy state.
    connect(thread, &detail::AgentLLMWorker::finished, this, &WorkerAgent::_on_llm_finished);
    thread->start();
}

void WorkerAgent::_begin_busy_call(detail::AgentLLMWorker* thread)
{
    _worker = thread;
    // `_busy_call_unfinished` keeps is_busy true after the thread has stopped, until
    // _end_busy_call has handled its end.
    _busy_call_unfinished = thread;
}

bool WorkerAgent::_end_busy_call(detail::AgentLLMWorker* ended)
{
    // Every ended thread is deleted, including one from an older call whose notice arrives late.
    if (ended) ended->deleteLater();  // nothing refers to a finished thread but _worker
    // The notice of an older thread must not clear the thread of a call started after it.
    if (ended && ended != _worker) return false;
    _worker = nullptr;
    _busy_call_unfinished = nullptr;
    return true;
}

void WorkerAgent::_release_busy_call()
{
    // Ends the busy call the same way _on_llm_finished does, but without emitting
    // processing(false).
    _end_busy_call(qobject_cast<detail::AgentLLMWorker*>(sender()));
}

void WorkerAgent::_on_llm_finished()
{
    // A late notice from an older thread changes nothing and emits nothing.
    if (!_end_busy_call(qobject_cast<detail::AgentLLMWorker*>(sender()))) return;
    _run_guarded("end of LLM call", [this] { emit processing(qs(name), false); });
}

// ---- LLM results, replies and retries ----

void WorkerAgent::_on_llm_response(const QString& text)
{
    // The empty-answer case leaves `_pending_msg` in place and is handed to _on_llm_error after
    // this guard, so the error path runs under its own guard and can still take the message.
    bool said_nothing = false;
    _run_guarded("LLM answer", [&] {
        // An answer arriving after the pending message was already taken by an earlier answer or
        // error is ignored.
        if (!_pending_msg) return;
        const std::string answer = support::repair_utf8(text.toStdString());
        // An answer that says nothing (a content filter, a token limit spent on reasoning) is no
        // result: a failed call, retried like any other.
        if (support::says_nothing(answer)) {
            said_nothing = true;
            return;
        }
        // Taking and clearing the message in one step means a second signal for the same call
        // cannot reply twice.
        const AgentMessagePtr message = std::exchange(_pending_msg, nullptr);
        const Json payload = _message_payload(message);
        const std::string id = _message_id(message);
        const std::string project_id = _payload_text(payload, "project_id");
        const std::string task_id = _payload_text(payload, "task_id");

        ++_tasks_completed;
        _status = "idle";
        _current_task_title.clear();
        _retry_counts.erase(id);

        emit response_ready(qs(name), qs(answer), qs(id));
        // Session key "<name>_last_response" holds only the latest answer; each answer overwrites
        // the previous one.
        _memory->session_write(name + "_last_response", answer);

        const std::string sender = message->sender();
        // The reply's "origin_id" lets the sender match it to its request. A sender that is empty
        // or "broadcast" gets no reply.
        if (!sender.empty() && sender != "broadcast") {
            send_message(sender, "response", _payload_text(payload, "task"), answer, "In response to message " + id,
                         "medium", Json{{"project_id", project_id}, {"task_id", task_id}, {"origin_id", id}});
        }

        if (project_id.empty() || task_id.empty()) return;
        // _record_outcome returns a text only when the save was lost; that text then goes to the
        // _outcome_not_saved hook.
        if (const auto lost = _record_outcome(project_id, task_id, {.status = "done", .result = answer},
                                              "the result of task " + support::short_id(task_id), name,
                                              "Task " + task_id + " completed"))
            _outcome_not_saved(message, *lost);
    });
    // NOTHING_ANSWERED goes through _should_retry like any other error text, so whether it is
    // retried depends on the phrases it contains.
    if (said_nothing) _on_llm_error(QString::fromUtf8(NOTHING_ANSWERED));
}

void WorkerAgent::_on_llm_error(const QString& err)
{
    _run_guarded("LLM error", [&] {
        // Taking the message first makes a duplicate error notice, or one arriving after an
        // answer, do nothing.
        const AgentMessagePtr message = std::exchange(_pending_msg, nullptr);
        if (!message) return;
        const std::string error = support::repair_utf8(err.toStdString());
        const Json payload = _message_payload(message);
        const std::string id = _message_id(message);
        const auto counted = _retry_counts.find(id);
        // With no recorded count, this failure was the first attempt, so 0 retries have been made.
        const int retries_made = counted == _retry_counts.end() ? 0 : counted->second;
        const std::string project_id = _payload_text(payload, "project_id");
        const std::string task_id = _payload_text(payload, "task_id");
        const std::string title = cut_code_points(_payload_text(payload, "task"), 60);
        const bool on_blackboard = !project_id.empty() && !task_id.empty();

        // For example, on the first failure retries_made is 0, so n is 1 and the task waits
        // retry_delay_ms(1). Once retries_made reaches MAX_RETRIES, the task fails for good after
        // MAX_RETRIES + 1 attempts.
        if (retries_made < MAX_RETRIES && _should_retry(error)) {
            const int n = retries_made + 1;
            const int delay = _timings.retry_delay_ms(n);
            log()->warn("{}: task '{}' failed (attempt {}/{}): {} — retrying in {}ms", name, title, n, MAX_RETRIES,
                        cut_code_points(error, 120), delay);
            // `_pending_msg` is already cleared, so the agent is not busy during the wait and the
            // drain can run other queued tasks. Meanwhile get_detailed_status reports the agent as
            // "idle".
            _status = "waiting_retry";
            _last_error = "Retry " + std::to_string(n) + "/" + std::to_string(MAX_RETRIES) + ": " +
                          cut_code_points(error, 200);
            if (on_blackboard) {
                try {
                    _blackboard->update_task(
                        project_id, task_id,
                        {.status = "running", .error = "Retry " + std::to_string(n) + ": " + cut_code_points(error, 200)});
                    _blackboard->log_event(project_id, name,
                                           "Retry " + std::to_string(n) + "/" + std::to_string(MAX_RETRIES) +
                                               " for '" + title + "': " + cut_code_points(error, 100));
                } catch (const std::exception&) {
                }
            }
            // Bound to the agent: a retry whose agent is gone is dropped.
            QTimer::singleShot(delay, this, [this, message, n] {
                // The message is captured by shared pointer and stays alive until the retry is
                // queued again at its own priority, carrying count n.
                _run_guarded("task retry", [&] { enqueue_task(message, n); });
            });
            // Forgets the id so that the dedupe check in enqueue_task lets the retry back in.
            // `_seen_index` and `_seen_msg_ids` hold the same ids, so the find locates it.
            if (!id.empty() && _seen_index.erase(id) > 0)
                _seen_msg_ids.erase(std::find(_seen_msg_ids.begin(), _seen_msg_ids.end(), id));
            return;
        }

        // Counts the first call as well as every retry.
        const int attempts = retries_made + 1;
        ++_tasks_failed;
        _status = "error";
        _last_error = cut_code_points(error, 300);
        _current_task_title.clear();
        _retry_counts.erase(id);
        log()->error("{}: task '{}' permanently failed after {} attempt(s): {}", name, title, attempts,
                     cut_code_points(error, 200));
        emit error_occurred(qs(name), qs(error));

        const std::string sender = message->sender();
        if (!sender.empty() && sender != "broadcast") {
            // The error reply includes the attempt count, both as a text prefix and as
            // "retry_count".
            send_message(sender, "error", _payload_text(payload, "task"),
                         "[After " + std::to_string(attempts) + " attempt(s)] " + error, "", "medium",
                         Json{{"project_id", project_id},
                              {"task_id", task_id},
                              {"origin_id", id},
                              {"retry_count", attempts}});
        }

        if (!on_blackboard) return;
        // Recorded only for Blackboard tasks; the reply and the signal above go out either way.
        if (const auto lost = _record_outcome(
                project_id, task_id,
                {.status = "failed", .error = "Failed after " + std::to_string(attempts) + " attempt(s): " + error},
                "the failure of task " + support::short_id(task_id), name,
                "Task '" + title + "' permanently failed: " + cut_code_points(error, 100)))
            _outcome_not_saved(message, *lost);
    });
}

std::optional<std::string> WorkerAgent::_record_outcome(const std::string& project_id, const std::string& task_id,
                                                        const TaskUpdate& changes, const std::string& what,
                                                        const std::string& agent, const std::string& event)
{
    // Returns the text of a LostSaveError thrown through needed_save during the task update. Any
    // other error from the update is dropped. The event is logged even when the update failed, and
    // errors from logging it are dropped too.
    std::optional<std::string> lost;
    try {
        needed_save(what, [&] { return _blackboard->update_task(project_id, task_id, changes); });
    } catch (const LostSaveError& error) {
        lost = error.what();
    } catch (const std::exception&) {
    }
    try {
        _blackboard->log_event(project_id, agent, event);
    } catch (const std::exception&) {
    }
    return lost;
}

// Hook for a lost outcome save; the base form does nothing.
void WorkerAgent::_outcome_not_saved(const AgentMessagePtr&, const std::string&) {}

void WorkerAgent::_end_request_with_error(const AgentMessagePtr& request, const std::string& reason,
                                          const std::vector<std::string>& project_ids)
{
    const std::string text = support::repair_utf8(reason);
    log()->error("{}: {}", name, text);
    // Marks every listed project failed and logs the reason to it, capped at 300 code points. A
    // failure on one project does not stop the others.
    for (const std::string& project_id : project_ids) {
        try {
            _blackboard->update_project_status(project_id, "failed");
            _blackboard->log_event(project_id, name, cut_code_points(text, 300));
        } catch (const std::exception&) {
        }
    }
    emit error_occurred(qs(name), qs(text));
    const std::string sender = request->get_text("sender");
    // Replies only to a real sender. `origin_id` carries the request's id as repaired UTF-8 text.
    if (!sender.empty() && sender != "broadcast")
        send_message(sender, "error", support::repair_utf8(_payload_text(request, "task")), text, "", "medium",
                     Json{{"origin_id", support::repair_utf8(_message_id(request))}});
}

bool WorkerAgent::_should_retry(const std::string& error)
{
    // Matching is by substring on the lowercased text, so "HTTP 402 Payment Required" contains
    // "402" and is not retried, while "HTTP 503" is.
    const std::string lowered = support::ascii_lower(error);
    for (std::string_view phrase : PERMANENT_PHRASES)
        if (lowered.find(phrase) != std::string::npos) return false;
    for (std::string_view phrase : TRANSIENT_PHRASES)
        if (lowered.find(phrase) != std::string::npos) return true;
    // An error matching no phrase at all is retried as well.
    return true;
}

// ---- LLM settings, status, heartbeat and shutdown ----

void WorkerAgent::configure_llm(const std::string& provider, const std::string& api_key, const std::string& model,
                                const std::string& base_url, double temperature, int max_tokens)
{
    // Takes effect from the next call; a call already running keeps the settings it was built
    // with.
    _provider = provider;
    _api_key = api_key;
    _model = model;
    _base_url = base_url;
    _temperature = temperature;
    _max_tokens = max_tokens;
}

std::string WorkerAgent::get_identity_text(const std::string& filename) const
{
    const auto found = _identity.find(filename);
    // A missing file gives "", which makes _build_system_prompt skip that section.
    return found == _identity.end() ? "" : found->second;
}

bool WorkerAgent::is_busy() const
{
    // No current call means not busy, and a thread still running means busy.
    if (!_worker) return false;
    if (_worker->isRunning()) return true;
    // A busy call's thread that has ended counts until its end is handled on this thread, so the
    // drain cannot start the next call while the old thread's notice is still on its way.
    return _worker == _busy_call_unfinished;
}

std::string WorkerAgent::get_status() const
{
    // "error" sticks until the next task runs _process_task, which sets `_status` to "processing".
    if (_status == "error") return "error";
    return is_busy() ? "busy" : "online";
}

Json WorkerAgent::get_detailed_status() const
{
    const bool busy = is_busy();
    Json record = Json::object();
    record["name"] = name;
    // While a call runs the stored status is shown; when none runs, "idle" is shown, a task
    // waiting for its retry included.
    record["status"] = _status == "error" ? std::string("error") : (busy ? _status : std::string("idle"));
    record["current_task"] = _current_task_title;
    record["queue_depth"] = _task_heap.size();
    record["tasks_completed"] = _tasks_completed;
    record["tasks_failed"] = _tasks_failed;
    record["last_error"] = _last_error;
    // Uptime in whole seconds.
    record["uptime_seconds"] = static_cast<long long>(support::epoch_seconds() - _started_at);
    record["model"] = _model;
    record["provider"] = _provider;
    return record;
}

std::size_t WorkerAgent::queue_depth() const
{
    return _task_heap.size();
}

void WorkerAgent::_emit_heartbeat()
{
    try {
        // Any failure is swallowed, so the heartbeat timer's slot never throws.
        _blackboard->update_agent_status(name, get_detailed_status());
    } catch (...) {
    }
}

void WorkerAgent::cleanup()
{
    // Timers stop first so that no drain starts a new call during shutdown. The final heartbeat
    // then publishes "offline".
    _drain_timer->stop();
    _heartbeat_timer->stop();
    _status = "offline";
    _emit_heartbeat();
    if (delegate) delegate->cleanup();
    _unsubscribe_from_hub();
    if (_worker && _worker->isRunning()) {
        _worker->quit();
        // Waits at most cleanup_wait_ms. A thread still running after that is cut loose by the
        // destructor.
        _worker->wait(_timings.cleanup_wait_ms);
    }
}

void WorkerAgent::cancel_llm_calls()
{
    // Only asks each running thread to cancel. The threads stay children, and the busy state lasts
    // until their finished signal is handled.
    for (detail::AgentLLMWorker* thread : findChildren<detail::AgentLLMWorker*>(Qt::FindDirectChildrenOnly))
        if (thread->isRunning()) thread->cancel();
}

// ---- identity files and system prompt ----

void WorkerAgent::_seed_identity_dir()
{
    // Copies default identity files from "<defaults dir>/<name>" only for files the agent does not
    // have yet. Existing files are never overwritten.
    const fs::path source = agent_defaults_dir() / name;
    std::error_code ignored;
    if (!fs::is_directory(source, ignored)) return;
    try {
        support::make_dirs(_agent_dir);
        for (const std::string& file_name : AGENT_MD_FILES) {
            const fs::path target = _agent_dir / file_name;
            // symlink_status counts a dangling link as present, so the link is neither followed
            // nor replaced.
            if (fs::exists(fs::symlink_status(target))) continue;
            const fs::path origin = source / file_name;
            if (!fs::exists(origin)) continue;
            support::write_file_atomic(target, read_text_file(origin));
            log()->debug("WorkerAgent: seeded {} for agent {}", file_name, support::repr(name));
        }
    } catch (const std::exception& error) {
        log()->warn("WorkerAgent: could not seed identity dir for {}: {}", support::repr(name), error.what());
    }
}

std::map<std::string, std::string> WorkerAgent::_load_identity() const
{
    std::map<std::string, std::string> identity;
    std::error_code ignored;
    // A name that failed the safety check leaves `_agent_dir` empty, and a missing directory
    // yields an empty map.
    if (_agent_dir.empty() || !fs::exists(_agent_dir, ignored)) return identity;
    for (const std::string& file_name : AGENT_MD_FILES) {
        const fs::path path = _agent_dir / file_name;
        if (!fs::exists(path, ignored)) continue;
        try {
            // A file that cannot be read is logged and skipped; the other files still load.
            identity[file_name] = read_text_file(path);
        } catch (const std::exception& error) {
            log()->warn("WorkerAgent: could not read {}: {}", path.string(), error.what());
        }
    }
    return identity;
}

std::string WorkerAgent::_build_system_prompt()
{
    std::vector<std::string> sections;
    // Sections are added in a fixed order, and any empty or missing file is skipped. Identity and
    // soul text goes in bare; the rest get a "##" heading.
    const auto add = [&](const std::string& heading, const std::string& file_name) {
        const std::string text = get_identity_text(file_name);
        if (text.empty()) return;
        sections.push_back(heading.empty() ? text : heading + "\n\n" + text);
    };
    add("", "IDENTITY.md");
    add("", "SOUL.md");
    add("## Team & Delegation Protocol", "AGENTS.md");
    add("## Available Tools & Skills", "TOOLS.md");
    add("## Long-Term Memory", "MEMORY.md");
    if (std::string extra = system_prompt_extra(); !extra.empty()) sections.push_back(std::move(extra));

    std::string base;
    for (const std::string& section : sections) base += (base.empty() ? "" : "\n\n") + section;
    // Used only when no identity file and no subclass extra gave any text.
    if (sections.empty()) base = "You are " + name + ", a helpful AI agent.";

    try {
        std::string query;
        // Set by _process_task before this call, so the query is the task's trimmed task, input
        // and context text.
        if (_pending_msg) {
            const Json payload = _message_payload(_pending_msg);
            query = support::trim(_payload_text(payload, "task") + " " + _payload_text(payload, "input") + " " +
                                  _payload_text(payload, "context"));
        }
        return host::build_system_prompt(base, query, app_context);
    } catch (...) {
        // Any failure in host::build_system_prompt falls back to the identity text alone.
        return base;
    }
}

}  // namespace quorix::agents
