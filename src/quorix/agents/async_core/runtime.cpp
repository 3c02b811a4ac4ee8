#include "quorix/agents/async_core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "quorix/support/logging.h"

namespace quorix::agents::async_core {
namespace {

thread_local AsyncRuntime* t_runtime = nullptr;

}  // namespace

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
