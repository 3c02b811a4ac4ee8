#include "quorix/agents/switchyard.h"

#include <algorithm>
#include <limits>

#include <QDeadlineTimer>
#include <QMetaMethod>
#include <QMetaObject>
#include <QThread>
#include <QVariant>

#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/logging.h"
#include "quorix/support/paths.h"
#include "quorix/support/quoted.h"

namespace quorix::agents {

namespace {

const std::shared_ptr<spdlog::logger>& hub_logger()
{
    static const auto logger = support::logger("quorix.agents.switchyard");
    return logger;
}

// Whether a name takes part in the per-agent counters.
bool counted(const std::string& name)
{
    return !name.empty() && name != "broadcast" && name != "user";
}

// The hub whose routing thread this is, so unsubscribe can tell a callback's own call apart.
thread_local const Switchyard* t_routing_hub = nullptr;

void register_metatypes()
{
    qRegisterMetaType<AgentMessagePtr>("quorix::agents::AgentMessagePtr");
    qRegisterMetaType<Json>("quorix::Json");
}

}  // namespace

namespace detail {

struct Subscriber {
    const void* owner;
    HubCallback callback;
    bool active = true;  // guarded by the hub's _subscriber_lock
};

// Receiver name -> callbacks, names in the order of their first subscription.
struct SubscriberTable {
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<Subscriber>>>> lists;
    std::unordered_map<std::string, std::size_t> index;
};

// The unbounded FIFO between the senders and the routing thread. A null item is the stop marker.
// The routing thread takes everything waiting at once, so a busy hub pays one lock per batch, and
// senders signal the condition only while the routing thread sleeps on it.
class RoutingQueue {
public:
    void put(AgentMessagePtr item)
    {
        bool wake = false;
        {
            std::lock_guard lock(_mutex);
            _items.push_back(std::move(item));
            wake = _sleeping;
        }
        if (wake) _ready.notify_one();
    }

    // Swaps every waiting item into `batch` (which must be empty); false when nothing came within
    // `timeout`.
    bool take_all(std::vector<AgentMessagePtr>& batch, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(_mutex);
        if (_items.empty()) {
            _sleeping = true;
            _ready.wait_for(lock, timeout, [this] { return !_items.empty(); });
            _sleeping = false;
            if (_items.empty()) return false;
        }
        batch.swap(_items);
        return true;
    }

private:
    std::mutex _mutex;
    std::condition_variable _ready;
    std::vector<AgentMessagePtr> _items;
    bool _sleeping = false;
};

// The hub's routing thread: takes messages in queue order and routes them one at a time.
class HubWorker : public QThread {
public:
    HubWorker(RoutingQueue& q, Switchyard& hub, std::chrono::milliseconds poll_interval)
        : QThread(nullptr), _q(q), _hub(hub), _poll_interval(poll_interval)
    {
        setObjectName(QStringLiteral("Quorix_HubWorker"));
    }

    // Waits for the end of the thread, without a limit. Also makes the thread's end visible to
    // the sanitizer builds, which cannot see it through Qt's own lock.
    void join()
    {
        wait();
        std::lock_guard lock(_finish_lock);
    }

    // Makes the loop end after the message it holds; wakes it at once when it waits.
    void stop()
    {
        _running.store(false);
        _q.put(nullptr);
    }

protected:
    void run() override
    {
        t_routing_hub = &_hub;
        std::vector<AgentMessagePtr> batch;
        while (_running.load()) {
            try {
                if (!_q.take_all(batch, _poll_interval)) continue;
                for (const AgentMessagePtr& message : batch) {
                    if (!message || !_running.load()) {
                        _running.store(false);
                        break;  // items behind the stop marker are never taken
                    }
                    route_one(message);
                }
            } catch (...) {
                hub_logger()->error("Switchyard routing loop error\n{}",
                                    support::describe_exception(std::current_exception()));
            }
            batch.clear();
        }
        std::lock_guard finished(_finish_lock);  // pairs with join()
    }

private:
    void route_one(const AgentMessagePtr& message)
    {
        try {
            _hub.route(message);
            _hub.hand_off_routed(message);
        } catch (...) {
            hub_logger()->error("Switchyard routing error for {}\n{}", message->get_text("id"),
                                support::describe_exception(std::current_exception()));
        }
    }

