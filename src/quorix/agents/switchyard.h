#pragma once
// Switchyard: the process-wide message bus of the signal-driven stack. Any thread hands it an
// AgentMessage with send(); the hub keeps the newest messages in an in-memory log (and, once the
// host switches it on, appends them to ~/.quorix/hub_log/messages.ndjson), counts them per agent,
// announces them with message_sent and queues them. One routing thread of its own
// ("Quorix_HubWorker") calls the callbacks subscribed under the receiver's name, or every callback
// for "broadcast", and the hub then re-emits the message, its log and its counters as Qt signals on
// its own thread, where the message hub viewer listens.
//
// The agents reach it through instance(); tests construct their own hub over a temporary directory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "quorix/support/files.h"

#include "quorix/agents/agent_message.h"
#include "quorix/support/json.h"

namespace quorix::agents {

namespace detail {
class HubWorker;
class RoutingQueue;
struct SubscriberTable;
struct Subscriber;
}  // namespace detail

// A hub callback: runs on the routing thread, must only filter and hand the message on (through a
// queued signal) since it holds up every later message while it runs.
using HubCallback = std::function<void(const AgentMessagePtr&)>;

// Hands messages from any thread (the routing thread, as a rule) to the thread of a receiving
// QObject, in order. The posted Qt event carries no message: it only invokes, by name and without
// arguments, a method of the receiver that takes the messages from this queue. Queue and posting
// share a mutex of ours, which the receiver takes first, so the hand-over (and the event Qt built
// for it) is visible to the thread sanitizer, which cannot see Qt's own locking.
class MessageHandOff {
public:
    // `method`: the name of a slot or Q_INVOKABLE of `receiver` without arguments, which calls
    // take() until it gives null.
    MessageHandOff(QObject* receiver, const char* method) : _receiver(receiver), _method(method) {}

    // Any thread: queues the message, and invokes the method on the receiver's thread unless an
    // invocation is already on its way.
    void put(AgentMessagePtr message);
    // The receiver's thread: the oldest message waiting, or null.
    AgentMessagePtr take();

private:
    QObject* const _receiver;
    const char* const _method;
    std::mutex _lock;
    std::deque<AgentMessagePtr> _waiting;
};

// Tunable numbers of a hub; the defaults are the production values.
struct SwitchyardSettings {
    std::size_t log_cap = 5000;                            // newest messages kept in memory
    std::chrono::milliseconds poll_interval{500};          // routing thread's idle wake-up
    std::chrono::milliseconds shutdown_timeout{3000};      // how long shutdown() waits for it
    // Longest stretch the hub's thread spends announcing routed messages before it lets its event
    // loop turn (and windows on that thread repaint); at least one message goes out per turn.
    std::chrono::milliseconds signal_slice{10};
    // How long send() tries for the lock of the log file before the line is given up (another
    // process may hold it without end; the sender may be the GUI thread, whose time-out must
    // still fire). Only the first line of a run of lines lost so waits: the rest try once, until
    // a line is written again.
    std::chrono::milliseconds log_lock_wait = support::APPEND_LOCK_WAIT;
};

// The filters of get_messages. An empty filter filters nothing. `limit` > 0 keeps the newest
// `limit` matches, 0 keeps all of them, -k drops the oldest k.
struct MessageQuery {
    std::string agent{};  // sender or receiver equal to it, or receiver "broadcast"
    std::string msg_type{};
    std::string status{};
    std::int64_t limit = 200;
};

class Switchyard : public QObject {
    Q_OBJECT

public:
    // The process-wide hub, built on first use over ~/.quorix; it belongs to the thread that makes
    // that first call (the host makes it on the GUI thread) and lives until the process ends.
    static Switchyard& instance();

    // A separate hub with its own queue and routing thread, which starts at once. Its log file goes
    // to <data_dir>/hub_log/messages.ndjson.
    explicit Switchyard(QObject* parent = nullptr);
    explicit Switchyard(std::filesystem::path data_dir, SwitchyardSettings settings = {},
                        QObject* parent = nullptr);
    // Stops the routing thread and waits for it without a time limit.
    ~Switchyard() override;

    Switchyard(const Switchyard&) = delete;
    Switchyard& operator=(const Switchyard&) = delete;

    // Logs (dropping the oldest beyond the cap), appends to the log file when persistence is on,
    // counts, emits message_sent on the calling thread and queues; never waits for routing.
    // Throws InvalidValueError for a null message before anything happens; a message that cannot
    // be written as JSON while persistence is on throws after it was logged (not counted, not
    // routed); a message without "sender" / "receiver" throws before it is counted.
    void send(const AgentMessagePtr& message);

    // Subscribes `callback` under `receiver_name` for `owner` (usually the agent's `this`). A second
    // subscription of the same owner under the same name adds nothing. "broadcast" is an ordinary
    // name: its callbacks get the messages addressed to "broadcast" (as do all the others). The
    // owner is what tells callbacks apart, so a null owner is refused with InvalidValueError.
    void subscribe(const std::string& receiver_name, const void* owner, HubCallback callback);
    // Removes the owner's callback under `receiver_name`; unknown names and owners are no error.
    // When it returns, that callback is never called again: a delivery to it already running on
    // the routing thread is waited for, except when the callback itself (or anything else on the
    // routing thread) unsubscribes, which returns at once. A name's emptied list stays.
    // Because of that wait, a callback must never wait for the thread that unsubscribes it (a
    // blocking queued call to the GUI thread, a lock the GUI thread holds while it unsubscribes):
    // both threads would wait for each other for good. Callbacks hand messages on and return.
    void unsubscribe(const std::string& receiver_name, const void* owner);

