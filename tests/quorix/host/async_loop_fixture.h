#pragma once
// A fixture for tests of the async core's hub and agents: a runtime whose loop runs the core, the
// hub on it, and ways for the test thread to read state on the loop and to wait for a condition
// there. Fixtures that add agents stop the loop in their own destructor (stop_loop), before their
// members go, so no handler of the core outlives what it uses; the runtime itself goes last, after
// every timer made on its loop.

#include <chrono>
#include <functional>
#include <memory>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/waybill.h"
#include "quorix/host/async_switchyard.h"

namespace quorix::host::testing {

using namespace std::chrono_literals;

inline asio::awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

class AsyncLoopFixture : public ::testing::Test {
protected:
    ~AsyncLoopFixture() override { stop_loop(); }

    void stop_loop() { runtime->stop(); }

    std::unique_ptr<agents::async_core::AsyncRuntime> runtime =
        std::make_unique<agents::async_core::AsyncRuntime>(4);
    std::shared_ptr<AsyncSwitchyard> hub = std::make_shared<AsyncSwitchyard>(runtime->executor());

    // Runs `f` on the loop, where everything of the core is read and written.
    template <typename T>
    T on_loop(std::function<T()> f)
    {
        return runtime->block_on(call(std::move(f)));
    }

    // Waits on the loop until `done` holds, checking every millisecond; false when `limit` passes
    // first. `done` runs on the loop.
    bool eventually(std::function<bool()> done, std::chrono::milliseconds limit = 5s)
    {
        return runtime->block_on(poll(std::move(done), limit));
    }

    void publish(AsyncMessage message) { runtime->block_on(hub->publish(std::move(message))); }

private:
    template <typename T>
    static asio::awaitable<T> call(std::function<T()> f)
    {
        co_return f();
    }
    static asio::awaitable<bool> poll(std::function<bool()> done, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) co_return true;
            co_await pause(1ms);
        }
        co_return done();
    }
};

}  // namespace quorix::host::testing