    RoutingQueue& _q;
    Switchyard& _hub;
    const std::chrono::milliseconds _poll_interval;
    std::atomic<bool> _running{true};
    std::mutex _finish_lock;
};

}  // namespace detail

Switchyard& Switchyard::instance()
{
    static std::mutex hub_lock;
    static Switchyard* hub = nullptr;  // never destroyed: the hub lives until the process ends
    std::lock_guard lock(hub_lock);
    if (!hub) hub = new Switchyard();
    return *hub;
}

Switchyard::Switchyard(QObject* parent)
    : Switchyard(support::data_dir(), SwitchyardSettings{}, parent)
{
}

Switchyard::Switchyard(std::filesystem::path data_dir, SwitchyardSettings settings, QObject* parent)
    : QObject(parent),
      _settings(settings),
      _log_dir(std::move(data_dir) / "hub_log"),
      _q(std::make_unique<detail::RoutingQueue>()),
      _subscribers(std::make_shared<detail::SubscriberTable>())
{
    register_metatypes();
    _worker = std::make_unique<detail::HubWorker>(*_q, *this, _settings.poll_interval);
    _worker->start();
}

Switchyard::~Switchyard()
{
    _worker->stop();
    _worker->join();  // the thread refers to this hub: it must be gone before the members are
}

void Switchyard::send(const AgentMessagePtr& message)
{
    if (!message) throw InvalidValueError("Switchyard.send: a message is required, not null");

    {
        std::lock_guard lock(_log_lock);
        if (_settings.log_cap > 0 && _log.size() >= _settings.log_cap) _log.pop_front();
        if (_settings.log_cap > 0) _log.push_back(message);
    }

    if (_persist_log.load(std::memory_order_relaxed)) append_to_file(*message);

    const std::string sender = message->sender();
    const std::string receiver = message->receiver();
    {
        std::lock_guard lock(_stats_lock);
        if (counted(sender)) count(sender, true);
        if (counted(receiver)) count(receiver, false);
    }

    emit message_sent(message);
    _q->put(message);
}

void Switchyard::count(const std::string& name, bool sent)
{
    auto it = _stats_index.find(name);
    if (it == _stats_index.end()) {
        it = _stats_index.emplace(name, _stats.size()).first;
        _stats.emplace_back(name, Counts{});
    }
    Counts& counts = _stats[it->second].second;
    ++(sent ? counts.sent : counts.received);
}

void Switchyard::append_to_file(const AgentMessage& message)
{
    const std::string line = message.to_line();  // an encoding error reaches the sender
    try {
        support::append_line(log_file(), line, _settings.log_lock_wait);
        _log_file_failing.store(false, std::memory_order_relaxed);
    } catch (const std::filesystem::filesystem_error& error) {
        // The log file is a convenience: a missing directory, a full disk or a lock held by
        // another process must not stop messages. It only loses the line (whole: the file still
        // ends in one), which is counted for the host to report; one warning tells of a run of
        // such losses.
        _lost_log_lines.fetch_add(1, std::memory_order_relaxed);
        if (!_log_file_failing.exchange(true, std::memory_order_relaxed))
            hub_logger()->warn("Switchyard: messages could not be written to {}: {}", log_file().string(),
                               error.code() == std::errc::operation_would_block
                                   ? std::string("another process holds the file's lock")
                                   : error.code().message());
    }
}

void Switchyard::subscribe(const std::string& receiver_name, const void* owner, HubCallback callback)
{
    if (!owner) throw InvalidValueError("Switchyard.subscribe: an owner is required, not null");
    std::lock_guard lock(_subscriber_lock);
    auto table = std::make_shared<detail::SubscriberTable>(*_subscribers);
    auto found = table->index.find(receiver_name);
    if (found == table->index.end()) {
        found = table->index.emplace(receiver_name, table->lists.size()).first;
        table->lists.emplace_back(receiver_name, std::vector<std::shared_ptr<detail::Subscriber>>{});
    }
    auto& list = table->lists[found->second].second;
    const bool present = std::any_of(list.begin(), list.end(), [owner](const auto& s) { return s->owner == owner; });
    if (present) return;
    list.push_back(std::make_shared<detail::Subscriber>(detail::Subscriber{owner, std::move(callback)}));
    _subscribers = std::move(table);
}

void Switchyard::unsubscribe(const std::string& receiver_name, const void* owner)
{
    std::unique_lock lock(_subscriber_lock);
    const auto found = _subscribers->index.find(receiver_name);
    if (found == _subscribers->index.end()) return;
    const auto& current = _subscribers->lists[found->second].second;
    const auto it = std::find_if(current.begin(), current.end(), [owner](const auto& s) { return s->owner == owner; });
    if (it == current.end()) return;

    const std::shared_ptr<detail::Subscriber> removed = *it;
    removed->active = false;
    auto table = std::make_shared<detail::SubscriberTable>(*_subscribers);
    auto& list = table->lists[found->second].second;
    list.erase(list.begin() + (it - current.begin()));
    _subscribers = std::move(table);

    // The routing thread never waits for itself: a callback that unsubscribes returns at once.
    if (t_routing_hub == this) return;
    ++_unsubscribers_waiting;
    _delivery_done.wait(lock, [&] { return _delivering != removed.get(); });
    --_unsubscribers_waiting;
}

std::shared_ptr<const detail::SubscriberTable> Switchyard::subscriber_snapshot() const
{
    std::lock_guard lock(_subscriber_lock);
    return _subscribers;
}

void Switchyard::route(const AgentMessagePtr& message)
{
    message->set_status("processing");
    const std::string receiver = message->receiver();
    const auto table = subscriber_snapshot();

    const auto deliver = [&](const std::shared_ptr<detail::Subscriber>& subscriber) {
        {
            std::lock_guard lock(_subscriber_lock);
            if (!subscriber->active) return;  // unsubscribed after the snapshot was taken
            _delivering = subscriber.get();
        }
        try {
            subscriber->callback(message);
        } catch (...) {
            hub_logger()->error("Hub subscriber callback for {} raised an exception\n{}", support::repr(receiver),
                                support::describe_exception(std::current_exception()));
        }
        bool notify = false;
        {
            std::lock_guard lock(_subscriber_lock);
            _delivering = nullptr;
            notify = _unsubscribers_waiting > 0;
        }
        if (notify) _delivery_done.notify_all();
    };

    if (receiver == "broadcast") {
        for (const auto& [name, list] : table->lists)
            for (const auto& subscriber : list) deliver(subscriber);
    } else if (const auto found = table->index.find(receiver); found != table->index.end()) {
        for (const auto& subscriber : table->lists[found->second].second) deliver(subscriber);
    }

    message->set_status("done");
}

void MessageHandOff::put(AgentMessagePtr message)
{
    // Posted under the lock that take() takes first: the event Qt builds here is then visibly
    // handed over too. Posted by name, so Qt's code alone builds and reads it.
    std::lock_guard lock(_lock);
    const bool post = _waiting.empty();
    _waiting.push_back(std::move(message));
    if (post) QMetaObject::invokeMethod(_receiver, _method, Qt::QueuedConnection);
}

AgentMessagePtr MessageHandOff::take()
{
    std::lock_guard lock(_lock);
    if (_waiting.empty()) return nullptr;
    AgentMessagePtr message = std::move(_waiting.front());
    _waiting.pop_front();
    return message;
}

void Switchyard::hand_off_routed(const AgentMessagePtr& message)
{
    // With nothing connected to the three signals (no viewer open), there is nothing to hand over,
    // and the hub's thread is not woken for it.
    static const QMetaMethod routed = QMetaMethod::fromSignal(&Switchyard::message_routed);
    static const QMetaMethod log_changed = QMetaMethod::fromSignal(&Switchyard::log_updated);
    static const QMetaMethod stats_changed = QMetaMethod::fromSignal(&Switchyard::message_stats_updated);
    if (!isSignalConnected(routed) && !isSignalConnected(log_changed) && !isSignalConnected(stats_changed)) return;
    // One posted event carries every message routed until the hub's thread gets to it.
    _routed.put(message);
}

void Switchyard::emit_routed()
{
    // One message at a time from the shared queue, so a slot that spins a nested event loop still
    // sees the messages in routing order. A busy routing thread could keep this loop going for as
    // long as it sends: after the slice the loop posts itself again and gives the event loop a turn.
    const auto deadline = std::chrono::steady_clock::now() + _settings.signal_slice;
    for (bool first = true;; first = false) {
        if (!first && std::chrono::steady_clock::now() >= deadline) {
            QMetaObject::invokeMethod(this, "emit_routed", Qt::QueuedConnection);
            return;
        }
        const AgentMessagePtr message = _routed.take();
        if (!message) return;
        try {
            emit message_routed(message);
            emit log_updated();
            static const QMetaMethod stats_changed = QMetaMethod::fromSignal(&Switchyard::message_stats_updated);
            if (isSignalConnected(stats_changed)) emit message_stats_updated(get_stats());
        } catch (...) {
            // The hand-over of a routed message failed like its routing: the same line.
            hub_logger()->error("Switchyard routing error for {}\n{}", message->get_text("id"),
                                support::describe_exception(std::current_exception()));
        }
    }
}

Json Switchyard::get_stats() const
{
    Json stats = Json::object();
    std::lock_guard lock(_stats_lock);
    for (const auto& [name, counts] : _stats) {
        Json record = Json::object();
        record["sent"] = counts.sent;
        record["received"] = counts.received;
        stats[name] = std::move(record);
    }
    return stats;
}

void Switchyard::enable_persistent_log()
{
    support::make_dirs(_log_dir);
    _persist_log.store(true);
}

void Switchyard::shutdown()
{
    _worker->stop();
    _worker->wait(QDeadlineTimer(_settings.shutdown_timeout.count()));
}

std::vector<AgentMessagePtr> Switchyard::get_messages(const MessageQuery& query) const
{
    std::vector<AgentMessagePtr> kept;
    {
        std::lock_guard lock(_log_lock);
        kept.assign(_log.begin(), _log.end());
    }
    const auto drop_if = [&kept](auto&& rejects) {
        kept.erase(std::remove_if(kept.begin(), kept.end(), rejects), kept.end());
    };
    if (!query.agent.empty())
        drop_if([&](const AgentMessagePtr& m) {
            const std::string receiver = m->get_text("receiver");
            return m->get_text("sender") != query.agent && receiver != query.agent && receiver != "broadcast";
        });
    if (!query.msg_type.empty())
        drop_if([&](const AgentMessagePtr& m) { return m->get_text("type") != query.msg_type; });
    if (!query.status.empty())
        drop_if([&](const AgentMessagePtr& m) { return m->get_text("status") != query.status; });

    // Unsigned arithmetic on the magnitude, so no limit can overflow.
    const std::uint64_t n = kept.size();
    std::uint64_t start = 0;
    if (query.limit > 0) {
        const auto limit = static_cast<std::uint64_t>(query.limit);
        start = limit >= n ? 0 : n - limit;
    } else if (query.limit < 0) {
        start = static_cast<std::uint64_t>(-(query.limit + 1)) + 1;
    }
    if (start >= n) return {};
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(start));
    return kept;
}

