/*
 * Routes agent messages on one asio executor. publish records each message in a log bounded by
 * count and bytes, shows it to the observer, refuses a task that no endpoint can take, and posts
 * the routing to a later turn of the loop. Routing hands the message to the named endpoint or, for
 * a broadcast, to each subscription that asked for broadcasts and has an endpoint. A subscription
 * maps a name to an endpoint pointer, a broadcast flag and whether the endpoint wraps a callback;
 * the switchyard owns those callback endpoints. get_messages reads the log back through optional
 * filters.
 */
#include "quorix/host/async_switchyard.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/post.hpp>

#include "quorix/agents/async_core/runtime.h"
#include "quorix/support/errors.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/uuid.h"
#include "quorix/support/quoted.h"

namespace quorix::host {

namespace {

using support::short_id;

spdlog::logger& log()
{
    static const auto instance = support::logger("quorix.host.async_switchyard");
    return *instance;
}

class CallbackEndpoint : public AsyncEndpoint {
public:
    explicit CallbackEndpoint(AsyncSwitchyard::Callback callback) : _callback(std::move(callback)) {}
    void deliver(AsyncMessage message) override { _callback(message); }

private:
    AsyncSwitchyard::Callback _callback;
};

// What a kept message holds in memory: its own fields and the heap behind its texts and its two
// maps, as the allocator hands it out.
std::size_t footprint(const AsyncMessage& message)
{
    std::size_t bytes = sizeof(AsyncMessage);
    for (const std::string* text : {&message.message_id, &message.task_id, &message.session_id, &message.sender,
                                    &message.receiver, &message.type, &message.priority, &message.status})
        bytes += support::heap_footprint(*text);
    return bytes + support::heap_footprint(message.payload) + support::heap_footprint(message.llm_metadata.decision);
}

// An unset filter field matches everything; the agent filter accepts the message when the agent is
// either its sender or its receiver.
bool matches(const AsyncMessage& message, const MessageQuery& query)
{
    if (query.agent && message.sender != *query.agent && message.receiver != *query.agent) return false;
    if (query.msg_type && message.type != *query.msg_type) return false;
    if (query.status && message.status != *query.status) return false;
    if (query.session_id && message.session_id != *query.session_id) return false;
    return true;
}

}  // namespace

// The count bound is raised to at least 1. A byte bound of 0 keeps nothing, since every footprint
// is at least sizeof(AsyncMessage).
AsyncSwitchyard::AsyncSwitchyard(asio::any_io_executor loop, std::size_t log_capacity, std::size_t log_bytes)
    : _loop(std::move(loop)), _log_capacity(std::max<std::size_t>(log_capacity, 1)), _log_byte_capacity(log_bytes)
{
}

void AsyncSwitchyard::keep(const AsyncMessage& message)
{
    const std::size_t bytes = footprint(message);
    // A message larger than the whole byte bound is not logged at all, but routing still goes
    // ahead.
    if (bytes <= _log_byte_capacity) {
        _log.push_back({message, bytes});
        _log_bytes += bytes;
    }
    // Evicts the oldest entries until both bounds hold. With a bound of 1000 bytes and 900 in use,
    // a 300-byte message makes 1200, so the front entries go until the total is 1000 or less.
    while (!_log.empty() && (_log.size() > _log_capacity || _log_bytes > _log_byte_capacity)) {
        _log_bytes -= _log.front().bytes;
        _log.pop_front();
    }
}

asio::awaitable<void> AsyncSwitchyard::publish(AsyncMessage message)
{
    agents::async_core::assert_on_loop_thread("AsyncSwitchyard::publish");
    keep(message);
    // An observer exception is logged and swallowed, so publishing still goes on to routing.
    if (_observer) {
        try {
            _observer(message);
        } catch (const std::exception& error) {
            log().error("AsyncSwitchyard: observer failed: {}", support::describe_exception(error));
        }
    }
    log().debug("AsyncSwitchyard: {} {} → {} ({})", message.type, message.sender, message.receiver,
                short_id(message.message_id));
    // A task's sender waits for its answer: one that no endpoint can take must fail here, where
    // the sender hears of it, not be dropped on its way. Nobody waits for other messages.
    if (message.type == agents::async_core::MSG_TYPE_TASK && message.receiver != agents::async_core::BROADCAST &&
        !has_endpoint(message.receiver)) {
        ++_dropped;
        log().warn("AsyncSwitchyard: no agent {} for task message {}; refused", support::repr(message.receiver),
                   short_id(message.message_id));
        // Thrown from inside the coroutine, so it reaches whoever awaits publish. A broadcast task
        // is never refused, even when nobody listens.
        throw InvalidValueError("no agent " + support::repr(message.receiver) + " on the hub");
    }
    // Delivered on a later turn: whatever the receiver does never runs inside this call.
    asio::post(_loop, [this, message = std::move(message)]() mutable { route(std::move(message)); });
    co_return;
}

void AsyncSwitchyard::route(AsyncMessage message)
{
    if (message.receiver == agents::async_core::BROADCAST) {
        // Names are gathered before any delivery. deliver_to then looks each one up again, so an
        // endpoint attached or detached during a delivery does not disturb the loop, and a name
        // removed in the meantime is skipped.
        std::vector<std::string> names;
        for (const auto& [name, subscription] : _subscriptions)
            if (subscription.broadcast && subscription.endpoint) names.push_back(name);
        for (const auto& name : names) deliver_to(name, message);
        return;
    }
    if (!has_endpoint(message.receiver)) {
        ++_dropped;
        log().warn("AsyncSwitchyard: no agent {} for {} message {}; dropped", support::repr(message.receiver),
                   message.type, short_id(message.message_id));
        return;
    }
    // The receiver is copied first: the parameter `name` would otherwise refer into the message
    // that is being moved into the call.
    const std::string receiver = message.receiver;
    deliver_to(receiver, std::move(message));
}

void AsyncSwitchyard::deliver_to(const std::string& name, AsyncMessage message)
{
    auto it = _subscriptions.find(name);
    if (it == _subscriptions.end() || !it->second.endpoint) return;
    // The id is kept for the error log, because the message is moved into deliver.
    const std::string message_id = message.message_id;
    // A failing endpoint is logged and skipped, so the other broadcast receivers still get the
    // message.
    try {
        it->second.endpoint->deliver(std::move(message));
    } catch (const std::exception& error) {
        log().error("AsyncSwitchyard: delivery of {} to {} failed: {}", short_id(message_id), name,
                    support::describe_exception(error));
    }
}

void AsyncSwitchyard::subscribe(std::string agent, bool broadcast)
{
    // Only records the broadcast wish. The name gets no endpoint, so has_endpoint stays false
    // until attach.
    _subscriptions[std::move(agent)].broadcast = broadcast;
}

std::vector<AsyncMessage> AsyncSwitchyard::get_messages(const MessageQuery& query) const
{
    std::vector<AsyncMessage> found;
    // A limit of 0 returns nothing. With a limit of 2 and matches A, B, C in log order, C and B
    // are collected and the result is B, C.
    if (query.limit == 0) return found;
    // Newest first while collecting, so the limit keeps the newest; then back to log order.
    for (auto it = _log.rbegin(); it != _log.rend() && found.size() < query.limit; ++it)
        if (matches(it->message, query)) found.push_back(it->message);
    std::reverse(found.begin(), found.end());
    return found;
}

void AsyncSwitchyard::attach(const std::string& name, AsyncEndpoint* endpoint, bool broadcast)
{
    auto& subscription = _subscriptions[name];
    subscription.endpoint = endpoint;
    // Once set, broadcast stays on; attaching again cannot switch it off.
    subscription.broadcast = subscription.broadcast || broadcast;
    subscription.callback = false;
}

void AsyncSwitchyard::detach(const std::string& name, const AsyncEndpoint* endpoint)
{
    auto it = _subscriptions.find(name);
    // Only the endpoint that is currently attached can remove the name, so a stale detach leaves a
    // newer endpoint under the same name in place. Removing it also drops the broadcast flag.
    if (it != _subscriptions.end() && it->second.endpoint == endpoint) _subscriptions.erase(it);
}

void AsyncSwitchyard::attach_callback(const std::string& name, Callback callback)
{
    // _owned keeps the wrapper alive, since subscriptions hold only raw pointers.
    _owned.push_back(std::make_unique<CallbackEndpoint>(std::move(callback)));
    attach(name, _owned.back().get());
    // Marks the name as a callback endpoint, which has_agent then does not count as an agent.
    _subscriptions[name].callback = true;
}

bool AsyncSwitchyard::has_endpoint(std::string_view name) const
{
    auto it = _subscriptions.find(name);
    return it != _subscriptions.end() && it->second.endpoint != nullptr;
}

bool AsyncSwitchyard::has_agent(std::string_view name) const
{
    auto it = _subscriptions.find(name);
    return it != _subscriptions.end() && it->second.endpoint != nullptr && !it->second.callback;
}

// Lists callback endpoints too, but leaves out names that only subscribed without an endpoint.
std::vector<std::string> AsyncSwitchyard::endpoint_names() const
{
    std::vector<std::string> names;
    for (const auto& [name, subscription] : _subscriptions)
        if (subscription.endpoint) names.push_back(name);
    return names;
}

}  // namespace quorix::host
