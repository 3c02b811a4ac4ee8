// hub_throughput: how fast the message hub routes, and what it costs.
//
//   throughput  messages/s from 1 and from 4 sender threads to subscribed callbacks, counted from
//               the first send to the last callback, with the log file off and on. Senders cycle
//               through pools of ready-made messages, so the figure is the hub's, not create()'s.
//   latency     send-to-callback time of one message at a time (median, 99th percentile).
//   memory      resident set size after 1,000,000 messages created and sent (the log is capped).
//
// The hub's own thread (this one) keeps its event loop running throughout, as the GUI thread does,
// so the three signals of every routed message are emitted and nothing piles up.
//
// Usage: hub_throughput [messages per throughput run, default 1000000]


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "bench_env.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/logging.h"

using namespace quorix::agents;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int POOL = 4096;  // ready-made messages per sender thread

using quorix::bench::TempDir;
using quorix::bench::resident_kib;

// Runs the hub's event loop until `done` holds.
template <class Done>
void pump_until(Done done)
{
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QCoreApplication::processEvents();  // the signals of the last messages
}

double throughput(bool persist, int threads, long total)
{
    TempDir dir;
    Switchyard hub(dir.path);
    if (persist) hub.enable_persistent_log();
    std::atomic<long> delivered{0};
    int owner = 0;
    hub.subscribe("worker", &owner, [&](const AgentMessagePtr&) { delivered.fetch_add(1, std::memory_order_relaxed); });

    std::vector<std::vector<AgentMessagePtr>> pools(threads);
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < POOL; ++i)
            pools[t].push_back(AgentMessage::create("sender" + std::to_string(t), "worker", "task", "bench"));

    const long per_thread = total / threads;
    const long expected = per_thread * threads;
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (long i = 0; i < per_thread; ++i) hub.send(pools[t][i % POOL]);
        });
    const auto start = Clock::now();
    go = true;
    pump_until([&] { return delivered.load() >= expected; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& s : senders) s.join();
    return expected / seconds;
}

struct Latency {
    double median_us;
    double p99_us;
};

Latency latency(bool persist, int count)
{
    TempDir dir;
    Switchyard hub(dir.path);
    if (persist) hub.enable_persistent_log();
    std::atomic<Clock::rep> sent_at{0};
    std::atomic<Clock::rep> took{-1};
    int owner = 0;
    hub.subscribe("worker", &owner, [&](const AgentMessagePtr&) {
        took.store(Clock::now().time_since_epoch().count() - sent_at.load());
    });

    std::vector<AgentMessagePtr> messages;
    for (int i = 0; i < count; ++i) messages.push_back(AgentMessage::create("main", "worker", "task", "ping"));

    std::vector<double> samples;
    samples.reserve(count);
    std::thread sender([&] {
        for (const auto& message : messages) {
            took.store(-1);
            sent_at.store(Clock::now().time_since_epoch().count());
            hub.send(message);
            Clock::rep value;
            while ((value = took.load()) < 0) std::this_thread::yield();
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::duration(value)).count());
        }
    });
    pump_until([&] { return messages.back()->get_text("status") == "done"; });
    sender.join();
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

void memory(long total)
{
    TempDir dir;
    Switchyard hub(dir.path);
    std::atomic<long> delivered{0};
    int owner = 0;
    hub.subscribe("worker", &owner, [&](const AgentMessagePtr&) { delivered.fetch_add(1, std::memory_order_relaxed); });

    const long before = resident_kib();
    long checkpoints[] = {total / 10, total};
    long sent = 0;
    for (long checkpoint : checkpoints) {
        std::thread sender([&, checkpoint] {
            for (; sent < checkpoint; ++sent)
                hub.send(AgentMessage::create("main", "worker", "task", "remember me", "some input text"));
        });
        pump_until([&] { return delivered.load() >= checkpoint; });
        sender.join();
        std::printf("  resident after %8ld messages: %7.1f MiB (%+.1f MiB; before: %.1f MiB)\n", checkpoint,
                    resident_kib() / 1024.0, (resident_kib() - before) / 1024.0, before / 1024.0);
    }
    std::printf("  in-memory log: %zu messages\n", hub.get_messages({.limit = 0}).size());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    quorix::support::set_console_logging(false);
    const long total = argc > 1 ? std::atol(argv[1]) : 1000000;

    std::printf("hub_throughput on %ld cores\n", ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("throughput (%ld messages per run, send to callback):\n", total);
    for (const bool persist : {false, true})
        for (const int threads : {1, 4}) {
            const long n = persist ? std::min(total, 200000L) : total;
            std::printf("  log file %-3s  %d sender thread%s  %10.0f messages/s\n", persist ? "on" : "off",
                        threads, threads == 1 ? " " : "s", throughput(persist, threads, n));
        }
    std::printf("latency (one message at a time, 20000 messages):\n");
    for (const bool persist : {false, true}) {
        const Latency l = latency(persist, 20000);
        std::printf("  log file %-3s  median %6.1f us   p99 %6.1f us\n", persist ? "on" : "off", l.median_us, l.p99_us);
    }
    std::printf("memory (log file off, messages created as they are sent):\n");
    memory(total);
    return 0;
}