void Switchyard::clear_log()
{
    {
        std::lock_guard lock(_log_lock);
        _log.clear();
    }
    emit log_updated();
}

void Switchyard::reset_stats()
{
    {
        std::lock_guard lock(_stats_lock);
        _stats.clear();
        _stats_index.clear();
    }
    emit message_stats_updated(Json::object());
}

bool Switchyard::replay(const std::string& msg_id)
{
    AgentMessagePtr found;
    {
        std::lock_guard lock(_log_lock);
        const auto it = std::find_if(_log.rbegin(), _log.rend(),
                                     [&](const AgentMessagePtr& m) { return m->get_text("id") == msg_id; });
        if (it != _log.rend()) found = *it;
    }
    if (!found) return false;

    // Only a missing entry takes the default. Entries that are not texts travel as their JSON text,
    // so a priority that is not one of the allowed texts (null included) still fails; a null text
    // entry is the empty text.
    const auto entry = [&](std::string_view key, std::string_view default_value, bool null_is_empty) {
        const Json value = found->payload_get(key, Json(Json::value_t::discarded));
        if (value.is_discarded()) return std::string(default_value);
        if (value.is_string()) return value.get<std::string>();
        if (value.is_null() && null_is_empty) return std::string();
        return value.dump();
    };
    const AgentMessagePtr copy = AgentMessage::create({
        .sender = found->get_text("sender"),
        .receiver = found->get_text("receiver"),
        .msg_type = found->get_text("type"),
        .task = entry("task", "", true),
        .input_data = entry("input", "", true),
        .context = entry("context", "", true),
        .priority = entry("priority", "medium", false),
    });
    send(copy);
    return true;
}

