#include "viewers.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "quorix/ui/slatescope.h"
#include "quorix/ui/wirescope.h"

namespace quorix::app {

namespace {

// What a viewer window gets on a desktop: room for the agent strip, the table and the tabs.
constexpr int SLATESCOPE_WIDTH = 1100;
constexpr int SLATESCOPE_HEIGHT = 720;
// The message hub viewer: six columns with whole timestamps, the counters and the JSON pane.
constexpr int WIRESCOPE_WIDTH = 900;
constexpr int WIRESCOPE_HEIGHT = 640;

}  // namespace

ViewerWindows::ViewerWindows(host::AppContext* app_context, QObject* parent)
    : QObject(parent), _app_context(app_context)
{
}

ViewerWindows::~ViewerWindows()
{
    // Without their signal: nobody waits for it any more.
    blockSignals(true);
    for (auto& [name, window] : _windows) delete window.data();
}

void ViewerWindows::open()
{
    auto* slatescope = new ui::Slatescope(_app_context);
    slatescope->resize(SLATESCOPE_WIDTH, SLATESCOPE_HEIGHT);
    add("slatescope", slatescope);

    auto* wirescope = new ui::Wirescope(_app_context);
    wirescope->resize(WIRESCOPE_WIDTH, WIRESCOPE_HEIGHT);
    add("wirescope", wirescope);
    wirescope->populate_from_log();  // what the hub logged before the window was there
}

void ViewerWindows::add(const std::string& name, QWidget* window)
{
    window->setAttribute(Qt::WA_DeleteOnClose);
    connect(window, &QObject::destroyed, this, [this] { forget_closed(); }, Qt::QueuedConnection);
    _windows.emplace_back(name, window);
    window->show();
}

void ViewerWindows::forget_closed()
{
    std::erase_if(_windows, [](const auto& entry) { return entry.second.isNull(); });
    if (_windows.empty()) emit all_closed();
}

std::vector<std::pair<std::string, QWidget*>> ViewerWindows::windows() const
{
    std::vector<std::pair<std::string, QWidget*>> open_windows;
    for (const auto& [name, window] : _windows)
        if (window) open_windows.emplace_back(name, window.data());
    return open_windows;
}

void ViewerWindows::close_all()
{
    for (auto& [name, window] : windows()) window->close();
}

void ViewerWindows::close_after(int ms)
{
    QTimer::singleShot(ms, this, [this] { close_all(); });
}

std::optional<int> ViewerWindows::autoclose_ms_from_environment()
{
    const char* text = std::getenv("QUORIX_GUI_AUTOCLOSE_MS");
    if (!text || !*text) return std::nullopt;
    int ms = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, ms);
    if (ec != std::errc() || ptr != end || ms < 0) return std::nullopt;
    return ms;
}

void wait_until_closed(ViewerWindows& windows)
{
    if (windows.windows().empty()) return;
    QEventLoop loop;
    QObject::connect(&windows, &ViewerWindows::all_closed, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace quorix::app
