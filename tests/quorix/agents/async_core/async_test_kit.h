#pragma once
// Helpers for tests of the async core: a coroutine spawned on the runtime's loop that the test can
// cancel from outside and wait for, and a gate that holds a blocking call until the test opens it.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <asio.hpp>

#include "quorix/agents/async_core/runtime.h"
#include "quorix/support/errors.h"

namespace quorix::agents::async_core::testing {

using namespace std::chrono_literals;

// A one-way gate, opened once; waits give up after their limit.
class Gate {
public:
    // Notifies under the lock: a waiter may destroy the gate as soon as it sees it open.
    void open()
    {
        std::lock_guard lock(_mutex);
        _open = true;
        _cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, limit, [this] { return _open; });
    }
    bool is_open() const
    {
        std::lock_guard lock(_mutex);
        return _open;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

// How a piece of work ended, read on the loop thread. Errors are turned into data there, so no
// exception object crosses threads in a test (the sanitizer cannot follow libstdc++'s own
// reference counts of exceptions).
template <typename T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    bool cancelled = false;
    bool timed_out = false;
    std::string error_type;  // demangled, "" without an error
    std::string error;       // what()

    bool ok() const { return value.has_value(); }
};

template <typename T>
asio::awaitable<Outcome<T>> outcome_of(asio::awaitable<T> work)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await std::move(work));
        }
    } catch (const std::exception& error) {
        outcome.cancelled = is_cancellation(error);
        outcome.timed_out = dynamic_cast<const TimeoutError*>(&error) != nullptr;
        outcome.error_type = support::exception_type_name(error);
        outcome.error = error.what();
    }
    co_return outcome;
}

// Runs the work on the loop and waits for its outcome.
template <typename T>
Outcome<T> run(AsyncRuntime& runtime, asio::awaitable<T> work)
{
    return runtime.block_on(outcome_of(std::move(work)));
}

// `work` running on the runtime's loop, bound to a cancellation signal of the test's own.
template <typename T>
class Spawned {
public:
    Spawned(AsyncRuntime& runtime, asio::awaitable<T> work) : _runtime(runtime)
    {
        auto promise = std::make_shared<std::promise<Outcome<T>>>();
        _result = promise->get_future();
        auto completion = [promise](std::exception_ptr, Outcome<T> outcome) {
            promise->set_value(std::move(outcome));
        };
        asio::co_spawn(runtime.executor(), outcome_of(std::move(work)),
                       asio::bind_cancellation_slot(_signal.slot(), std::move(completion)));
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    // Emits a terminal cancellation on the loop thread, as everything in the core happens there.
    void cancel() { _runtime.block_on(emit(&_signal)); }
    // Cancels only once the result of the blocking call the work waits for is on its way: opens
    // `release` (which lets that call end), then, holding the loop, waits until the pool has run a
    // task queued behind the call. With a pool of one thread the call has then ended and posted its
    // result, which waits behind the handler that emits the cancellation.
    void cancel_once_the_result_is_posted(Gate& release)
    {
        _runtime.block_on(emit_after_the_pool(&_runtime, &release, &_signal));
    }

    bool done_within(std::chrono::milliseconds limit)
    {
        return _result.wait_for(limit) == std::future_status::ready;
    }

    Outcome<T> get() { return _result.get(); }

private:
    static asio::awaitable<void> emit(asio::cancellation_signal* signal)
    {
        signal->emit(asio::cancellation_type::terminal);
        co_return;
    }

    static asio::awaitable<void> emit_after_the_pool(AsyncRuntime* runtime, Gate* release,
                                                     asio::cancellation_signal* signal)
    {
        release->open();
        Gate drained;
        asio::post(runtime->pool(), [&drained] { drained.open(); });
        drained.wait();
        signal->emit(asio::cancellation_type::terminal);
        co_return;
    }

    AsyncRuntime& _runtime;
    asio::cancellation_signal _signal;
    std::future<Outcome<T>> _result;
};

}  // namespace quorix::agents::async_core::testing
