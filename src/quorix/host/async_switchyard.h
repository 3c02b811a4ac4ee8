#pragma once
// AsyncSwitchyard: the host's message hub of the async core. The async agents (AsyncWorkbench) and
// the program's own endpoints ("user") attach to it under their names; the built-in skills reach it
// through the skill context. A published message is kept in a capped log and handed to its
// receiver on a later turn of the loop, never inside publish itself, so a handler never runs
// re-entrantly inside the code that published. A task message for a name that nothing is attached
// under is logged and then refused: publish throws InvalidValueError, so its sender knows at once
// that no answer will come; any other message for such a name is dropped with a warning. Logs to
// "quorix.host.async_switchyard".
//
// The log is capped in messages and in bytes, whichever is reached first, and drops the oldest:
// one LLM answer can put megabytes into every message of a round, so a count alone would let a
// few hundred such messages hold gigabytes.
//
// Everything runs on the loop thread of the AsyncRuntime whose executor the hub is built with; the
// hub takes no lock. attach / detach may also be called before the loop runs anything.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorix/agents/async_core/host_interfaces.h"
#include "quorix/agents/async_core/waybill.h"

namespace quorix::host {

using agents::async_core::AsyncMessage;
using agents::async_core::MessageQuery;

// Whatever receives messages from the hub under a name. deliver runs on the loop, on a turn of
// its own; it must not block.
class AsyncEndpoint {
public:
    virtual ~AsyncEndpoint() = default;
    virtual void deliver(AsyncMessage message) = 0;

protected:
    AsyncEndpoint() = default;
    AsyncEndpoint(const AsyncEndpoint&) = default;
    AsyncEndpoint& operator=(const AsyncEndpoint&) = default;
};

class AsyncSwitchyard : public agents::async_core::AsyncHubInterface {
public:
    // How many published messages the log keeps, the newest.
    static constexpr std::size_t DEFAULT_LOG_CAPACITY = 1000;
    // How much memory the kept messages may take together (as approximate_footprint counts it).
    static constexpr std::size_t DEFAULT_LOG_BYTES = std::size_t{32} << 20;

    using Callback = std::function<void(const AsyncMessage&)>;

    // A message larger than `log_bytes` on its own is delivered but not kept.
    explicit AsyncSwitchyard(asio::any_io_executor loop, std::size_t log_capacity = DEFAULT_LOG_CAPACITY,
                             std::size_t log_bytes = DEFAULT_LOG_BYTES);

    AsyncSwitchyard(const AsyncSwitchyard&) = delete;
    AsyncSwitchyard& operator=(const AsyncSwitchyard&) = delete;

    // Logs the message and schedules its delivery to the receiver (every broadcast subscriber for
    // "broadcast"); returns without waiting for it. A task for a name without an endpoint throws
    // InvalidValueError after it is logged.
    asio::awaitable<void> publish(AsyncMessage message) override;

    // Sets whether the name also receives broadcasts. A name nothing is attached under yet keeps
    // the setting for the endpoint that attaches later.
    void subscribe(std::string agent, bool broadcast) override;

    // The newest `limit` logged messages that match every filter, oldest first. The agent filter
    // matches the sender or the receiver.
    std::vector<AsyncMessage> get_messages(const MessageQuery& query) const override;

    // Messages for `name` go to `endpoint` from now on (it replaces an endpoint already there).
    // The hub does not own it: the endpoint detaches before it goes away.
    void attach(const std::string& name, AsyncEndpoint* endpoint, bool broadcast = false);
    // Detaches `endpoint` from `name`; nothing happens when another endpoint holds the name now.
    void detach(const std::string& name, const AsyncEndpoint* endpoint);
    // A plain callback as the endpoint of `name` (the program's "user"), owned by the hub.
    void attach_callback(const std::string& name, Callback callback);

    // Whether a message for `name` would be delivered now.
    bool has_endpoint(std::string_view name) const;
    // Whether an agent (attach) is the endpoint of `name` now, which takes tasks; a plain callback
    // (attach_callback) only listens, and a task sent to it is never answered.
    bool has_agent(std::string_view name) const;
    // Names with an endpoint, in name order.
    std::vector<std::string> endpoint_names() const;

    // Every published message passes this callback when it is logged (the program prints the
    // traffic with it); none by default.
    void set_observer(Callback observer) { _observer = std::move(observer); }

    // The loop the hub delivers on; agents run their handlers there too.
    const asio::any_io_executor& executor() const { return _loop; }

    std::size_t log_size() const { return _log.size(); }
    std::size_t log_capacity() const { return _log_capacity; }
    // The memory the kept messages take, and the most they may take.
    std::size_t log_bytes() const { return _log_bytes; }
    std::size_t log_byte_capacity() const { return _log_byte_capacity; }
    // Messages that reached no endpoint, refused tasks included.
    std::size_t dropped() const { return _dropped; }

private:
    struct Subscription {
        AsyncEndpoint* endpoint = nullptr;
        bool broadcast = false;
        bool callback = false;
    };

    void route(AsyncMessage message);
    void deliver_to(const std::string& name, AsyncMessage message);

    struct Logged {
        AsyncMessage message;
        std::size_t bytes;
    };

    void keep(const AsyncMessage& message);

    asio::any_io_executor _loop;
    std::size_t _log_capacity;
    std::size_t _log_byte_capacity;
    std::size_t _log_bytes = 0;
    std::deque<Logged> _log;
    std::map<std::string, Subscription, std::less<>> _subscriptions;
    std::vector<std::unique_ptr<AsyncEndpoint>> _owned;  // callback endpoints
    Callback _observer;
    std::size_t _dropped = 0;
};

}  // namespace quorix::host
