// quorix: the host program of the agent team. `quorix ask "<request>"` builds the team, sends the
// request from "user" through the message hub, prints the progress of its blackboard tasks and
// then the final answer. Exit status: 0 done, 1 failed, timed out or a project save failed, 2 bad input.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QPlainTextEdit>

#include "llm_choice.h"
#include "options.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/logging.h"
#include "team_run.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_BAD_INPUT = 2;

int refuse(const std::string& reason)
{
    std::cerr << "quorix: " << reason << std::endl;
    return EXIT_BAD_INPUT;
}

bool env_set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Qt aborts the process when the GUI application finds no display to connect to; a person
// running --gui over ssh or in a container gets a clear line instead. A platform chosen through
// QT_QPA_PLATFORM (offscreen, vnc, ...) needs none.
void check_display_for_gui(const quorix::app::AskOptions& options)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (!options.gui || env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) return;
    throw quorix::app::UsageError("--gui needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set");
#else
    (void)options;
#endif
}

// The --gui window: the same lines as standard output. The program ends when it is closed.
QPlainTextEdit* make_window(quorix::app::TeamRun& run)
{
    auto* window = new QPlainTextEdit();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setReadOnly(true);
    window->setWindowTitle("quorix ask");
    window->resize(900, 600);
    QObject::connect(&run, &quorix::app::TeamRun::printed, window, &QPlainTextEdit::appendPlainText);
    QObject::connect(&run, &quorix::app::TeamRun::done, window, [window](int code) {
        window->setWindowTitle(code == 0 ? "quorix ask: done" : "quorix ask: failed");
    });
    window->show();
    return window;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace quorix::app;

    CommandLine command;
    LlmChoice llm;
    try {
        command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (command.help) {
            std::cout << help_text();
            return 0;
        }
        llm = choose_llm(command.ask);
        check_display_for_gui(command.ask);
    } catch (const UsageError& error) {
        return refuse(error.what());
    }

    // Log lines go to standard error; below warnings they would bury the progress lines.
    if (!std::getenv("QUORIX_LOG_LEVEL")) quorix::support::set_log_level(spdlog::level::warn);

    // Qt sees only the program name: every argument has been read above.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    std::unique_ptr<QCoreApplication> app;
    if (command.ask.gui) app = std::make_unique<QApplication>(qt_argc, qt_argv);
    else app = std::make_unique<QCoreApplication>(qt_argc, qt_argv);

    int code = EXIT_FAILED;
    {
        TeamRun run(command.ask, llm);
        if (command.ask.gui) {
            make_window(run);
        } else {
            QObject::connect(&run, &TeamRun::done, app.get(), [](int exit_code) { QCoreApplication::exit(exit_code); },
                             Qt::QueuedConnection);
        }
        try {
            run.start();
        } catch (const std::exception& error) {
            // what() alone: the exception's type says nothing to the person reading this.
            std::cerr << "quorix: cannot start: " << error.what() << std::endl;
            return EXIT_FAILED;
        }
        app->exec();
        // Closing the window before the end abandons the request.
        code = run.finished() ? run.exit_code() : EXIT_FAILED;
        run.shutdown();
    }
    quorix::agents::Switchyard::instance().shutdown();
    return code;
}
