#pragma once
// The async core's runtime: one asio::io_context run by one thread (the loop), on which every
// operation of the core runs, and one thread pool for blocking work such as LLM requests. The
// host builds one AsyncRuntime and runs the core's coroutines on its executor.
//
// The shared helpers the core is written with:
// - run_blocking(fn): runs a blocking callable on the pool and resumes the awaiting coroutine on
//   its own executor. A cancellation of the awaiting coroutine completes it at once with
//   operation_aborted; the pool thread runs on and its result is dropped. Either way the
//   coroutine resumes exactly once. A callable that takes a std::stop_token is told when it has
//   been abandoned (the awaiting coroutine was cancelled, or the runtime is stopping), so that it
//   can end early and free its thread.
// - with_timeout(work, seconds): awaits the work under a time-out; a time-out ends it with
//   TimeoutError (empty text), a failure of the work comes back as itself.
// - is_cancellation(error): whether an error is the cancellation of a coroutine, which is no
//   ordinary error: every catch that turns errors into results lets it pass.
// - assert_on_loop_thread(): debug builds check that a core operation runs on a loop thread.
//
// Whoever assembles the core for a process also hands the runtime its Tally (sweep_sessions), so
// finished sessions do not pile up in a host that answers requests for months.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "quorix/support/errors.h"

namespace quorix::agents::async_core {

class Tally;

// Threads of the blocking-work pool when the host names no other number.
inline constexpr std::size_t DEFAULT_POOL_THREADS = 8;

// When finished sessions are removed from a Tally.
struct SessionSweep {
    // How often the runtime looks.
    double interval_seconds = 60.0;
    // How long a finished session stays after its last change: Tally::cleanup_completed's default.
    double max_age_seconds = 3600.0;
};

namespace detail {
class SessionSweeper;
}  // namespace detail

class AsyncRuntime {
public:
    // Starts the loop thread at once; `pool_threads` below 1 counts as 1.
    explicit AsyncRuntime(std::size_t pool_threads = DEFAULT_POOL_THREADS);
    // Stops as stop() does, then the loop's services go. Must not be called on the loop thread.
    ~AsyncRuntime();

    // Stops the loop, joins its thread, then the pool, whose running calls end first (those that
    // watch their stop token are told to end at once); then work still queued on the loop is
    // destroyed (suspended coroutines included) while everything it uses is still there. Timers
    // and other objects made on the loop must be destroyed after stop() and before the runtime,
    // so a host stops the runtime first, then destroys its agents, hub and the rest, then the
    // runtime. Idempotent; must not be called on the loop thread.
    void stop();

    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // From now until stop(), removes the tally's finished sessions older than the sweep's age,
    // once every interval, on the loop. Call it from the host's thread before stop().
    void sweep_sessions(std::shared_ptr<Tally> tally, SessionSweep sweep = {});

    asio::io_context& context() noexcept { return _io; }
    asio::any_io_executor executor() noexcept { return _io.get_executor(); }
    asio::thread_pool& pool() noexcept { return _pool; }

    // Whether the calling thread is this runtime's loop thread.
    bool in_loop_thread() const noexcept;

    // Stopped when stop() begins: blocking work on the pool that watches it ends early.
    std::stop_token stopping() const noexcept { return _stopping.get_token(); }

    // The runtime whose loop runs on the calling thread, or nullptr.
    static AsyncRuntime* current() noexcept;

    // Runs the work on the loop and blocks the calling thread until it ends: its value, or its
    // error rethrown. For hosts, tests and benchmarks; never on the loop thread itself.
    template <typename T>
    T block_on(asio::awaitable<T> work)
    {
        if (in_loop_thread()) throw std::logic_error("AsyncRuntime::block_on called on the loop thread");
        return asio::co_spawn(_io, std::move(work), asio::use_future).get();
    }

private:
    // An io_context whose pending work can be destroyed before its services go.
    struct Loop : asio::io_context {
        using asio::execution_context::shutdown;
    };

