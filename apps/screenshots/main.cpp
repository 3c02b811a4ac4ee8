// screenshots: writes a PNG of each viewer window after a real run. It answers one request with
// the agent team on the replay default (as `quorix ask` does without --provider), with the viewer
// windows open under the offscreen platform, in a fresh temporary HOME so ~/.quorix is untouched,
// then fills what a person would look at (the project and its first task selected, the first hub
// message selected) and grabs
// every window into <folder>/<window>.png, and each further tab of a window's tab bar into
// <folder>/<window>-<tab>.png.
//   screenshots <folder> ["<request>"]

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <QAbstractItemView>
#include <QApplication>
#include <QEventLoop>
#include <QPixmap>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "llm_choice.h"
#include "options.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/logging.h"
#include "team_run.h"
#include "viewers.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;
constexpr int SETTLE_MS = 300;  // lets the last signals and layouts land before grabbing

// "Global Activity" -> "global-activity".
std::string file_word(const QString& label)
{
    std::string word;
    for (QChar c : label.toLower()) {
        if (c.isLetterOrNumber()) word += c.toLatin1();
        else if (!word.empty() && word.back() != '-') word += '-';
    }
    return word;
}

bool save(QWidget* window, const std::filesystem::path& file)
{
    QTest::qWait(SETTLE_MS);
    if (!window->grab().save(QString::fromStdString(file.string()), "PNG")) {
        std::cerr << "screenshots: cannot write " << file << std::endl;
        return false;
    }
    std::cout << file.string() << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace quorix::app;
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: screenshots <folder> [\"<request>\"]" << std::endl;
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::string request = argc == 3 ? argv[2] : "Write a short product announcement for Quorix 2.0";

    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir home;
    if (!home.isValid()) {
        std::cerr << "screenshots: no temporary directory" << std::endl;
        return 1;
    }
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    quorix::support::set_log_level(spdlog::level::warn);

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    app.setQuitOnLastWindowClosed(false);

    AskOptions options;
    options.request = request;
    int code = 0;
    {
        TeamRun run(options, choose_llm(options));
        ViewerWindows viewers(run.app_context());
        viewers.open();

        QEventLoop loop;
        QObject::connect(&run, &TeamRun::done, &loop, &QEventLoop::quit);
        QTimer::singleShot(RUN_TIMEOUT_MS, &loop, &QEventLoop::quit);
        run.start();
        loop.exec();
        if (!run.finished()) {
            std::cerr << "screenshots: the run did not finish" << std::endl;
            return 1;
        }
        run.publish_agents_heartbeat();
        QTest::qWait(SETTLE_MS);

        std::filesystem::create_directories(folder);
        for (const auto& [name, window] : viewers.windows()) {
            // The shown project's first task, so its detail is filled too.
            if (auto* table = window->findChild<QTableWidget*>("task_table"); table && table->rowCount() > 0)
                table->selectRow(0);
            // The request's message, so the message hub viewer's JSON pane is filled too.
            if (name == "wirescope")
                if (auto* table = window->findChild<QTableWidget*>("table"); table && table->rowCount() > 0)
                    table->selectRow(0);
            if (!save(window, folder / (name + ".png"))) code = 1;
            if (auto* tabs = window->findChild<QTabWidget*>()) {
                const int first = tabs->currentIndex();
                for (int i = 0; i < tabs->count(); ++i) {
                    if (i == first) continue;
                    tabs->setCurrentIndex(i);
                    if (!save(window, folder / (name + "-" + file_word(tabs->tabText(i)) + ".png"))) code = 1;
                }
                tabs->setCurrentIndex(first);
            }
        }
        run.shutdown();
    }
    quorix::agents::Switchyard::instance().shutdown();
    return code;
}