void Switchyard::register_agent_named(const std::string& name, QObject* agent)
{
    if (name.empty() || !agent) return;
    {
        std::lock_guard lock(_agent_lock);
        const auto it = std::find_if(_registered_agents.begin(), _registered_agents.end(),
                                     [&](const auto& entry) { return entry.first == name; });
        if (it != _registered_agents.end() && it->second) {
            it->second = agent;  // a live entry keeps its place
        } else {
            // A destroyed agent's entry reads as absent, so its name registers anew, last.
            if (it != _registered_agents.end()) _registered_agents.erase(it);
            _registered_agents.emplace_back(name, agent);
        }
    }
    hub_logger()->debug("Switchyard: registered agent {}", support::repr(name));
}

void Switchyard::unregister_agent(const std::string& agent_name)
{
    {
        std::lock_guard lock(_agent_lock);
        std::erase_if(_registered_agents, [&](const auto& entry) { return entry.first == agent_name; });
    }
    hub_logger()->debug("Switchyard: unregistered agent {}", support::repr(agent_name));
}

QObject* Switchyard::get_registered_agent(const std::string& name) const
{
    std::lock_guard lock(_agent_lock);
    for (const auto& [registered, agent] : _registered_agents)
        if (registered == name) return agent.data();
    return nullptr;
}

std::vector<std::string> Switchyard::list_registered_agents() const
{
    std::vector<std::string> names;
    std::lock_guard lock(_agent_lock);
    for (const auto& [name, agent] : _registered_agents)
        if (agent) names.push_back(name);  // a destroyed agent reads as absent
    return names;
}

}  // namespace quorix::agents