    // Declaration order is destruction order in reverse: the pool joins before the loop goes.
    Loop _io;
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    std::stop_source _stopping;
    asio::thread_pool _pool;
    std::thread _thread;
    // Their timers go after stop() and before the loop.
    std::vector<std::unique_ptr<detail::SessionSweeper>> _sweepers;
};

// Whether the calling thread runs the loop of some AsyncRuntime.
bool on_loop_thread() noexcept;

namespace detail {
[[noreturn]] void off_loop_thread(const char* operation) noexcept;
}  // namespace detail

// Debug builds abort when `operation` runs off the loop; release builds check nothing.
inline void assert_on_loop_thread([[maybe_unused]] const char* operation) noexcept
{
#ifndef NDEBUG
    if (!on_loop_thread()) detail::off_loop_thread(operation);
#endif
}

// Whether the error is the cancellation of the awaiting coroutine (operation_aborted).
bool is_cancellation(const std::exception& error) noexcept;
bool is_cancellation(std::exception_ptr error) noexcept;

namespace detail {

// One blocking call handed to the pool. Whoever claims it first, the pool task with its outcome
// or the awaiting coroutine's cancellation, posts the one completion to the handler's executor;
// the other finds it claimed and does nothing.
template <typename Handler, typename Stored>
class BlockingCall : public std::enable_shared_from_this<BlockingCall<Handler, Stored>> {
public:
    using Executor = asio::associated_executor_t<Handler>;

    explicit BlockingCall(Handler handler)
        : _executor(asio::get_associated_executor(handler)),
          _work(asio::make_work_guard(_executor)),
          _handler(std::move(handler))
    {
    }

    // Listens to the handler's cancellation slot, if it has one. Called before the pool task
    // exists, so nothing else touches the call yet.
    void arm()
    {
        _slot = asio::get_associated_cancellation_slot(*_handler);
        if (!_slot.is_connected()) return;
        std::weak_ptr<BlockingCall> weak = this->shared_from_this();
        _slot.assign([weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto self = weak.lock()) {
                // Claimed first: told to stop, the call may end and claim it with its outcome.
                self->finish(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
                             std::nullopt);
                self->abandon();
            }
        });
    }

    // Tells the pool task that nobody waits for its outcome any more. Any thread.
    void abandon() noexcept { _abandoned.request_stop(); }
    std::stop_token abandoned() const noexcept { return _abandoned.get_token(); }

    // Called by the pool task (outcome) or by the cancellation (operation_aborted).
    void finish(std::exception_ptr error, std::optional<Stored> value)
    {
        if (_claimed.exchange(true, std::memory_order_acq_rel)) return;
        // The error moves along, so the thread that dropped its last reference is the one that
        // read it: libstdc++ counts exception references where a race detector cannot see.
        asio::post(_executor, [self = this->shared_from_this(), error = std::move(error),
                               value = std::move(value)]() mutable { self->deliver(std::move(error), std::move(value)); });
    }

private:
    // On the handler's executor, outside any cancellation emit, so clearing the slot is safe.
    void deliver(std::exception_ptr error, std::optional<Stored> value)
    {
        if (_slot.is_connected()) _slot.clear();
        Handler handler = std::move(*_handler);
        _handler.reset();
        auto work = std::move(_work);
        std::move(handler)(std::move(error), std::move(value));
    }

    Executor _executor;
    asio::executor_work_guard<Executor> _work;
    std::optional<Handler> _handler;
    asio::cancellation_slot _slot;
    std::atomic<bool> _claimed{false};
    std::stop_source _abandoned;
};

// `fn` takes the call's stop token, stopped when the call is abandoned or `stopping` stops.
template <typename Stored, typename Fn, typename Token>
auto async_blocking(asio::thread_pool& pool, std::stop_token stopping, Fn fn, Token&& token)
{
    return asio::async_initiate<Token, void(std::exception_ptr, std::optional<Stored>)>(
        [&pool, stopping = std::move(stopping)](auto handler, Fn work) {
            using Handler = decltype(handler);
            auto call = std::make_shared<BlockingCall<Handler, Stored>>(std::move(handler));
            call->arm();
            // The task owns the callable and a share of the call: nothing it touches can go
            // away while its thread runs, whatever happened to the awaiting coroutine.
            asio::post(pool, [call, work = std::move(work), stopping]() mutable {
                std::exception_ptr error;
                std::optional<Stored> value;
                try {
                    const std::stop_callback on_stop(stopping, [&call] { call->abandon(); });
                    value.emplace(work(call->abandoned()));
                } catch (...) {
                    error = std::current_exception();
                }
                call->finish(std::move(error), std::move(value));
            });
        },
        token, std::move(fn));
}

// What `fn` returns, called with a stop token when it takes one, else with nothing.
template <typename F>
using BlockingResult = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                   std::invoke_result<F&, std::stop_token>,
                                                   std::invoke_result<F&>>::type;

}  // namespace detail

