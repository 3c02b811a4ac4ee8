// The async runtime: the loop thread, blocking calls handed to the pool (with cancellation in both
// completion orders), time-outs, shutdown while a blocking call still runs, and the sweep of
// finished sessions.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorix/agents/async_core/async_test_kit.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/support/clock.h"
#include "quorix/support/errors.h"

namespace quorix::agents::async_core {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::Spawned;
using testing::run;

using Clock = std::chrono::steady_clock;

// Suspends only the calling coroutine on a steady timer made from the current coroutine's
// executor, so the loop stays free to run other work during the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// --- run_blocking ----------------------------------------------------------------------------

struct Threads {
    // Thread ids seen before the blocking call, inside the callable, and after the await resumes.
    std::thread::id before, pool, after;
};

// The callable runs on the pool and records its thread there; the ids taken around the co_await
// show where the coroutine resumes.
asio::awaitable<Threads> value_from_the_pool()
{
    Threads seen;
    seen.before = std::this_thread::get_id();
    // Capturing seen by reference is valid because the coroutine frame, which owns seen, stays
    // suspended and alive until run_blocking returns.
    auto note_the_thread = [&seen] {
        seen.pool = std::this_thread::get_id();
        return 41;
    };
    const int value = co_await run_blocking(std::move(note_the_thread));
    seen.after = std::this_thread::get_id();
    // A wrong value becomes an exception, so block_on in the test rethrows it rather than letting
    // a bad result pass unseen.
    if (value != 41) throw std::logic_error("wrong value");
    co_return seen;
}

asio::awaitable<void> failure_from_the_pool()
{
    // The callable's exception has to come back through the co_await; the test checks its type and
    // message through run's outcome.
    co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
}

// Covers a callable that returns void; the counter is shared through a shared_ptr, so the value
// read after the await is the pool's increment, and 1 shows it ran once before resumption.
asio::awaitable<int> void_call_then_value(std::shared_ptr<std::atomic<int>> runs)
{
    auto count = [runs] { ++*runs; };
    co_await run_blocking(std::move(count));
    co_return runs->load();
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheLoopWithTheValueOrTheError)
{
    AsyncRuntime runtime(2);
    const Threads seen = runtime.block_on(value_from_the_pool());
    // The callable ran on a thread other than the loop's.
    EXPECT_NE(seen.pool, seen.before);
    // The coroutine resumed on the same loop thread it left, not on the pool thread.
    EXPECT_EQ(seen.after, seen.before);
    // The loop runs on its own thread, not on the thread that called block_on.
    EXPECT_NE(seen.before, std::this_thread::get_id());

    const auto failed = run(runtime, failure_from_the_pool());
    EXPECT_EQ(failed.error_type, "std::runtime_error");
    EXPECT_EQ(failed.error, "disk on fire");
    // A void callable is awaited and the count read afterwards is 1.
    EXPECT_EQ(runtime.block_on(void_call_then_value(std::make_shared<std::atomic<int>>(0))), 1);
}

// The blocking call a cancellation abandons: it waits for `release`, then reports through
// `finished` and returns a text it built from its own copies.
struct HeldCall {
    // The gates are shared, so the copy captured by the callable and the test's copy open and wait
    // on the same objects, and they outlive a coroutine frame destroyed by cancellation.
    std::shared_ptr<Gate> started = std::make_shared<Gate>();
    std::shared_ptr<Gate> release = std::make_shared<Gate>();
    std::shared_ptr<Gate> finished = std::make_shared<Gate>();
};

asio::awaitable<std::string> held_call(HeldCall call, std::shared_ptr<std::atomic<int>> resumed)
{
    // call and text are captured by value, so the callable owns everything it touches even after
    // the awaiting coroutine is gone.
    auto wait_for_release = [call, text = std::string("answer")] {
        call.started->open();
        call.release->wait();
        std::string copy = text + " after the wait";
        call.finished->open();
        return copy;
    };
    std::string result = co_await run_blocking(std::move(wait_for_release));
    // Only reached if the result is delivered; a count still at 0 is the tests' proof that the
    // cancelled await never resumed.
    ++*resumed;
    co_return result;
}

TEST(RunBlocking, CancellationEndsTheAwaitAtOnceWhileTheCallRunsOnAndIsDropped)
{
    AsyncRuntime runtime(2);
    HeldCall call;
    auto resumed = std::make_shared<std::atomic<int>>(0);
    {
        // The inner scope destroys the Spawned handle before release opens, so the abandoned call
        // is shown to outlive it.
        Spawned<std::string> spawned(runtime, held_call(call, resumed));
        // Waiting for started makes the cancel land while the callable is blocked on release, not
        // before it began.
        ASSERT_TRUE(call.started->wait());
        spawned.cancel();
        ASSERT_TRUE(spawned.done_within(2s));
        EXPECT_TRUE(spawned.get().cancelled);
    }
    // finished still closed proves the await ended while the blocking call was still running.
    EXPECT_FALSE(call.finished->is_open());

    // The abandoned call ends later; its result goes nowhere and the loop goes on.
    call.release->open();
    ASSERT_TRUE(call.finished->wait());
    // A fresh run_blocking after the dropped result shows the loop and pool still serve new work.
    EXPECT_EQ(runtime.block_on(void_call_then_value(std::make_shared<std::atomic<int>>(0))), 1);
    // The late result did not resume the cancelled coroutine.
    EXPECT_EQ(*resumed, 0);
}

TEST(RunBlocking, ResultPostedBeforeTheCancellationWins)
{
    AsyncRuntime runtime(1);
    HeldCall call;
    auto resumed = std::make_shared<std::atomic<int>>(0);
    Spawned<std::string> spawned(runtime, held_call(call, resumed));
    ASSERT_TRUE(call.started->wait());
    // The helper is given the release gate so it can let the call finish before it cancels; the
    // value and a resume count of 1 below show a result that arrived first is delivered despite
    // the cancel.
    spawned.cancel_once_the_result_is_posted(*call.release);
    ASSERT_TRUE(spawned.done_within(2s));
    EXPECT_EQ(spawned.get().value, "answer after the wait");
    EXPECT_EQ(*resumed, 1);
}

// A blocking call that watches its stop token: it waits until the token is stopped (or 5 s
// pass) and notes whether it was.
struct StoppableCall {
    std::shared_ptr<Gate> started = std::make_shared<Gate>();
    std::shared_ptr<Gate> stopped = std::make_shared<Gate>();
    std::shared_ptr<Gate> finished = std::make_shared<Gate>();
};

asio::awaitable<bool> stoppable_call(StoppableCall call)
{
    // run_blocking passes a std::stop_token to a callable that takes one; the tests show it is
    // stopped when the await is abandoned.
    auto wait_for_stop = [call](std::stop_token abandoned) {
        // The callback opens stopped when a stop is requested, which ends the wait below; if the
        // token is already stopped, std::stop_callback runs it at once.
        const std::stop_callback on_stop(abandoned, [&call] { call.stopped->open(); });
        call.started->open();
        // Gate::wait returns true when the gate was opened and false when the 5 s limit ran out.
        const bool stopped = call.stopped->wait();
        call.finished->open();
        return stopped;
    };
    co_return co_await run_blocking(std::move(wait_for_stop));
}

TEST(RunBlocking, AbandonedCallIsToldByItsStopToken)
{
    AsyncRuntime runtime(1);
    StoppableCall cancelled;
    {
        Spawned<bool> spawned(runtime, stoppable_call(cancelled));
        ASSERT_TRUE(cancelled.started->wait());
        // Still closed before cancel, so the stop seen later comes from the cancellation.
        EXPECT_FALSE(cancelled.stopped->is_open());
        spawned.cancel();
        ASSERT_TRUE(spawned.done_within(2s));
        EXPECT_TRUE(spawned.get().cancelled);
    }
    // Opening within 2 s shows the stop token ended the wait, not the 5 s limit.
    ASSERT_TRUE(cancelled.finished->wait(2s));  // the pool thread is free again

    // The runtime's stop tells the calls still running, so it does not wait for them to end on
    // their own.
    StoppableCall running;
    // Detached, so no handle can cancel it; only the runtime's stop can reach its stop token.
    asio::co_spawn(runtime.executor(), stoppable_call(running), asio::detached);
    ASSERT_TRUE(running.started->wait());
    const auto stopping = Clock::now();
    runtime.stop();
    // Under 2 s means stop signalled the call rather than waiting out its 5 s limit.
    EXPECT_LT(Clock::now() - stopping, 2s);
    // Already open when stop returns, so stop waited for the signalled call to finish.
    EXPECT_TRUE(running.finished->is_open());
}

TEST(RunBlocking, OffTheLoopThereIsNoPoolToFind)
{
    asio::io_context plain;
    // A plain io_context is not an AsyncRuntime loop, so run_blocking finds no pool; the error
    // comes out of the future as std::logic_error.
    auto result = asio::co_spawn(plain, run_blocking([] { return 1; }), asio::use_future);
    plain.run();
    EXPECT_THROW(result.get(), std::logic_error);
}

// --- with_timeout ----------------------------------------------------------------------------

asio::awaitable<std::string> slow_text(std::chrono::milliseconds delay, std::shared_ptr<std::atomic<bool>> ran)
{
    *ran = true;
    // ran is set before the sleep, so the tests can tell whether the work's body started at all.
    co_await sleep_for(delay);
    co_return "slow text";
}

asio::awaitable<std::string> fast_failure(std::chrono::milliseconds delay)
{
    co_await sleep_for(delay);
    throw std::runtime_error("refused at once");
}

asio::awaitable<void> slow_nothing(std::chrono::milliseconds delay)
{
    co_await sleep_for(delay);
}

// Maps the outcome to the time-out error's message, or to "no time-out", so one equality check
// covers both whether it timed out and what it said.
std::string timeout_text(AsyncRuntime& runtime, asio::awaitable<std::string> work, Timeout timeout)
{
    const auto outcome = run(runtime, with_timeout(std::move(work), timeout));
    return outcome.timed_out ? outcome.error : "no time-out";
}

TEST(WithTimeout, NoLimitWaitsAndZeroOrLessFailsWithoutStartingTheWork)
{
    AsyncRuntime runtime(1);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // nullopt means no limit; 5.0 seconds is far above the 20 ms sleep, so both return the work's
    // value.
    EXPECT_EQ(runtime.block_on(with_timeout(slow_text(20ms, ran), std::nullopt)), "slow text");
    EXPECT_EQ(runtime.block_on(with_timeout(slow_text(20ms, ran), 5.0)), "slow text");
    for (const double limit : {0.0, -1.0}) {
        *ran = false;
        // For a limit of 0.0 or -1.0 the result is an empty time-out message and ran stays false,
        // so the work is refused before it starts.
        EXPECT_EQ(timeout_text(runtime, slow_text(0ms, ran), limit), "") << limit;
        EXPECT_FALSE(*ran) << limit;
    }
}

TEST(WithTimeout, ExpiryCancelsTheWorkAndThrowsAnEmptyTimeoutError)
{
    AsyncRuntime runtime(1);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const auto start = Clock::now();
    // A 0.05 s limit against a 10 s sleep: finishing under 2 s shows expiry cancels the sleep
    // instead of waiting it out, while ran shows the work did start.
    EXPECT_EQ(timeout_text(runtime, slow_text(10s, ran), 0.05), "");
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(*ran);

    // The same holds for void work: expiry is a time-out, and finishing inside the limit is ok.
    EXPECT_TRUE(run(runtime, with_timeout(slow_nothing(10s), 0.05)).timed_out);
    EXPECT_TRUE(run(runtime, with_timeout(slow_nothing(1ms), 5.0)).ok());
}

TEST(WithTimeout, FastFailureComesBackAsItselfBeforeTheTimeOut)
{
    AsyncRuntime runtime(1);
    const auto start = Clock::now();
    // The work fails after 10 ms, well inside the 10 s limit, and the original exception must come
    // back rather than a time-out.
    const auto outcome = run(runtime, with_timeout(fast_failure(10ms), 10.0));
    EXPECT_EQ(outcome.error_type, "std::runtime_error");
    EXPECT_EQ(outcome.error, "refused at once");
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(WithTimeout, CancellationOfTheCallerIsNoTimeOut)
{
    AsyncRuntime runtime(2);
    HeldCall call;
    auto resumed = std::make_shared<std::atomic<int>>(0);
    // The caller is cancelled long before the 10 s limit could expire.
    Spawned<std::string> spawned(runtime, with_timeout(held_call(call, resumed), 10.0));
    ASSERT_TRUE(call.started->wait());
    spawned.cancel();
    ASSERT_TRUE(spawned.done_within(2s));
    const auto outcome = spawned.get();
    EXPECT_TRUE(outcome.cancelled);
    // A cancellation from outside is reported as cancelled, never as a time-out.
    EXPECT_FALSE(outcome.timed_out);
    call.release->open();
    ASSERT_TRUE(call.finished->wait());
    EXPECT_EQ(*resumed, 0);
}

// --- the runtime -----------------------------------------------------------------------------

asio::awaitable<bool> loop_facts(AsyncRuntime* runtime)
{
    // All three must hold inside a coroutine run by block_on.
    co_return on_loop_thread() && runtime->in_loop_thread() && AsyncRuntime::current() == runtime;
}

TEST(AsyncRuntime, KnowsItsLoopThread)
{
    AsyncRuntime runtime(1);
    EXPECT_FALSE(on_loop_thread());
    EXPECT_FALSE(runtime.in_loop_thread());
    // current() is null on a thread that is not the runtime's loop.
    EXPECT_EQ(AsyncRuntime::current(), nullptr);
    EXPECT_TRUE(runtime.block_on(loop_facts(&runtime)));
}

#ifndef NDEBUG
TEST(AsyncRuntimeDeathTest, DebugBuildsStopACoreOperationOffTheLoop)
{
    // The threadsafe style re-runs the test in a new process, which gtest advises for death tests
    // when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected message starts with the operation name passed in.
    EXPECT_DEATH(assert_on_loop_thread("Arbiter::call_llm"),
                 "Arbiter::call_llm must run on the async core's loop thread");
}
#endif

TEST(AsyncRuntime, ShutdownWaitsForARunningBlockingCallWhoseResultArrivesAfterTheLoop)
{
    HeldCall call;
    auto resumed = std::make_shared<std::atomic<int>>(0);
    // Declared outside the scope so it can be joined after the runtime is destroyed.
    std::thread releaser;
    {
        AsyncRuntime runtime(1);
        asio::co_spawn(runtime.executor(), held_call(call, resumed), asio::detached);
        ASSERT_TRUE(call.started->wait());
        releaser = std::thread([&call] {
            // The 50 ms delay lets the runtime's destructor begin while the call is still blocked
            // on release.
            std::this_thread::sleep_for(50ms);
            call.release->open();
        });
    }
    // finished is open once the destructor returns, so destruction waited for the running call.
    EXPECT_TRUE(call.finished->is_open());
    // Its result came after the loop had ended and resumed nothing.
    EXPECT_EQ(*resumed, 0);
    releaser.join();
}

// Sets its flag when the coroutine frame that holds it is destroyed.
struct FlagOnDestruction {
    // Shared so the test can read the flag after the coroutine frame holding the guard is gone.
    std::shared_ptr<std::atomic<bool>> flag;
    ~FlagOnDestruction() { *flag = true; }
};

asio::awaitable<void> wait_an_hour(std::shared_ptr<std::atomic<bool>> destroyed)
{
    // Lives in the coroutine frame; the flag is set only when that frame is destroyed.
    const FlagOnDestruction guard{std::move(destroyed)};
    co_await sleep_for(std::chrono::hours(1));
}

// Agents hold timers made on the loop: the host stops the runtime, destroys them, then the runtime.
TEST(AsyncRuntime, StopDestroysSuspendedWorkAndLetsTimersGoBeforeTheRuntime)
{
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto runtime = std::make_unique<AsyncRuntime>(1);
    // A timer on the runtime's executor held outside it, like an agent's timer; it must be
    // released before the runtime itself.
    auto held = std::make_shared<asio::steady_timer>(runtime->executor(), std::chrono::hours(1));
    asio::co_spawn(runtime->executor(), wait_an_hour(destroyed), asio::detached);
    // Letting the loop run once gives the spawned coroutine time to reach its hour-long wait.
    runtime->block_on(sleep_for(1ms));  // the coroutine is suspended on its timer

    runtime->stop();
    // stop destroyed the suspended coroutine's frame without waiting out its hour.
    EXPECT_TRUE(*destroyed);
    runtime->stop();  // a second stop does nothing
    held.reset();     // the sanitizer builds see a timer outliving its loop's services
    runtime.reset();
}

// --- session sweep ---------------------------------------------------------------------------

struct ClockReset {
    // Restores the free-running clock even when an assertion ends the test early.
    ~ClockReset() { support::set_fixed_now(std::nullopt); }
};

asio::awaitable<bool> session_kept(std::shared_ptr<Tally> tally, std::string id)
{
    // Run through block_on, so the lookup happens on the loop while the sweep may also be running
    // there.
    co_return tally->get_session(id) != nullptr;
}

// A host that never calls cleanup_completed still loses its finished sessions after an hour.
TEST(AsyncRuntime, SweepsFinishedSessionsPastTheDefaultAgeOnATimer)
{
    const ClockReset reset;
    // Timeline: old_finished and old_active are stamped at start, recent_finished at start+3000 s,
    // and the clock then stands at start+3601 s, so only old_finished is finished and more than
    // 3600 s old.
    const auto start = support::make_utc(2026, 3, 1, 12);
    auto tally = std::make_shared<Tally>();
    support::set_fixed_now(start);
    const std::string old_finished = tally->create_session()->session_id;
    tally->complete(old_finished);
    const std::string old_active = tally->create_session()->session_id;
    tally->set_waiting(old_active);
    support::set_fixed_now(start + std::chrono::seconds(3000));
    const std::string recent_finished = tally->create_session()->session_id;
    tally->terminate(recent_finished, "done");
    support::set_fixed_now(start + std::chrono::seconds(3601));

    AsyncRuntime runtime(1);
    // A 5 ms interval makes the sweep fire many times within the polling window below.
    runtime.sweep_sessions(tally, {.interval_seconds = 0.005});
    const auto until = Clock::now() + 5s;
    // Polls for up to 5 s, each check run on the loop, until the old session is gone.
    while (runtime.block_on(session_kept(tally, old_finished)) && Clock::now() < until)
        runtime.block_on(sleep_for(1ms));
    runtime.stop();

    EXPECT_EQ(tally->get_session(old_finished), nullptr);
    EXPECT_NE(tally->get_session(recent_finished), nullptr);
    EXPECT_NE(tally->get_session(old_active), nullptr);
    // Exactly two remain: the recent finished session and the still-waiting one.
    EXPECT_EQ(tally->get_all_sessions().size(), 2u);
}

}  // namespace
}  // namespace quorix::agents::async_core
