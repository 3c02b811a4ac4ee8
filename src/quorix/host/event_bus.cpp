/*
 * Subscriptions live in a mutex-guarded vector in subscription order. publish either delivers at
 * once on the bus's thread or queues a call to deliver there. deliver prunes subscriptions whose
 * context object is gone and copies the matching id and callback pairs under the lock. It then
 * calls each callback outside the lock, after checking that it is still subscribed.
 */
#include "quorix/host/event_bus.h"

#include <algorithm>
#include <utility>

#include <QMetaObject>
#include <QThread>

#include "quorix/support/errors.h"
#include "quorix/support/logging.h"

namespace quorix::host {

EventBus::EventBus(QObject* parent) : QObject(parent) {}

EventBus::SubscriptionId EventBus::subscribe(const std::string& event_name, Callback callback,
                                             QObject* context)
{
    std::lock_guard lock(_mutex);
    // Ids start at 1 and only grow, so an ended id is never handed out again and unsubscribe
    // cannot hit a newer subscription.
    const SubscriptionId id = _next_id++;
    _subscriptions.push_back(
        Subscription{id, event_name, std::move(callback), context != nullptr, QPointer(context)});
    return id;
}

void EventBus::unsubscribe(SubscriptionId id)
{
    std::lock_guard lock(_mutex);
    std::erase_if(_subscriptions, [id](const Subscription& s) { return s.id == id; });
}

std::size_t EventBus::subscriber_count(const std::string& event_name) const
{
    std::lock_guard lock(_mutex);
    return std::count_if(_subscriptions.begin(), _subscriptions.end(), [&](const Subscription& s) {
        // A subscription whose context died but that deliver has not yet pruned is not counted.
        return s.event_name == event_name && (!s.has_context || s.context);
    });
}

void EventBus::publish(const std::string& event_name, const Json& data)
{
    if (QThread::currentThread() == thread()) {
        deliver(event_name, data);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, event_name, data] { deliver(event_name, data); }, Qt::QueuedConnection);
}

bool EventBus::still_subscribed(SubscriptionId id) const
{
    std::lock_guard lock(_mutex);
    return std::any_of(_subscriptions.begin(), _subscriptions.end(),
                       [id](const Subscription& s) { return s.id == id; });
}

void EventBus::deliver(const std::string& event_name, const Json& data)
{
    std::vector<std::pair<SubscriptionId, Callback>> targets;
    {
        std::lock_guard lock(_mutex);
        // Subscriptions whose context object is gone end here.
        std::erase_if(_subscriptions, [](const Subscription& s) { return s.has_context && !s.context; });
        for (const Subscription& s : _subscriptions)
            if (s.event_name == event_name) targets.emplace_back(s.id, s.callback);
    }
    for (const auto& [id, callback] : targets) {
        // A callback may unsubscribe a later one; that one is no longer called.
        if (!still_subscribed(id)) continue;
        try {
            callback(data);
        } catch (const std::exception& error) {
            support::logger("quorix.host")
                ->error("EventBus: callback for {} raised: {}", event_name,
                        support::describe_exception(error));
        } catch (...) {
            support::logger("quorix.host")
                ->error("EventBus: callback for {} raised an unknown error", event_name);
        }
    }
}

}  // namespace quorix::host
