// The agents' LLM call thread: every outcome of the service ends in exactly one result signal,
// delivered to the caller's thread before the thread's finished().

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

#include "quorix/agents/agent_llm_worker.h"
#include "quorix/host/llm_service.h"

namespace quorix::agents::detail {
namespace {

using host::LlmRequest;
using host::LlmResult;
using host::LlmServicePtr;

// One outcome of a call: the factory the host uses to build the service, and the single result
// signal and text the worker must emit before finished().
struct Case {
    const char* name;
    std::function<LlmServicePtr(const LlmRequest&)> factory;
    std::string expected_signal;  // "response" or "error"
    QString expected_text;

    // Lets gtest print a failing case by its name instead of dumping the struct's bytes.
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

// A service that ignores its request and returns the same result every time.
LlmServicePtr answering(LlmResult result)
{
    return host::make_llm_service([result](const LlmRequest&) { return result; });
}

class AgentLLMWorkerCases : public ::testing::TestWithParam<Case> {};

// The worker must emit exactly two events, in order: the expected result signal with its text,
// then finished().
TEST_P(AgentLLMWorkerCases, OneResultSignalThenFinished)
{
    const Case& c = GetParam();
    // The case's factory is installed for this scope, so the worker's request for a service
    // reaches it.
    host::ScopedLlmServiceFactory factory(c.factory);

    QObject receiver;  // lives on this thread, so the thread's signals arrive queued
    // Arguments in order are provider, key, model, messages, temperature 0.3, max tokens 1024 and
    // an empty base URL; the receiver is the parent, so the worker goes with it at scope end.
    auto* worker = new AgentLLMWorker("openai", "key", "model", {{"user", "hi"}}, 0.3, 1024, "",
                                      &receiver);
    std::vector<std::pair<std::string, QString>> events;
    QObject::connect(worker, &AgentLLMWorker::response_ready, &receiver,
                     [&](const QString& text) { events.emplace_back("response", text); });
    QObject::connect(worker, &AgentLLMWorker::error_occurred, &receiver,
                     [&](const QString& text) { events.emplace_back("error", text); });
    QObject::connect(worker, &AgentLLMWorker::finished, &receiver,
                     [&] { events.emplace_back("finished", QString()); });
    worker->start();

    // qWaitFor spins this thread's event loop, which is what delivers the queued signals; it waits
    // up to 5 s for finished() to be the latest event.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.empty() && events.back().first == "finished"; }, 5000));
    QTest::qWait(20);  // nothing may trail behind finished()
    // A second result signal or a repeated finished() would make the count exceed two.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, c.expected_signal);
    EXPECT_EQ(events[0].second, c.expected_text);
    EXPECT_EQ(events[1].first, "finished");
    // Joins the worker thread before the receiver, and with it the worker, is destroyed.
    worker->wait();
}

// An error text wins over answer text (AnswerAndError), an empty error counts as none
// (EmptyErrorText), a null service gives a fixed message, and exceptions from the service or the
// factory come back prefixed with "LLM service error: ".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AgentLLMWorkerCases,
    ::testing::Values(
        Case{"Answer", [](const LlmRequest&) { return answering(LlmResult::answer("hello")); },
             "response", "hello"},
        Case{"Error", [](const LlmRequest&) { return answering(LlmResult::failure("rate limit")); },
             "error", "rate limit"},
        Case{"AnswerAndError", [](const LlmRequest&) { return answering(LlmResult{"text", "overloaded"}); },
             "error", "overloaded"},
        Case{"NothingReported", [](const LlmRequest&) { return answering(LlmResult{}); }, "response", ""},
        Case{"EmptyErrorText", [](const LlmRequest&) { return answering(LlmResult{"", ""}); },
             "response", ""},
        Case{"ServiceMissing", [](const LlmRequest&) { return LlmServicePtr(); }, "error",
             "LLM service not found"},
        Case{"ServiceThrows",
             [](const LlmRequest&) {
                 return host::make_llm_service(
                     [](const LlmRequest&) -> LlmResult { throw std::runtime_error("socket on fire"); });
             },
             "error", "LLM service error: socket on fire"},
        Case{"FactoryThrows",
             [](const LlmRequest&) -> LlmServicePtr { throw std::runtime_error("no host module"); },
             "error", "LLM service error: no host module"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each constructor argument must reach the service's LlmRequest unchanged.
TEST(AgentLLMWorkerTest, PassesEverySettingToTheService)
{
    std::optional<LlmRequest> seen;
    host::ScopedLlmServiceFactory factory(host::make_llm_service([&seen](const LlmRequest& request) {
        // Written on the worker thread; the test reads it only after wait() has seen that thread
        // end.
        seen = request;
        return LlmResult::answer("ok");
    }));
    AgentLLMWorker worker("replay", "secret", "m1", {{"system", "s"}, {"user", "u"}}, 0.5, 321,
                          "http://h/v1");
    bool answered = false;
    QObject::connect(&worker, &AgentLLMWorker::response_ready, [&] { answered = true; });
    worker.start();
    // The result arrives on this thread, after the call saw its request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 5000));
    // The thread must have ended before `seen` is read, or the read would race with the write.
    ASSERT_TRUE(worker.wait(5000));

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->provider, "replay");
    EXPECT_EQ(seen->api_key, "secret");
    EXPECT_EQ(seen->model, "m1");
    EXPECT_EQ(seen->messages, (std::vector<host::ChatMessage>{{"system", "s"}, {"user", "u"}}));
    EXPECT_DOUBLE_EQ(seen->temperature, 0.5);
    EXPECT_EQ(seen->max_tokens, 321);
    EXPECT_EQ(seen->base_url, "http://h/v1");
}

// A service whose calls wait until the test lets them go, counting those that have begun.
class HeldService {
public:
    // Each call counts itself in, wakes any wait_entered(), then blocks until release(); every
    // call answers "done".
    LlmServicePtr factory()
    {
        return host::make_llm_service([this](const LlmRequest&) {
            std::unique_lock lock(_mutex);
            ++_entered;
            _changed.notify_all();
            // The wait unlocks the mutex while blocked, so further calls can enter and be counted
            // at the same time.
            _changed.wait(lock, [this] { return _released; });
            return LlmResult::answer("done");
        });
    }
    // False when fewer than `count` calls have begun within 5 s.
    bool wait_entered(int count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _entered >= count; });
    }
    void release()
    {
        std::lock_guard lock(_mutex);
        _released = true;
        _changed.notify_all();
    }
    int entered()
    {
        std::lock_guard lock(_mutex);
        return _entered;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _entered = 0;
    bool _released = false;
};

// A worker goes from never started to running to finished, with one finished() signal and one
// service call.
TEST(AgentLLMWorkerTest, LifeOfOneCall)
{
    HeldService held;
    host::ScopedLlmServiceFactory factory([&held](const LlmRequest&) { return held.factory(); });
    AgentLLMWorker worker("openai", "", "m", {{"user", "u"}});
    EXPECT_FALSE(worker.isRunning());
    EXPECT_FALSE(worker.isFinished());
    // A worker that never started has no thread, so even a zero-time wait succeeds.
    EXPECT_TRUE(worker.wait(0));  // never started: nothing to wait for

    int finished = 0;
    QObject receiver;
    QObject::connect(&worker, &AgentLLMWorker::finished, &receiver, [&] { ++finished; });
    worker.start();
    worker.start();  // started once only
    ASSERT_TRUE(held.wait_entered(1));
    EXPECT_TRUE(worker.isRunning());
    EXPECT_FALSE(worker.isFinished());
    // While the call is held, a 20 ms wait times out and returns false.
    EXPECT_FALSE(worker.wait(20));

    held.release();
    EXPECT_TRUE(worker.wait(5000));
    EXPECT_FALSE(worker.isRunning());
    EXPECT_TRUE(worker.isFinished());
    // finished() is delivered to the receiver on this thread, so the event loop must spin before
    // the count reaches 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 1; }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(finished, 1);
    // The second start() made no second call.
    EXPECT_EQ(held.entered(), 1);
}

// Calls never wait for each other: each has a thread to itself at once, however many run.
TEST(AgentLLMWorkerTest, EveryCallRunsAtOnce)
{
    HeldService held;
    host::ScopedLlmServiceFactory factory([&held](const LlmRequest&) { return held.factory(); });
    constexpr int CALLS = 40;
    std::vector<std::unique_ptr<AgentLLMWorker>> workers;
    for (int i = 0; i < CALLS; ++i) {
        workers.push_back(std::make_unique<AgentLLMWorker>("openai", "", "m", std::vector<host::ChatMessage>{{"user", "u"}}));
        workers.back()->start();
    }
    // All 40 calls must be inside the service at the same time, since none of them returns before
    // release().
    EXPECT_TRUE(held.wait_entered(CALLS));
    held.release();
    for (auto& worker : workers) EXPECT_TRUE(worker->wait(5000));
}

// Destroying the object of a call that still runs waits for the call instead of pulling the
// object from under it; the result, not yet delivered on this thread, goes with the object.
TEST(AgentLLMWorkerTest, DestroyedWhileRunningWaitsForTheCall)
{
    HeldService held;
    host::ScopedLlmServiceFactory factory([&held](const LlmRequest&) { return held.factory(); });
    auto worker = std::make_unique<AgentLLMWorker>("openai", "", "m", std::vector<host::ChatMessage>{{"user", "u"}});
    int results = 0;
    QObject::connect(worker.get(), &AgentLLMWorker::response_ready, [&](const QString&) { ++results; });
    worker->start();
    ASSERT_TRUE(held.wait_entered(1));
    // The release has to come from another thread, because this thread is blocked inside reset()
    // until the call ends.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        held.release();
    });
    worker.reset();  // returns only once the call has ended
    releaser.join();
    QTest::qWait(20);
    // The connection's context is the worker itself, so destroying it discards the result not yet
    // delivered here, even after the loop spins for 20 ms.
    EXPECT_EQ(results, 0);
}

}  // namespace
}  // namespace quorix::agents::detail
