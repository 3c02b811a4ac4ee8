// quorix: the host program of the agent team. `quorix ask "<request>"` builds the team, sends the
// request from "user" through the message hub, prints the progress of its blackboard tasks and
// then the final answer; with --gui the viewer windows show the run live; with --async the async
// core's agents answer instead. `quorix view` opens the viewers on what is stored. Exit status:
// 0 done, 1 failed, timed out or a project save failed, 2 bad input.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QApplication>
#include <QCoreApplication>

#include "async_run.h"
#include "llm_choice.h"
#include "options.h"
#include "stored_hub_log.h"
#include "quorix/agents/agent_llm_worker.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/logging.h"
#include "team_run.h"
#include "viewers.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_BAD_INPUT = 2;
// How long the program waits at its end for the LLM calls it cancelled. A cancelled call ends at
// once unless it is in a step that cannot be interrupted (reading a large answer); the program
// does not wait for that step, whatever it is.
constexpr unsigned long CALLS_END_WAIT_MS = 500;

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
void check_display_for_gui(const char* what)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) return;
    throw quorix::app::UsageError(std::string(what) + " needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set");
#else
    (void)what;
#endif
}

// Qt sees only the program name: every argument has been read before.
struct QtArguments {
    explicit QtArguments(char* program) : argv{program, nullptr} {}
    int argc = 1;
    char* argv[2];
};

// `quorix view`: the viewers on what is stored, until they are closed.
int view_stored(QtArguments& args)
{
    QApplication app(args.argc, args.argv);
    app.setQuitOnLastWindowClosed(false);
    quorix::host::AppContext context;
    quorix::app::ViewerWindows viewers(&context);
    try {
        // The hub log, when a run kept one: the hub never reads its file back.
        quorix::app::reload_hub_log(quorix::agents::Switchyard::instance());
        viewers.open();
    } catch (const std::exception& error) {
        std::cerr << "quorix: cannot open the viewers: " << error.what() << std::endl;
        return EXIT_FAILED;
    }
    if (auto ms = quorix::app::ViewerWindows::autoclose_ms_from_environment()) viewers.close_after(*ms);
    quorix::app::wait_until_closed(viewers);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace quorix::app;

#ifdef __GLIBC__
    // One allocator arena for every thread. The LLM calls run on pool threads, and glibc gives each
    // of them an arena of its own: the request bodies and answers of megabytes made there are
    // freed later, back into that arena, which keeps the memory of its own busiest moment for its
    // thread alone. With an arena a thread the process held the sum of their peaks (with answers
    // of 5 MB, half as much again as with one); one arena reuses what any thread freed.
    mallopt(M_ARENA_MAX, 1);
#endif

    CommandLine command;
    LlmChoice llm;
    try {
        command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (command.help) {
            std::cout << help_text();
            return 0;
        }
        if (command.command == Command::view) {
            check_display_for_gui("quorix view");
        } else {
            llm = choose_llm(command.ask);
            if (command.ask.gui) check_display_for_gui("--gui");
        }
    } catch (const UsageError& error) {
        return refuse(error.what());
    }

    // Log lines go to standard error; below warnings they would bury the progress lines.
    if (!std::getenv("QUORIX_LOG_LEVEL")) quorix::support::set_log_level(spdlog::level::warn);

    // The async core needs no Qt at all.
    if (command.command == Command::ask && command.ask.async_core) {
        try {
            return run_async(command.ask, llm, std::cout);
        } catch (const std::exception& error) {
            std::cerr << "quorix: cannot run the async core: " << error.what() << std::endl;
            return EXIT_FAILED;
        }
    }

    QtArguments qt_args(argv[0]);
    if (command.command == Command::view) return view_stored(qt_args);

    std::unique_ptr<QCoreApplication> app;
    if (command.ask.gui) {
        auto gui_app = std::make_unique<QApplication>(qt_args.argc, qt_args.argv);
        // The program waits for all its viewer windows, not for whichever Qt counts as last.
        gui_app->setQuitOnLastWindowClosed(false);
        app = std::move(gui_app);
    } else {
        app = std::make_unique<QCoreApplication>(qt_args.argc, qt_args.argv);
    }

    int code = EXIT_FAILED;
    {
        TeamRun run(command.ask, llm);
        std::unique_ptr<ViewerWindows> viewers;
        try {
            if (command.ask.gui) {
                // Open before the request goes out, so the windows follow the run from its start.
                viewers = std::make_unique<ViewerWindows>(run.app_context());
                viewers->open();
                if (auto ms = ViewerWindows::autoclose_ms_from_environment())
                    QObject::connect(&run, &TeamRun::done, viewers.get(), [&viewers, ms] { viewers->close_after(*ms); });
            } else {
                QObject::connect(&run, &TeamRun::done, app.get(),
                                 [](int exit_code) { QCoreApplication::exit(exit_code); }, Qt::QueuedConnection);
            }
            run.start();
        } catch (const std::exception& error) {
            // what() alone: the exception's type says nothing to the person reading this.
            std::cerr << "quorix: cannot start: " << error.what() << std::endl;
            return EXIT_FAILED;
        }
        if (viewers) wait_until_closed(*viewers);
        else app->exec();
        // Closing the windows before the end abandons the request.
        code = run.finished() ? run.exit_code() : EXIT_FAILED;
        run.shutdown();
        viewers.reset();
    }
    quorix::agents::Switchyard::instance().shutdown();
    if (!quorix::agents::detail::AgentLLMWorker::wait_for_no_calls(CALLS_END_WAIT_MS)) {
        // A call still runs on a thread of its own, which the process's static destructors would
        // pull the ground from under: the program ends here, with what it printed written out.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code);
    }
    return code;
}
