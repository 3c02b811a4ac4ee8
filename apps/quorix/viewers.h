#pragma once
// The viewer windows of the quorix program, made and shown in this one place: beside a run of
// `quorix ask --gui` and for `quorix view`. Each window is freed when it is closed; the program
// waits until every one of them is closed.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace quorix::host {
class AppContext;
}

namespace quorix::app {

class ViewerWindows : public QObject {
    Q_OBJECT

public:
    explicit ViewerWindows(host::AppContext* app_context, QObject* parent = nullptr);
    // Closes the windows still open.
    ~ViewerWindows() override;

    // Builds and shows every viewer window on the context: the blackboard viewer and the message
    // hub viewer, which then lists what the hub has logged so far.
    void open();

    // The windows still open, each with the short name its screenshot file takes ("slatescope",
    // "wirescope").
    std::vector<std::pair<std::string, QWidget*>> windows() const;

    // Closes every window still open.
    void close_all();

    // Closes the windows `ms` milliseconds from now: what $QUORIX_GUI_AUTOCLOSE_MS asks for, a
    // hook for tests that run the program under a display and cannot click.
    void close_after(int ms);
    // The value of $QUORIX_GUI_AUTOCLOSE_MS when it is a whole number >= 0.
    static std::optional<int> autoclose_ms_from_environment();

signals:
    // The last window was closed.
    void all_closed();

private:
    // Keeps `window`, frees it when it is closed and shows it.
    void add(const std::string& name, QWidget* window);
    void forget_closed();

    host::AppContext* _app_context;
    std::vector<std::pair<std::string, QPointer<QWidget>>> _windows;
};

// Runs the Qt event loop until every window of `windows` is closed.
void wait_until_closed(ViewerWindows& windows);

}  // namespace quorix::app