// Runs `fn` on `pool` and resumes on the awaiting coroutine's executor with its value or its
// error. `fn` is moved into the pool task, so capture by value what it needs. `fn` takes no
// argument, or a std::stop_token that is stopped when the awaiting coroutine is cancelled or
// `stopping` stops: work that may wait long watches it and ends early, since nobody waits for
// its outcome any more.
// With g++ 12, pass a named callable: a lambda written inside the co_await expression is copied
// byte for byte into the coroutine frame, which breaks captures such as a std::string
// (`auto call = [text] {...}; co_await run_blocking(std::move(call));`).
template <typename F>
asio::awaitable<detail::BlockingResult<F>> run_blocking(asio::thread_pool& pool, F fn, std::stop_token stopping = {})
{
    using R = detail::BlockingResult<F>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto work = [fn = std::move(fn)](std::stop_token abandoned) mutable -> Stored {
        const auto call = [&]() -> R {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) return fn(std::move(abandoned));
            else return fn();
        };
        if constexpr (std::is_void_v<R>) {
            call();
            return {};
        } else {
            return call();
        }
    };
    std::optional<Stored> result =
        co_await detail::async_blocking<Stored>(pool, std::move(stopping), std::move(work), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The same on the pool of the runtime whose loop runs the awaiting coroutine; the work is also
// told to end when that runtime stops.
template <typename F>
asio::awaitable<detail::BlockingResult<F>> run_blocking(F fn)
{
    AsyncRuntime* runtime = AsyncRuntime::current();
    if (!runtime) throw std::logic_error("run_blocking called off the loop of an AsyncRuntime");
    co_return co_await run_blocking(runtime->pool(), std::move(fn), runtime->stopping());
}

// A time-out in seconds; none means no limit.
using Timeout = std::optional<double>;

namespace detail {
// The longest wait a timer is set for; longer time-outs wait without a timer.
inline constexpr double MAX_TIMER_SECONDS = 1e9;
}  // namespace detail

// Awaits `work` under a time-out of `timeout` seconds. None (or a time-out beyond any timer)
// means no limit; zero or less ends at once with TimeoutError without starting the work.
// Otherwise the work races a timer: the work's value or its own error comes back as soon as it
// ends; when the timer expires first the work is cancelled and TimeoutError (empty text) is
// thrown. A cancellation of the caller cancels both; the work then ends with operation_aborted,
// unless its outcome was already on its way, which then comes back as usual.
template <typename T>
asio::awaitable<T> with_timeout(asio::awaitable<T> work, Timeout timeout)
{
    if (!timeout || *timeout > detail::MAX_TIMER_SECONDS) co_return co_await std::move(work);
    if (!(*timeout > 0)) throw TimeoutError("");

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::ceil<asio::steady_timer::duration>(
                                           std::chrono::duration<double>(*timeout)));
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(work), asio::experimental::deferred),
        timer.async_wait(asio::experimental::deferred));
    if constexpr (std::is_void_v<T>) {
        auto [order, error, timer_error] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0 || timer_error) {
            if (error) std::rethrow_exception(error);
            co_return;
        }
        throw TimeoutError("");
    } else {
        auto [order, error, value, timer_error] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0 || timer_error) {
            if (error) std::rethrow_exception(error);
            co_return std::move(value);
        }
        throw TimeoutError("");
    }
}

}  // namespace quorix::agents::async_core
