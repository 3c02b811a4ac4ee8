#include "quorix/agents/async_core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "quorix/agents/async_core/tally.h"
#include "quorix/support/logging.h"

namespace quorix::agents::async_core {
namespace {

thread_local AsyncRuntime* t_runtime = nullptr;

static_assert(SessionSweep{}.max_age_seconds == Tally::DEFAULT_CLEANUP_AGE_SECONDS);

}  // namespace

// Its timer's handler holds no share of the sweeper: stop() destroys a pending handler without
// running it, and the sweeper itself goes only after that.
class detail::SessionSweeper {
public:
    SessionSweeper(asio::io_context& io, std::shared_ptr<Tally> tally, SessionSweep sweep)
        : _timer(io), _tally(std::move(tally)), _sweep(sweep)
    {
    }

    void arm()
    {
        _timer.expires_after(std::chrono::ceil<asio::steady_timer::duration>(
            std::chrono::duration<double>(std::max(_sweep.interval_seconds, 0.001))));
        _timer.async_wait([this](const std::error_code& error) {
            if (error) return;
            try {
                const std::size_t removed = _tally->cleanup_completed(_sweep.max_age_seconds);
                if (removed)
                    support::logger("quorix.agents.async_core.runtime")
                        ->debug("AsyncRuntime: removed {} finished sessions", removed);
            } catch (const std::exception& failure) {
                support::logger("quorix.agents.async_core.runtime")
                    ->error("AsyncRuntime: session sweep failed: {}", support::describe_exception(failure));
            }
            arm();
        });
    }

private:
    asio::steady_timer _timer;
    std::shared_ptr<Tally> _tally;
    SessionSweep _sweep;
};

AsyncRuntime::AsyncRuntime(std::size_t pool_threads)
    : _work(asio::make_work_guard(_io)), _pool(std::max<std::size_t>(pool_threads, 1))
{
    _thread = std::thread([this] {
        t_runtime = this;
        // The core's own coroutines catch their errors; one that escapes a handler must not end
        // the loop for everybody else.
        for (;;) {
            try {
                _io.run();
                break;
            } catch (...) {
                support::logger("quorix.agents.async_core.runtime")
                    ->error("AsyncRuntime: a handler failed on the loop: {}",
                            support::describe_exception(std::current_exception()));
            }
        }
        t_runtime = nullptr;
    });
}

AsyncRuntime::~AsyncRuntime()
{
    stop();
}

void AsyncRuntime::sweep_sessions(std::shared_ptr<Tally> tally, SessionSweep sweep)
{
    if (!tally) throw InvalidValueError("AsyncRuntime::sweep_sessions needs a session manager");
    _sweepers.push_back(std::make_unique<detail::SessionSweeper>(_io, std::move(tally), sweep));
    // The timer is armed on the loop, which owns it from then on.
    asio::post(_io, [sweeper = _sweepers.back().get()] { sweeper->arm(); });
}

void AsyncRuntime::stop()
{
    // First, so that blocking calls which watch it are already ending while the loop stops.
    _stopping.request_stop();
    _work.reset();
    _io.stop();
    if (_thread.joinable()) _thread.join();
    // Calls still queued are dropped; those already running end before the pool is gone.
    _pool.stop();
    _pool.join();
    _io.shutdown();
}

bool AsyncRuntime::in_loop_thread() const noexcept
{
    return t_runtime == this;
}

AsyncRuntime* AsyncRuntime::current() noexcept
{
    return t_runtime;
}

bool on_loop_thread() noexcept
{
    return t_runtime != nullptr;
}

void detail::off_loop_thread(const char* operation) noexcept
{
    std::fprintf(stderr, "quorix: %s must run on the async core's loop thread\n", operation);
    std::abort();
}

bool is_cancellation(const std::exception& error) noexcept
{
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && system->code() == asio::error::operation_aborted;
}

bool is_cancellation(std::exception_ptr error) noexcept
{
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
        return false;
    }
}

}  // namespace quorix::agents::async_core
