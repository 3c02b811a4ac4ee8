// hub_viewer: whether the message hub viewer keeps up with the hub.
//
// The viewer's window is open (off screen unless a platform is chosen) on a hub of its own while
// sender threads route messages as fast as they can create them. Reported: messages shown per
// second (from the first send until the last message has its row in the table), and how long the
// GUI thread's event loop was held up at most: a 1 ms timer on that thread notes every gap
// between its ticks, so a gap is the longest stretch in which the window could not react.
//
// Usage: hub_viewer [messages, default 100000] [sender threads, default 1]


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>

#include "bench_env.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/logging.h"
#include "quorix/ui/wirescope.h"

using namespace quorix::agents;
using Clock = std::chrono::steady_clock;

namespace {

using quorix::bench::TempDir;
using quorix::bench::resident_kib;

const char* const AGENTS[] = {"main", "writer", "analysis", "coder", "code_reviewer", "user"};
const char* const TYPES[] = {"task", "response", "event", "error", "status"};

}  // namespace

int main(int argc, char** argv)
{
    const long total = argc > 1 ? std::atol(argv[1]) : 100000;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    quorix::support::set_console_logging(false);
    QApplication app(argc, argv);

    TempDir dir;
    Switchyard hub(dir.path);
    int owner = 0;
    hub.subscribe("main", &owner, [](const AgentMessagePtr&) {});  // one receiver with a subscriber

    quorix::ui::Wirescope view(nullptr, hub);
    auto* table = view.findChild<QTableWidget*>("table");
    view.resize(1000, 700);
    view.show();
    QApplication::processEvents();
    const long rss_before = resident_kib();

    // The watch: a 1 ms tick on the GUI thread; the longest gap between two ticks is the longest
    // time the event loop was held up.
    std::vector<double> gaps_ms;
    gaps_ms.reserve(1 << 16);
    auto last_tick = Clock::now();
    Clock::time_point shown_at{};
    QEventLoop loop;
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - last_tick).count());
        last_tick = now;
        if (table->rowCount() >= total && shown_at == Clock::time_point{}) {
            shown_at = now;
            loop.quit();
        }
    });

    const long per_thread = total / threads;
    std::atomic<bool> go{false};
    std::atomic<Clock::rep> sent_at{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            const long count = t == threads - 1 ? total - per_thread * (threads - 1) : per_thread;
            for (long i = 0; i < count; ++i) {
                const long n = i + t * per_thread;
                hub.send(AgentMessage::create(AGENTS[n % 6], AGENTS[(n / 6 + 1) % 6], TYPES[n % 5],
                                              "bench task " + std::to_string(n)));
            }
            Clock::rep now = Clock::now().time_since_epoch().count();
            Clock::rep seen = sent_at.load();
            while (now > seen && !sent_at.compare_exchange_weak(seen, now)) {}
        });

    const auto start = Clock::now();
    last_tick = start;
    watch.start();
    go = true;
    loop.exec();
    watch.stop();
    for (auto& s : senders) s.join();

    const double seconds = std::chrono::duration<double>(shown_at - start).count();
    const double send_seconds =
        std::chrono::duration<double>(Clock::time_point(Clock::duration(sent_at.load())) - start).count();
    std::vector<double> sorted = gaps_ms;
    std::sort(sorted.begin(), sorted.end());
    const double longest = sorted.empty() ? 0 : sorted.back();
    const double p99 = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
    const auto over = [&](double ms) { return std::count_if(sorted.begin(), sorted.end(), [ms](double g) { return g > ms; }); };

    std::printf("messages              %ld from %d sender thread(s)\n", total, threads);
    std::printf("all sent after        %.3f s (%.0f messages/s)\n", send_seconds, total / send_seconds);
    std::printf("all shown after       %.3f s\n", seconds);
    std::printf("shown per second      %.0f\n", total / seconds);
    std::printf("longest loop block    %.1f ms\n", longest);
    std::printf("99th percentile gap   %.2f ms over %zu ticks\n", p99, sorted.size());
    std::printf("gaps over 16/50/100ms %ld / %ld / %ld\n", over(16), over(50), over(100));
    std::printf("resident memory       +%.1f MiB for the rows\n", (resident_kib() - rss_before) / 1024.0);
    std::printf("label                 %s\n", view.findChild<QLabel*>("status_label")->text().toUtf8().constData());
    return table->rowCount() == total && longest <= 100.0 ? 0 : 1;
}