    // MessageCounts: {"<agent>": {"sent": n, "received": m}, ...} in the order names were first
    // counted; "", "broadcast" and "user" are never counted. A copy.
    Json get_stats() const;

    // Creates <data_dir>/hub_log (a file error reaches the caller, persistence then stays as it
    // was) and switches the log file on for good.
    void enable_persistent_log();
    bool persistent_log_enabled() const { return _persist_log.load(std::memory_order_relaxed); }
    std::filesystem::path log_dir() const { return _log_dir; }
    std::filesystem::path log_file() const { return _log_dir / "messages.ndjson"; }
    // How many messages did not get their line in the log file since construction (the file
    // could not be opened or written, as on a full disk); they were logged in memory and routed
    // all the same. The file lacks them, but holds no partial line of theirs.
    std::uint64_t lost_log_lines() const { return _lost_log_lines.load(std::memory_order_relaxed); }

    // Stops the routing thread and waits up to the shutdown time-out. Later sends are logged,
    // counted and announced but never routed.
    void shutdown();

    // The logged records themselves (not copies), oldest first, filtered and cut by `query`.
    std::vector<AgentMessagePtr> get_messages(const MessageQuery& query = {}) const;
    // Empties the in-memory log and emits log_updated on the calling thread.
    void clear_log();
    // Empties the counters and emits message_stats_updated({}) on the calling thread.
    void reset_stats();
    // Sends a fresh copy (new id and time, "task", "input", "context", "priority" of the payload
    // only) of the newest logged message with this id; false when none is logged. Passes on the
    // InvalidValueError of create for a type or priority outside the vocabularies.
    bool replay(const std::string& msg_id);

    // Agent registry for the host; routing never consults it. The name is the agent's `name()` or
    // `name` member, else its Qt property "name"; an agent without a name is ignored. A destroyed
    // agent reads as absent.
#ifndef Q_MOC_RUN
    template <class Agent>
    void register_agent(Agent* agent)
    {
        static_assert(std::is_base_of_v<QObject, Agent>, "agents are QObjects");
        register_agent_named(agent ? agent_name_of(*agent) : std::string(), agent);
    }
#endif
    void register_agent_named(const std::string& name, QObject* agent);
    void unregister_agent(const std::string& agent_name);
    QObject* get_registered_agent(const std::string& name) const;
    std::vector<std::string> list_registered_agents() const;

signals:
    // On the sending thread, for every message that send accepted.
    void message_sent(const quorix::agents::AgentMessagePtr& message);
    // On the hub's thread after each routed message, in this order; message_stats_updated carries
    // a MessageCounts snapshot taken then.
    void message_routed(const quorix::agents::AgentMessagePtr& message);
    void log_updated();
    void message_stats_updated(const quorix::Json& stats);

private:
    friend class detail::HubWorker;

#ifndef Q_MOC_RUN
    template <class Agent>
    static std::string agent_name_of(const Agent& agent)
    {
        if constexpr (requires { std::string(agent.name()); }) return std::string(agent.name());
        else if constexpr (requires { agent.name().toStdString(); }) return agent.name().toStdString();
        else if constexpr (requires { std::string(agent.name); }) return std::string(agent.name);
        else return agent.property("name").toString().toStdString();
    }
#endif

    // Routing thread: delivers one message to its subscribers and hands it to the hub's thread.
    void route(const AgentMessagePtr& message);
    void hand_off_routed(const AgentMessagePtr& message);
    // Hub's thread: emits the three signals for the routed messages handed off so far, for as
    // long as the signal slice allows; the rest follow on the next turn of the event loop.
    Q_INVOKABLE void emit_routed();
    void append_to_file(const AgentMessage& message);
    std::shared_ptr<const detail::SubscriberTable> subscriber_snapshot() const;

    struct Counts {
        std::int64_t sent = 0;
        std::int64_t received = 0;
    };
    void count(const std::string& name, bool sent);  // caller holds _stats_lock

    const SwitchyardSettings _settings;
    const std::filesystem::path _log_dir;

    std::unique_ptr<detail::RoutingQueue> _q;

    // Subscribers: a table replaced whole on every change, so the routing thread reads a snapshot
    // that is never half-changed; _delivering marks the callback running now, for unsubscribe.
    mutable std::mutex _subscriber_lock;
    std::condition_variable _delivery_done;
    std::shared_ptr<const detail::SubscriberTable> _subscribers;
    const detail::Subscriber* _delivering = nullptr;
    int _unsubscribers_waiting = 0;

    std::deque<AgentMessagePtr> _log;
    mutable std::mutex _log_lock;

    std::atomic<bool> _persist_log{false};
    std::atomic<std::uint64_t> _lost_log_lines{0};
    std::atomic<bool> _log_file_failing{false};  // the latest append failed (one warning per run of them)

    std::vector<std::pair<std::string, Counts>> _stats;
    std::unordered_map<std::string, std::size_t> _stats_index;
    mutable std::mutex _stats_lock;

    std::vector<std::pair<std::string, QPointer<QObject>>> _registered_agents;
    mutable std::mutex _agent_lock;

    // Routed messages on their way from the routing thread to the hub's thread.
    MessageHandOff _routed{this, "emit_routed"};

    std::unique_ptr<detail::HubWorker> _worker;
};

}  // namespace quorix::agents
