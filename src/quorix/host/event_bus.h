#pragma once
// EventBus: the host's named events. Anyone may publish from any thread; every callback runs on
// the bus's own thread (the GUI thread in the host): a publish made there is delivered at once, a
// publish from elsewhere is queued to that thread. A callback subscribed with a context object is
// dropped when that object is destroyed, so a viewer that goes away is never called.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "quorix/support/json.h"

namespace quorix::host {

class EventBus : public QObject {
    Q_OBJECT

public:
    using Callback = std::function<void(const Json&)>;
    using SubscriptionId = std::uint64_t;

    explicit EventBus(QObject* parent = nullptr);

    // Registers `callback` for the events named `event_name`; safe from any thread.
    SubscriptionId subscribe(const std::string& event_name, Callback callback,
                             QObject* context = nullptr);

    // Ends a subscription; no call of it starts afterwards. An unknown id changes nothing.
    void unsubscribe(SubscriptionId id);

    // Delivers `data` to every callback subscribed under `event_name`, in subscription order. A
    // callback that throws is logged and the others still run.
    void publish(const std::string& event_name, const Json& data);

    std::size_t subscriber_count(const std::string& event_name) const;

private:
    struct Subscription {
        SubscriptionId id;
        std::string event_name;
        Callback callback;
        bool has_context;
        QPointer<QObject> context;
    };

    void deliver(const std::string& event_name, const Json& data);
    bool still_subscribed(SubscriptionId id) const;

    mutable std::mutex _mutex;
    std::vector<Subscription> _subscriptions;
    SubscriptionId _next_id = 1;
};

}  // namespace quorix::host
