// The quorix program as a person runs it: a separate process with a fresh HOME, on the replay
// script shipped in the repository and on small scripts of the tests' own. It checks what the
// program promises: the progress lines, the final answer, the exit status (0 done, 1 failed or
// timed out, 2 bad input) and that secrets stay out of what it prints.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "harness/full_disk.h"
#include "harness/loopback_server.h"
#include "harness/temp_dir.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/text.h"

namespace {

using quorix::Json;
using quorix::tests::TempDir;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines;  // standard output, line by line
};

struct Env {
    const char* name;
    std::string value;
};

// Starts the built program with no inherited LLM settings and HOME in `home`.
void start_quorix(QProcess& process, const std::vector<std::string>& args, const std::vector<Env>& env,
                  const std::filesystem::path& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QUORIX_REPLAY_SCRIPT", "QUORIX_API_KEY", "OPENAI_API_KEY", "QUORIX_LOG_LEVEL"})
        environment.remove(name);
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    for (const auto& e : env) environment.insert(e.name, QString::fromStdString(e.value));

    QStringList arguments;
    for (const auto& a : args) arguments << QString::fromStdString(a);
    process.setProcessEnvironment(environment);
    process.start(QUORIX_BINARY, arguments);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Waits for the program's end (killing it past `wait_ms`) and collects what it printed; `out` is
// what was already read of its standard output.
Outcome finish_quorix(QProcess& process, int wait_ms, std::string out = {})
{
    EXPECT_TRUE(process.waitForFinished(wait_ms)) << "quorix did not end in time";
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }

    Outcome outcome;
    outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = std::move(out) + process.readAllStandardOutput().toStdString();
    outcome.err = process.readAllStandardError().toStdString();
    outcome.lines = lines_of(outcome.out);
    return outcome;
}

// Runs the built program with no inherited LLM settings and HOME in `home`, a fresh directory
// when none is given.
Outcome run_quorix(const std::vector<std::string>& args, const std::vector<Env>& env = {},
                   const std::filesystem::path* home = nullptr, int wait_ms = 60000,
                   std::function<void()> in_child = nullptr)
{
    TempDir fresh_home;
    QProcess process;
    if (in_child) process.setChildProcessModifier(in_child);
    start_quorix(process, args, env, home ? *home : fresh_home.path());
    return finish_quorix(process, wait_ms);
}

bool contains(const std::string& text, const std::string& fragment)
{
    return text.find(fragment) != std::string::npos;
}

// Index of the first progress line that shows `status` for a task of `owner`, or -1.
int progress_line(const Outcome& outcome, const std::string& status, const std::string& owner)
{
    for (std::size_t i = 0; i < outcome.lines.size(); ++i) {
        const auto& line = outcome.lines[i];
        if (contains(line, " " + status + " ") && contains(line, " " + owner + " ")) return static_cast<int>(i);
    }
    return -1;
}

Json shipped_script()
{
    auto text = quorix::support::read_file(QUORIX_SHIPPED_SCRIPT);
    if (!text) throw std::runtime_error("cannot read the shipped replay script");
    return quorix::support::parse_json(*text);
}

// The answer of the first rule whose condition `key` contains `fragment`.
std::string answer_of(const Json& script, const std::string& key, const std::string& fragment)
{
    for (const auto& rule : script)
        if (rule.contains(key) && contains(rule[key].get<std::string>(), fragment) && rule.contains("answer"))
            return rule["answer"].get<std::string>();
    throw std::runtime_error("no rule with " + key + " containing " + fragment);
}

// A script file of the test's own, kept as long as the object lives.
class Script {
public:
    explicit Script(const std::string& text) : _path(_dir.path() / "script.json")
    {
        quorix::support::write_file_atomic(_path, text);
    }
    std::string path() const { return _path.string(); }

private:
    TempDir _dir;
    std::filesystem::path _path;
};

TEST(QuorixAsk, ShippedScriptRunsThePlanInDependencyOrderAndPrintsTheFinalAnswer)
{
    const Json script = shipped_script();
    const Outcome run = run_quorix({"ask", "Write a short product announcement"});

    ASSERT_EQ(run.code, 0) << run.out << run.err;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(contains(run.lines.front(), "Answers are replayed from")) << run.lines.front();
    EXPECT_TRUE(contains(run.lines.front(), "demo.json")) << run.lines.front();

    // The three tasks end done, and the analysis, which depends on the writer's draft, is sent
    // only after the draft is done.
    for (const char* owner : {"writer", "analysis", "code_reviewer"})
        EXPECT_GE(progress_line(run, "done", owner), 0) << owner << "\n" << run.out;
    EXPECT_GT(progress_line(run, "dispatched", "analysis"), progress_line(run, "done", "writer")) << run.out;
    EXPECT_EQ(progress_line(run, "failed", "writer"), -1);

    EXPECT_TRUE(contains(run.out, "Project done.")) << run.out;
    EXPECT_TRUE(contains(run.out, "Final answer:\n" + answer_of(script, "system", "Synthesize them"))) << run.out;
}

TEST(QuorixAsk, RequestThatIsNotUtf8IsRepairedAndAnswered)
{
    // The shell hands the bytes over as they are (QProcess would encode its texts first).
    TempDir home;
    const std::string command = std::string("exec \"$0\" ask \"$(printf 'bad \\377\\376\\300 text')\" --timeout 30");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QUORIX_REPLAY_SCRIPT", "QUORIX_API_KEY", "OPENAI_API_KEY", "QUORIX_LOG_LEVEL"})
        environment.remove(name);
    environment.insert("HOME", QString::fromStdString(home.path().string()));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start("/bin/sh", {"-c", QString::fromStdString(command), QUORIX_BINARY});
    ASSERT_TRUE(process.waitForFinished(60000));
    const std::string out = process.readAllStandardOutput().toStdString();
    const std::string err = process.readAllStandardError().toStdString();

    EXPECT_EQ(process.exitCode(), 0) << out << err;
    EXPECT_TRUE(contains(out, "Project done.")) << out;
    EXPECT_TRUE(contains(out, "bad \uFFFD\uFFFD\uFFFD text")) << out;
}

TEST(QuorixAsk, ManagerRunsEveryTaskAndPrintsEachResult)
{
    const Json script = shipped_script();
    const Outcome run = run_quorix({"ask", "Write a short product announcement", "--manager"});

    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Request sent to \"manager\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "Results:")) << run.out;
    EXPECT_TRUE(contains(run.out, answer_of(script, "system", "expert technical writer"))) << run.out;
    EXPECT_TRUE(contains(run.out, answer_of(script, "system", "expert data analyst"))) << run.out;
    EXPECT_TRUE(contains(run.out, answer_of(script, "system", "expert code reviewer"))) << run.out;
    EXPECT_TRUE(contains(run.out, "3 of 3 task(s) done.")) << run.out;
}

TEST(QuorixAsk, ManagerExitsOneUnlessEveryTaskIsDone)
{
    // One entry the manager carries out itself, one for a worker nobody runs.
    Script script(R"([
      {"user": "Produce the task-decomposition JSON plan", "answer": {"project_title": "P", "tasks": [
        {"agent": "manager", "title": "Say hi", "input": "hi"},
        {"agent": "ghost", "title": "Haunt", "input": "boo"}]}},
      {"system": "## Role: Manager", "user": "## Task\nSay hi", "answer": "Hi from the manager."}
    ])");
    const Outcome run = run_quorix({"ask", "Hello", "--manager", "--provider", "replay", "--base-url", script.path()});

    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_GE(progress_line(run, "done", "manager"), 0) << run.out;
    EXPECT_TRUE(contains(run.out, "Hi from the manager.")) << run.out;
    EXPECT_TRUE(contains(run.out, "Error: Agent 'ghost' not available")) << run.out;
    EXPECT_TRUE(contains(run.out, "1 of 2 task(s) done.")) << run.out;
}

TEST(QuorixAsk, HubLogUnderHomeRecordsTheRequestAndTheFinalAnswer)
{
    TempDir home;
    const Outcome run = run_quorix({"ask", "Write a short product announcement", "--hub-log"}, {}, &home.path());
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    const auto log_file = home.path() / ".quorix" / "hub_log" / "messages.ndjson";
    EXPECT_TRUE(contains(run.out, log_file.string())) << run.out;
    auto text = quorix::support::read_file(log_file);
    ASSERT_TRUE(text) << log_file;
    std::vector<Json> messages;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        messages.push_back(quorix::support::parse_json(text->substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front()["sender"], "user");
    EXPECT_EQ(messages.front()["receiver"], "main");
    EXPECT_EQ(messages.front()["payload"]["task"], "Write a short product announcement");
    EXPECT_EQ(messages.back()["receiver"], "user");
    EXPECT_EQ(messages.back()["type"], "response");
    EXPECT_EQ(messages.back()["payload"]["context"], "Synthesis complete");
}

TEST(QuorixAsk, AHubLogThatCannotBeWrittenStaysInWholeLinesAndIsReportedOnce)
{
    // The log file already holds what earlier runs wrote; the disk takes no line more, while the
    // smaller blackboard files still fit. The request is answered all the same, and the one line
    // about the lost log lines does not change that.
    TempDir home;
    const auto log_file = home.path() / ".quorix" / "hub_log" / "messages.ndjson";
    quorix::support::make_dirs(log_file.parent_path());
    std::string earlier;
    while (earlier.size() < 256 * 1024)
        earlier += quorix::support::dump_line(Json{{"id", std::to_string(earlier.size())}, {"padding", std::string(200, 'p')}}) + "\n";
    quorix::support::write_file_atomic(log_file, earlier);
    const rlim_t limit = earlier.size() + 100;

    const Outcome run = run_quorix({"ask", "Write a short product announcement", "--hub-log"}, {}, &home.path(), 60000,
                                   [limit] { quorix::tests::FullDisk::apply(limit); });

    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Project done.")) << run.out;
    std::vector<std::string> warnings;
    for (const auto& line : run.lines)
        if (contains(line, "hub log")) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << run.out;
    EXPECT_TRUE(contains(warnings[0], "Warning: the hub log is incomplete: ")) << warnings[0];
    EXPECT_TRUE(contains(warnings[0], " message(s) could not be written to " + log_file.string())) << warnings[0];
    EXPECT_EQ(quorix::support::read_file(log_file), earlier);
}

TEST(QuorixAsk, AHubLogLockedByAnotherProcessCostsItsLinesNotTheRun)
{
    // This test holds the log file's lock for the whole run, as another process of the user's (a
    // stopped one, say) or another user could. The run goes on without its log lines, long before
    // its time-out, and says so once; "main" and the manager alike.
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "--manager" : "main");
        TempDir home;
        const auto log_file = home.path() / ".quorix" / "hub_log" / "messages.ndjson";
        quorix::support::make_dirs(log_file.parent_path());
        const int holder = ::open(log_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        std::vector<std::string> args = {"ask", "Write a short product announcement", "--hub-log", "--timeout", "20"};
        if (manager) args.push_back("--manager");
        const auto start = std::chrono::steady_clock::now();
        const Outcome run = run_quorix(args, {}, &home.path(), 30000);
        const auto took = std::chrono::steady_clock::now() - start;
        ::close(holder);

        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, manager ? "3 of 3 task(s) done." : "Project done.")) << run.out;
        EXPECT_LT(took, std::chrono::seconds(20)) << run.out;
        std::vector<std::string> warnings;
        for (const auto& line : run.lines)
            if (contains(line, "hub log")) warnings.push_back(line);
        EXPECT_EQ(warnings.size(), 1u) << run.out;
        for (const auto& warning : warnings)
            EXPECT_TRUE(contains(warning, " message(s) could not be written to " + log_file.string())) << warning;
        EXPECT_EQ(quorix::support::read_file(log_file), "");
    }
}

TEST(QuorixAsk, WhatARunStoresUnderHomeIsTheOwnersAlone)
{
    // Under a umask that lets every bit through, a run that stores all it can (projects, the hub
    // log, the agents' identity files) leaves nothing under ~/.quorix that others may read.
    TempDir home;
    const Outcome run = run_quorix({"ask", "Write a short product announcement", "--hub-log"}, {}, &home.path(), 60000,
                                   [] { ::umask(0); });
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    std::size_t files = 0;
    const auto data = home.path() / ".quorix";
    EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        const auto perms = entry.symlink_status().permissions();
        EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << entry.path();
        if (entry.is_regular_file()) ++files;
    }
    EXPECT_TRUE(std::filesystem::exists(data / "hub_log" / "messages.ndjson"));
    EXPECT_GE(files, 2u) << "the run stored next to nothing";
}

// A plan of one writer task whose worker fails for good, and optionally an analysis task that
// waits for it and so can never start.
std::string failing_plan_script(bool with_blocked_task)
{
    Json tasks = Json::array();
    tasks.push_back({{"agent", "writer"}, {"title", "Draft it"}, {"input", "x"}, {"depends_on", Json::array()}});
    if (with_blocked_task)
        tasks.push_back({{"agent", "analysis"}, {"title", "Check it"}, {"input", "y"}, {"depends_on", {0}}});
    Json rules = Json::array();
    rules.push_back({{"system", "You are the Orchestrator agent"}, {"answer", {{"tasks", tasks}}}});
    rules.push_back({{"user", "## Task\nDraft it"}, {"error", "invalid api key"}});
    return quorix::support::dump_indented(rules);
}

TEST(QuorixAsk, FailedProjectExitsOne)
{
    Script script(failing_plan_script(false));
    const Outcome run = run_quorix({"ask", "Draft it", "--provider", "replay", "--base-url", script.path()});

    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.lines.front(), "Answers are replayed from " + script.path())) << run.out;
    EXPECT_GE(progress_line(run, "failed", "writer"), 0) << run.out;
    EXPECT_TRUE(contains(run.out, "invalid api key")) << run.out;
    EXPECT_TRUE(contains(run.out, "Project failed.")) << run.out;
}

TEST(QuorixAsk, AFullDiskIsReportedAndExitsOneLongBeforeTheTimeout)
{
    // A disk that fills up, as a file size limit on the program. A save the request cannot go on
    // without (its project, its tasks, the writer's result or failure) ends it at once with the
    // reason; a lost save it can do without (the checkpoint of the results) still lets the answer
    // through. Either way the run is no success. The time-out is far beyond the test's wait for
    // the program.
    struct Case {
        const char* name;
        rlim_t file_size_limit;
        std::size_t answer_size;  // of the writer's answer, or of its error text
        bool manager;
        std::vector<std::string> printed;
        bool writer_fails = false;
    };
    const Case cases[] = {
        {"checkpoint lost", 14000, 5000, false, {"Project done.", "Final answer:\nShort final answer."}},
        {"result lost", 6000, 8000, false,
         {"The request failed: Request stopped: the blackboard could not save the result of task ", "File too large"}},
        {"project lost", 0, 10, false,
         {"The request failed: Request could not be started: the blackboard could not save the project ("}},
        {"manager's project lost", 0, 10, true,
         {"The request failed: Request could not be started: the blackboard could not save the project ("}},
        {"manager's task lost", 500, 10, true,
         {"The request failed: Request could not be started: the blackboard could not save task 'Draft it' ("}},
        {"manager's result lost", 6000, 8000, true,
         {"The request failed: Request stopped: the blackboard could not save the result of task ", "File too large"}},
        {"worker's failure under the manager lost", 6000, 8000, true,
         {"The request failed: Request stopped: the blackboard could not save the failure of task ", "File too large"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json plan = {{"tasks", {{{"agent", "writer"}, {"title", "Draft it"}, {"input", "x"}}}}};
        Json rules = Json::array();
        rules.push_back({{"system", "Synthesize them into a"}, {"answer", "Short final answer."}});
        rules.push_back({{"system", "You are the Orchestrator agent"}, {"answer", plan}});
        rules.push_back({{"user", "Produce the task-decomposition JSON plan"}, {"answer", plan}});
        if (c.writer_fails)  // a permanent error, not tried again
            rules.push_back({{"user", "## Task\nDraft it"}, {"error", "invalid api key " + std::string(c.answer_size, 'e')}});
        else
            rules.push_back({{"user", "## Task\nDraft it"}, {"answer", std::string(c.answer_size, 'w')}});
        Script script(quorix::support::dump_indented(rules));
        std::vector<std::string> args = {"ask", "Draft it", "--provider", "replay", "--base-url", script.path(),
                                         "--timeout", "600"};
        if (c.manager) args.push_back("--manager");
        const rlim_t limit = c.file_size_limit;
        const Outcome run = run_quorix(args, {}, nullptr, 60000, [limit] { quorix::tests::FullDisk::apply(limit); });

        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "Blackboard._save: ")) << run.err;
        for (const std::string& text : c.printed) EXPECT_TRUE(contains(run.out, text)) << text << "\n" << run.out;
        EXPECT_TRUE(contains(run.out, "save(s) of the blackboard failed")) << run.out;
    }
}

TEST(QuorixAsk, StalledRequestEndsAtTheTimeoutWithExitOne)
{
    // The analysis waits for a writer task that failed for good: only the session's 300 s
    // watchdog would end it, so the program's own time limit does.
    Script script(failing_plan_script(true));
    const Outcome run = run_quorix({"ask", "Draft and check it", "--timeout", "1"}, {{"QUORIX_REPLAY_SCRIPT", script.path()}});

    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Timed out after 1 s")) << run.out;
    EXPECT_GE(progress_line(run, "pending", "analysis"), 0) << run.out;
    EXPECT_EQ(progress_line(run, "dispatched", "analysis"), -1) << run.out;
}

// A run of the program with how long it went on after printing `marker`: the time its shutdown
// takes, whatever its start-up cost on a loaded machine or in a sanitizer build.
struct TimedOutcome {
    Outcome outcome;
    std::chrono::steady_clock::duration after_marker;
};

// `before_marker`, when given, gets how long the program ran before it printed `marker`.
TimedOutcome timed_run(const std::vector<std::string>& args, const std::string& marker,
                       const std::vector<Env>& env = {}, std::function<void()> in_child = nullptr,
                       std::chrono::steady_clock::duration* before_marker = nullptr)
{
    TempDir home;
    QProcess process;
    if (in_child) process.setChildProcessModifier(in_child);
    start_quorix(process, args, env, home.path());
    const auto started = std::chrono::steady_clock::now();
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < give_up &&
           process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput().toStdString();
    }
    const auto printed = std::chrono::steady_clock::now();
    Outcome outcome = finish_quorix(process, 60000, std::move(out));
    if (before_marker) *before_marker = printed - started;
    return {std::move(outcome), std::chrono::steady_clock::now() - printed};
}

TEST(QuorixAsk, CallsStillWaitingForASilentServerDoNotDelayTheExit)
{
    // The plan comes back at once; each worker's call then waits on a server that never answers.
    // The run ends at its time-out, and each waiting call ends with it.
    quorix::tests::LoopbackServer* self = nullptr;
    quorix::tests::LoopbackServer server([&self](const httplib::Request& request, httplib::Response& response) {
        if (!contains(request.body, "You are the Orchestrator agent")) {
            self->hold(std::chrono::seconds(30));
            return;
        }
        Json tasks = Json::array();
        for (const char* agent : {"writer", "analysis", "code_reviewer"})
            tasks.push_back({{"agent", agent}, {"title", std::string("Part for ") + agent}, {"input", "x"}});
        response.set_content(quorix::tests::completion(Json{{"tasks", tasks}}.dump()).dump(), "application/json");
    });
    self = &server;
    const auto [run, shutdown] = timed_run({"ask", "Hello", "--provider", "openai", "--model", "m", "--base-url",
                                        server.base_url(), "--timeout", "1"},
                                       "Timed out after 1 s");

    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Timed out after 1 s")) << run.out;
    EXPECT_GE(progress_line(run, "running", "code_reviewer"), 0) << run.out;
    EXPECT_LT(shutdown, std::chrono::seconds(3)) << run.out;
}

// The system text of the planning call of "main", and the user text of the manager's.
const std::string MAIN_PLANS = "You are the Orchestrator agent";
const std::string MANAGER_PLANS = "Produce the task-decomposition JSON plan";

// A plan of `count` tasks "Part <i>", spread over the four workers.
Json plan_of(std::size_t count)
{
    static const char* const workers[] = {"writer", "analysis", "code_reviewer", "coder"};
    Json tasks = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        tasks.push_back({{"agent", workers[i % 4]}, {"title", "Part " + std::to_string(i)}, {"input", "x"}});
    return {{"project_title", "Large plan"}, {"tasks", tasks}};
}

std::size_t lines_with(const Outcome& outcome, const std::string& fragment)
{
    std::size_t count = 0;
    for (const auto& line : outcome.lines) count += contains(line, fragment);
    return count;
}

TEST(QuorixAsk, APlanOfThousandsOfTasksRunsItsFirst32AndSaysHowManyAreLeftOut)
{
    const Json plan = plan_of(3000);
    Json rules = Json::array();
    rules.push_back({{"system", "Synthesize them into a"}, {"answer", "Short final answer."}});
    rules.push_back({{"system", MAIN_PLANS}, {"answer", plan}});
    rules.push_back({{"user", MANAGER_PLANS}, {"answer", plan}});
    rules.push_back({{"user", "## Task\nPart "}, {"answer", "Done."}});
    Script script(quorix::support::dump_indented(rules));
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "manager" : "main");
        std::vector<std::string> args = {"ask", "Do it all", "--provider", "replay", "--base-url", script.path(),
                                         "--timeout", "60"};
        if (manager) args.push_back("--manager");
        const auto started = std::chrono::steady_clock::now();
        const Outcome run = run_quorix(args);

        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(run.code, 0) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
        EXPECT_EQ(lines_with(run, "  2968 plan tasks left out: a plan may have at most 32"), 1u) << run.out.substr(0, 2000);
        // A line per change of each of the 32 tasks, and no more.
        EXPECT_EQ(lines_with(run, " pending "), 32u);
        EXPECT_EQ(lines_with(run, " done "), 32u);
        EXPECT_LT(run.lines.size(), 300u);
        if (manager)
            EXPECT_TRUE(contains(run.out, "32 of 32 task(s) done.")) << run.out.substr(0, 2000);
        else
            EXPECT_TRUE(contains(run.out, "Project done.\nFinal answer:\nShort final answer.")) << run.out.substr(0, 2000);
    }
}

TEST(QuorixAsk, IdentityFilesAndAHubLogThatAreNoRegularFilesCostWarningsNotTheRun)
{
    // Named pipes that no one writes or reads, or links to /dev/zero, where the program reads its
    // agents' identity files (before any time-out runs) and appends its hub log. The writer's
    // result of 200 KB is larger than a pipe's buffer.
    Json rules = Json::array();
    rules.push_back({{"system", "Synthesize them into a"}, {"answer", "Short final answer."}});
    rules.push_back({{"system", MAIN_PLANS},
                     {"answer", {{"tasks", {{{"agent", "writer"}, {"title", "Draft it"}, {"input", "x"}}}}}}});
    rules.push_back({{"user", "## Task\nDraft it"}, {"answer", std::string(200 * 1024, 'w')}});
    Script script(quorix::support::dump_indented(rules));
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "named pipes" : "links to /dev/zero");
        TempDir home;
        const auto data = home.path() / ".quorix";
        const std::filesystem::path places[] = {data / "agents" / "main" / "IDENTITY.md",
                                                data / "agents" / "writer" / "SOUL.md",
                                                data / "hub_log" / "messages.ndjson"};
        for (const auto& place : places) {
            quorix::support::make_dirs(place.parent_path());
            if (pipe)
                ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
            else
                std::filesystem::create_symlink("/dev/zero", place);
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome run = run_quorix({"ask", "Draft it", "--provider", "replay", "--base-url", script.path(),
                                        "--hub-log", "--timeout", "20"},
                                       {}, &home.path(), 30000);

        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(run.code, 0) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
        EXPECT_TRUE(contains(run.out, "Project done.\nFinal answer:\nShort final answer.")) << run.out.substr(0, 2000);
        for (const auto& place : {places[0], places[1]})
            EXPECT_TRUE(contains(run.err, "WorkerAgent: could not read " + place.string() + ": not a regular file"))
                << run.err.substr(0, 2000);
        EXPECT_EQ(lines_with(run, "Warning: the hub log is incomplete: "), 1u) << run.out.substr(0, 2000);
        EXPECT_TRUE(contains(run.err, "could not be written to " + places[2].string() + ": not a regular file"))
            << run.err.substr(0, 2000);
    }
}

TEST(QuorixAsk, TheTimeOutFiresWhileALargePlanIsTakenInAndTheProgramEndsAtOnce)
{
    // The plan of 3,000 tasks comes back at once; every worker's call then waits on a server that
    // does not answer. Taking the plan in must leave the time-out free to fire on time. The
    // time-out is long enough for a sanitizer build on a busy machine to take the plan in first.
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "manager" : "main");
        quorix::tests::LoopbackServer* self = nullptr;
        const std::string plan = plan_of(3000).dump();
        quorix::tests::LoopbackServer server([&](const httplib::Request& request, httplib::Response& response) {
            if (!contains(request.body, MAIN_PLANS) && !contains(request.body, MANAGER_PLANS)) {
                self->hold(std::chrono::seconds(30));
                return;
            }
            response.set_content(quorix::tests::completion(plan).dump(), "application/json");
        });
        self = &server;
        std::vector<std::string> args = {"ask", "Do it all", "--provider", "openai", "--model", "m", "--base-url",
                                          server.base_url(), "--timeout", "4"};
        if (manager) args.push_back("--manager");
        std::chrono::steady_clock::duration before{};
        const auto [run, shutdown] = timed_run(args, "Timed out after 4 s", {}, nullptr, &before);

        EXPECT_EQ(run.code, 1) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
        EXPECT_TRUE(contains(run.out, "Timed out after 4 s")) << run.out.substr(0, 2000);
        EXPECT_LT(before, std::chrono::seconds(10));
        EXPECT_LT(shutdown, std::chrono::seconds(3));
        EXPECT_EQ(lines_with(run, "  2968 plan tasks left out: a plan may have at most 32"), 1u);
        EXPECT_EQ(lines_with(run, " pending "), 32u);
        EXPECT_LE(server.requests(), 5);  // the plan, and one call of each worker at a time
    }
}

TEST(QuorixAsk, CallsStillReadingAnAnswerDoNotDelayTheExit)
{
    // Each worker's call gets an answer that takes long to read (a map of 150,000 keys), and
    // reading cannot be cancelled: the program ends all the same, right after its time-out.
    std::string slow = "{";
    for (int i = 0; i < 150'000; ++i) slow += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    slow += "}";
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "manager" : "main");
        const std::string plan = plan_of(4).dump();
        quorix::tests::LoopbackServer server([&](const httplib::Request& request, httplib::Response& response) {
            const bool planning = contains(request.body, MAIN_PLANS) || contains(request.body, MANAGER_PLANS);
            response.set_content(planning ? quorix::tests::completion(plan).dump() : slow, "application/json");
        });
        // Long enough for the answers to have arrived (they take a second or so), far too short to
        // read them.
        std::vector<std::string> args = {"ask", "Do it all", "--provider", "openai", "--model", "m", "--base-url",
                                          server.base_url(), "--timeout", "3"};
        if (manager) args.push_back("--manager");
        const auto [run, shutdown] = timed_run(args, "Timed out after 3 s");

        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Timed out after 3 s")) << run.out;
        EXPECT_LT(shutdown, std::chrono::seconds(3)) << run.out;
    }
}

TEST(QuorixAsk, AgentNamesFromAPlanArePrintedAndLoggedCut)
{
    // Eight entries that name agents of 100,000 characters each. "main" gives their tasks to
    // "analysis" (and logs each name it did not know), the manager fails them (and prints each
    // owner on its lines): either way each name shows, cut.
    Json tasks = Json::array();
    for (int i = 0; i < 8; ++i)
        tasks.push_back({{"agent", std::string(100'000, static_cast<char>('a' + i))}, {"title", "Part " + std::to_string(i)}});
    const Json plan = {{"tasks", tasks}};
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "manager" : "main");
        Json rules = Json::array();
        rules.push_back({{"system", "Synthesize them into a"}, {"answer", "Short final answer."}});
        rules.push_back({{manager ? "user" : "system", manager ? MANAGER_PLANS : MAIN_PLANS}, {"answer", plan}});
        rules.push_back({{"user", "## Task\nPart "}, {"answer", "Done."}});
        Script script(quorix::support::dump_line(rules));
        std::vector<std::string> args = {"ask", "Do it", "--provider", "replay", "--base-url", script.path()};
        if (manager) args.push_back("--manager");
        const Outcome run = run_quorix(args);

        EXPECT_EQ(run.code, manager ? 1 : 0) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
        EXPECT_LT(run.out.size(), 64u * 1024) << run.out.substr(0, 2000);
        EXPECT_LT(run.err.size(), 64u * 1024) << run.err.substr(0, 2000);
        const std::string shown = manager ? std::string(39, 'h') + "…" : "'" + std::string(78, 'h') + "…";
        EXPECT_TRUE(contains(manager ? run.out : run.err, shown)) << (manager ? run.out : run.err).substr(0, 2000);
    }
}

TEST(QuorixAsk, AFailedSynthesisAnswersWithWhatTheWorkersDidAndSaysWhyOnce)
{
    // The draft, then its review, both done; the check fails for good; the last call, the
    // synthesis, fails with a server error.
    Json tasks = Json::array();
    tasks.push_back({{"agent", "writer"}, {"title", "Draft it"}, {"depends_on", Json::array()}});
    tasks.push_back({{"agent", "code_reviewer"}, {"title", "Review it"}, {"depends_on", {0}}});
    tasks.push_back({{"agent", "analysis"}, {"title", "Check it"}, {"depends_on", Json::array()}});
    Json rules = Json::array();
    rules.push_back({{"system", "Synthesize them into a"}, {"error", "LLM request failed: server error (HTTP 500): upstream crashed"}});
    rules.push_back({{"system", MAIN_PLANS}, {"answer", {{"tasks", tasks}}}});
    rules.push_back({{"user", "## Task\nDraft it"}, {"answer", "The draft."}});
    rules.push_back({{"user", "## Task\nReview it"}, {"answer", "The review."}});
    rules.push_back({{"user", "## Task\nCheck it"}, {"error", "invalid api key"}});
    Script script(quorix::support::dump_line(rules));
    const Outcome run = run_quorix({"ask", "Write it up", "--provider", "replay", "--base-url", script.path()});

    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Project done.\nFinal answer:\nThe draft.\n\nThe review.\n\n"
                                  "[Error]: [After 1 attempt(s)] invalid api key\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "HTTP 500")) << run.out;
    std::vector<std::string> told;
    for (const std::string& line : lines_of(run.err))
        if (contains(quorix::support::to_lower(line), "synthesis")) told.push_back(line);
    ASSERT_EQ(told.size(), 1u) << run.err;
    EXPECT_TRUE(contains(told.front(), "server error (HTTP 500): upstream crashed")) << run.err;
}

TEST(QuorixAskAsync, ACallStillWaitingForASilentServerDoesNotDelayTheExit)
{
    quorix::tests::LoopbackServer server(quorix::tests::LoopbackServer::Silent{});
    const auto [run, shutdown] = timed_run({"ask", "--async", "Hello", "--provider", "openai", "--model", "m",
                                        "--base-url", server.base_url(), "--timeout", "1"},
                                       "Timed out after 1 s");

    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Timed out after 1 s")) << run.out;
    EXPECT_EQ(server.requests(), 1);
    EXPECT_LT(shutdown, std::chrono::seconds(3)) << run.out;
}

TEST(QuorixAskAsync, ATimeOutEndsTheRunWhateverIsStillRunning)
{
    // Standard error is a pipe of one page that nobody reads: the first long log line (a failed
    // call's error text) blocks the loop's thread in its write, which no cancellation ends (nor
    // would it end a parse of a large answer). The run ends at its time-out all the same.
    int stderr_pipe[2];
    ASSERT_EQ(::pipe2(stderr_pipe, O_CLOEXEC), 0);
    ::fcntl(stderr_pipe[1], F_SETPIPE_SZ, 4096);
    const int write_end = stderr_pipe[1];
    Script script(R"([{"system": "decompose the user's request", "answer": {"requires_delegation": true,
                        "plan": [{"agent": "coder", "task": "Write it"}]}},
                       {"system": "routing controller", "answer": {"action": "execute"}},
                       {"system": "You are coder,", "error": ")" + std::string(16'384, 'x') + R"("}])");
    const auto [run, shutdown] = timed_run({"ask", "--async", "Write f", "--timeout", "1"}, "Timed out after 1 s",
                                           {{"QUORIX_REPLAY_SCRIPT", script.path()}},
                                           [write_end] { ::dup2(write_end, STDERR_FILENO); });
    ::close(stderr_pipe[0]);
    ::close(stderr_pipe[1]);

    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_TRUE(contains(run.out, "→ delegated to coder")) << run.out;
    EXPECT_TRUE(contains(run.out, "Timed out after 1 s")) << run.out;
    EXPECT_LT(shutdown, std::chrono::seconds(3)) << run.out;
}

TEST(QuorixAsk, SecretsStayOutOfWhatItPrints)
{
    // Nothing listens on port 1, so the run fails quickly; what it prints must show neither the
    // API key nor the password in the URL.
    const std::string key = "sk-test-7c1f9a";
    const Outcome run = run_quorix({"ask", "Hello", "--provider", "openai", "--model", "m", "--base-url",
                                    "http://user:pa55word@127.0.0.1:1/v1", "--timeout", "0.5"},
                                   {{"QUORIX_API_KEY", key}, {"QUORIX_LOG_LEVEL", "debug"}});

    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.lines.front(), "Asking model m through provider openai at http://127.0.0.1:1/v1"))
        << run.lines.front();
    for (const std::string& secret : {key, std::string("pa55word")}) {
        EXPECT_FALSE(contains(run.out, secret)) << run.out;
        EXPECT_FALSE(contains(run.err, secret)) << run.err;
    }
}

TEST(QuorixAsk, UnusableDataDirectoryGetsOneErrorLineAndExitOne)
{
    // HOME names a file, so ~/.quorix cannot be made.
    TempDir dir;
    const auto home = dir.path() / "not-a-directory";
    quorix::support::write_file_atomic(home, "x");
    const Outcome run = run_quorix({"ask", "Hello"}, {}, &home);

    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, "quorix: cannot start: ")) << run.err;
    EXPECT_TRUE(contains(run.err, (home / ".quorix").string())) << run.err;
    EXPECT_FALSE(contains(run.err, "std::")) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
}

TEST(QuorixAsk, HelpExplainsTheOptions)
{
    const Outcome run = run_quorix({"--help"});
    EXPECT_EQ(run.code, 0);
    for (const char* word : {"quorix ask", "--provider", "--model", "--base-url", "--temperature", "--max-tokens",
                             "--hub-log", "--timeout", "--gui", "--manager", "QUORIX_API_KEY", "OPENAI_API_KEY", "HOME",
                             "quorix view"})
        EXPECT_TRUE(contains(run.out, word)) << word;
}

struct BadInput {
    std::vector<std::string> args;
    std::string expected;  // a fragment of the error line
    std::string script;    // when set: a script file with this text becomes QUORIX_REPLAY_SCRIPT
    std::vector<Env> env = {};
};

// No display at all: what --gui meets over ssh or in a container.
const std::vector<Env> NO_DISPLAY = {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

TEST(QuorixAsk, BadInputGetsOneErrorLineAndExitTwo)
{
    const std::vector<BadInput> cases = {
        {{}, "missing command", ""},
        {{"frobnicate", "x"}, "unknown command 'frobnicate'", ""},
        {{"--manager", "x"}, "missing command", ""},
        {{"ask"}, "missing request", ""},
        {{"ask", "  "}, "the request is empty", ""},
        {{"ask", "x", "--bogus"}, "unknown option '--bogus'", ""},
        {{"ask", "x", "y"}, "unexpected argument 'y'", ""},
        {{"ask", "x", "--timeout"}, "--timeout needs a value", ""},
        {{"ask", "x", "--timeout", "soon"}, "--timeout expects a number, got 'soon'", ""},
        {{"ask", "x", "--timeout=0"}, "--timeout must be a positive number", ""},
        {{"ask", "x", "--temperature", "warm"}, "--temperature expects a number", ""},
        {{"ask", "x", "--max-tokens", "1.5"}, "--max-tokens expects a whole number", ""},
        {{"ask", "x", "--max-tokens", "0"}, "--max-tokens must be at least 1", ""},
        {{"ask", "x", "--max-tokens", "99999999999"}, "--max-tokens 99999999999 is too large", ""},
        {{"ask", "x", "--provider", "opnai", "--model", "m"}, "unknown provider 'opnai'", ""},
        {{"ask", "x", "--provider", "openai"}, "--provider openai needs --model", ""},
        {{"ask", "x", "--gui"}, "--gui needs a display", "", NO_DISPLAY},
        {{"view"}, "quorix view needs a display", "", NO_DISPLAY},
        {{"view", "now"}, "unexpected argument 'now': quorix view takes none", ""},
        {{"ask", "x", "--manager=yes"}, "--manager takes no value", ""},
        {{"ask", "x", "--async", "--manager"}, "--async cannot be combined with --manager", ""},
        {{"ask", "x", "--gui", "--async"}, "--async cannot be combined with --gui", ""},
        {{"ask", "x", "--async", "--hub-log"}, "--async cannot be combined with --hub-log", ""},
        {{"ask", "x", "--api-key", "sk-1"}, "never taken from the command line", ""},
        {{"ask", "x", "--provider", "replay", "--base-url", "/nonexistent/script.json"}, "/nonexistent/script.json", ""},
        {{"ask", "x"}, "replay script", "[{\"answer\": "},
        {{"ask", "x"}, "replay script", "{\"rules\": []}"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "] ";
        std::unique_ptr<Script> script;
        std::vector<Env> env = c.env;
        if (!c.script.empty()) {
            script = std::make_unique<Script>(c.script);
            env.push_back({"QUORIX_REPLAY_SCRIPT", script->path()});
        }
        const Outcome run = run_quorix(c.args, env);
        EXPECT_EQ(run.code, 2) << shown << run.out << run.err;
        EXPECT_TRUE(run.out.empty()) << shown << run.out;
        EXPECT_TRUE(contains(run.err, "quorix: ")) << shown << run.err;
        EXPECT_TRUE(contains(run.err, c.expected)) << shown << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << shown << "not one line: " << run.err;
    }
}

// A virtual X display of the test's own on a free display number, stopped at the end.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        if (xvfb.isEmpty()) return;
        // Xvfb picks a free display number itself, under its own lock, and writes it to standard
        // output once it accepts clients: tests running at once never share one display.
        _process.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        if (!_process.waitForStarted(5000)) return;
        QByteArray number;
        (void)QTest::qWaitFor(
            [&] {
                number += _process.readAllStandardOutput();
                return number.contains('\n') || _process.state() == QProcess::NotRunning;
            },
            10000);
        if (_process.state() == QProcess::Running && number.contains('\n'))
            _name = ":" + number.trimmed().toStdString();
    }
    ~VirtualDisplay()
    {
        if (_process.state() == QProcess::NotRunning) return;
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    // ":N", or empty when no display could be started.
    const std::string& name() const { return _name; }

private:
    QProcess _process;
    std::string _name;
};

// The program on the display: no offscreen platform, and its windows closed by the program's
// test hook shortly after the run (or, for view, after they opened).
std::vector<Env> on_display(const VirtualDisplay& display)
{
    return {{"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}, {"DISPLAY", display.name()},
            {"QUORIX_GUI_AUTOCLOSE_MS", "300"}};
}

TEST(QuorixGui, WindowsOnADisplayEndWithTheRunsExitStatus)
{
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";

    const Outcome answered = run_quorix({"ask", "Write a short product announcement", "--gui"}, on_display(display));
    EXPECT_EQ(answered.code, 0) << answered.out << answered.err;
    EXPECT_TRUE(contains(answered.out, "Project done.")) << answered.out;
    EXPECT_TRUE(contains(answered.out, "Final answer:")) << answered.out;

    Script script(failing_plan_script(false));
    std::vector<Env> env = on_display(display);
    env.push_back({"QUORIX_REPLAY_SCRIPT", script.path()});
    const Outcome failed = run_quorix({"ask", "Draft it", "--gui"}, env);
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    EXPECT_TRUE(contains(failed.out, "Project failed.")) << failed.out;
}

TEST(QuorixGui, WindowsStayOpenAfterTheAnswer)
{
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";

    TempDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QUORIX_REPLAY_SCRIPT", "QUORIX_GUI_AUTOCLOSE_MS", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"})
        environment.remove(name);
    environment.insert("HOME", QString::fromStdString(home.path().string()));
    environment.insert("DISPLAY", QString::fromStdString(display.name()));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QUORIX_BINARY, {"ask", "Write a short product announcement", "--gui"});
    std::string out;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            out += process.readAllStandardOutput().toStdString();
            return contains(out, "Final answer:") || process.state() == QProcess::NotRunning;
        },
        30000));
    EXPECT_TRUE(contains(out, "Final answer:")) << out;
    // Nobody closed the windows: the program is still there.
    EXPECT_FALSE(process.waitForFinished(1000));
    process.kill();
    process.waitForFinished();
}

TEST(QuorixGui, ViewShowsWhatIsStoredAndEndsWhenClosed)
{
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";

    TempDir home;
    const Outcome run = run_quorix({"ask", "Write a short product announcement"}, {}, &home.path());
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const Outcome view = run_quorix({"view"}, on_display(display), &home.path());
    EXPECT_EQ(view.code, 0) << view.out << view.err;
    EXPECT_TRUE(view.out.empty()) << view.out;
}

}  // namespace

// ---- the async core ----------------------------------------------------------------------------

// Index of the first output line that contains `fragment`, or -1.
int line_with(const Outcome& outcome, const std::string& fragment, int from = 0)
{
    for (std::size_t i = static_cast<std::size_t>(from); i < outcome.lines.size(); ++i)
        if (contains(outcome.lines[i], fragment)) return static_cast<int>(i);
    return -1;
}

TEST(QuorixAskAsync, ShippedScriptPlansForCoderAndReviewerRevisesOnceAndApproves)
{
    const Outcome run = run_quorix({"ask", "--async", "Write a palindrome check in Python"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.lines.front(), "async_demo.json")) << run.lines.front();
    const int coder = line_with(run, "→ delegated to coder: ");
    const int reviewer = line_with(run, "→ delegated to code_reviewer: ");
    const int revise = line_with(run, "? decision: revise");
    const int approve = line_with(run, "? decision: approve");
    const int final_answer = line_with(run, "Final answer:");
    ASSERT_GE(coder, 0) << run.out;
    EXPECT_GT(reviewer, coder);
    EXPECT_GT(line_with(run, "← result from coder: ", coder), coder);
    EXPECT_GT(revise, reviewer);
    EXPECT_GT(line_with(run, "→ delegated to coder: Revise your previous output", revise), revise);
    EXPECT_GT(approve, revise);
    EXPECT_GT(line_with(run, "✓ iteration 2 complete"), revise);
    EXPECT_GT(final_answer, approve);
    EXPECT_TRUE(contains(run.out, "approved it.")) << run.out;
}

TEST(QuorixAskAsync, RunsThroughAnOpenAiCompatibleServer)
{
    // The server answers each chat by the kind its system prompt shows.
    quorix::tests::LoopbackServer server([](const httplib::Request& request, httplib::Response& response) {
        const Json body = Json::parse(request.body);
        const std::string system = body["messages"][0]["content"].get<std::string>();
        std::string answer = "done";
        if (contains(system, "decompose the user's request"))
            answer = R"({"requires_delegation": true, "plan": [{"agent": "coder", "task": "Write it"}], "direct_answer": ""})";
        else if (contains(system, "routing controller")) answer = R"({"action": "execute", "target_agent": "", "reason": "mine"})";
        else if (contains(system, "loop controller")) answer = R"({"action": "approve", "feedback": "", "reason": "fine"})";
        else if (contains(system, "Synthesize them into")) answer = "The summed-up answer.";
        else if (contains(system, "You are coder,")) answer = "def f(): pass";
        response.set_content(quorix::tests::completion(answer).dump(), "application/json");
    });
    const Outcome run = run_quorix({"ask", "--async", "Write f", "--provider", "openai", "--model", "test-model",
                                    "--base-url", server.base_url()},
                                   {{"QUORIX_API_KEY", "sk-secret-402"}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_GE(line_with(run, "← result from coder: def f(): pass"), 0) << run.out;
    EXPECT_EQ(run.lines.back(), "The summed-up answer.");
    // plan, route, task, decision, summary
    EXPECT_EQ(server.requests(), 5);
    const Json last = Json::parse(server.last_request().body);
    EXPECT_EQ(last["model"], "test-model");
    EXPECT_EQ(server.last_request().get_header_value("Authorization"), "Bearer sk-secret-402");
    EXPECT_FALSE(contains(run.out + run.err, "sk-secret-402"));
}

TEST(QuorixAskAsync, EachEndingOfTheRunIsToldAndGivesItsExitStatus)
{
    const std::string route = R"({"system": "routing controller", "answer": {"action": "execute", "target_agent": "", "reason": "mine"}})";
    const std::string coder = R"({"system": "You are coder,", "answer": "def f(): pass"})";
    const std::string summary = R"({"system": "Synthesize them into", "answer": "Summed up."})";
    auto decide = [](const std::string& action) {
        return R"({"system": "loop controller", "answer": {"action": ")" + action + R"(", "feedback": "more", "reason": "r"}})";
    };
    auto plan = [](const std::string& plan_json) {
        return R"({"system": "decompose the user's request", "answer": )" + plan_json + "}";
    };
    // coder passes its task on to `target`; any other agent does its own.
    auto coder_passes_to = [](const std::string& target) {
        return R"({"system": "routing controller for agent \"coder\"", "answer": {"action": "delegate", "target_agent": ")" +
            target + R"(", "reason": "theirs"}})";
    };
    const std::string coder_step = plan(R"({"requires_delegation": true, "plan": [{"agent": "coder", "task": "Write it"}]})");
    // A plan far past the bound of steps delegated: only the bound's worth goes out. (The replay
    // provider reads its script at each call, so the plan is not made larger here.)
    std::string many_steps = R"({"requires_delegation": true, "plan": [)";
    for (int i = 0; i < 1'000; ++i) many_steps += std::string(i ? ", " : "") + R"({"agent": "coder", "task": "Write it"})";
    many_steps += "]}";
    // A plan over the bound of JSON values an answer may hold, as the LLM's text (3 MB).
    std::string huge_plan = R"({"requires_delegation": true, "plan": [{"agent": "coder", "task": [{})";
    for (std::size_t i = 0; i < quorix::support::MAX_ANSWER_VALUES; ++i) huge_plan += ",{}";
    huge_plan += "]}]}";
    // Plans past the parser's other bounds, with 100 KB of text that must not be printed: a
    // kilobyte of brackets, and a number of 10,001 digits.
    const std::string padding = R"({"requires_delegation": true, "note": ")" + std::string(100'000, 'x') + R"(", )";
    const std::string deep_plan = padding + R"("plan": )" + std::string(600, '[') + std::string(600, ']') + "}";
    const std::string number_plan =
        padding + R"("plan": [{"agent": "coder", "task": "Write it", "n": )" + std::string(10'001, '9') + "}]}";
    // Steps naming agents of 100,000 characters each.
    std::string long_names = R"({"requires_delegation": true, "plan": [)";
    for (int i = 0; i < 40; ++i)
        long_names += std::string(i ? ", " : "") + R"({"agent": ")" + std::string(100'000, 'x') + std::to_string(i) +
            R"(", "task": "Be long"})";
    long_names += "]}";
    const std::string error_prose = "[Error handling] Wrap the call in try/except and log the failure.";
    // A run whose one step produced a result, then a summary that says `summary_answer`.
    auto summed_up_as = [&](const std::string& summary_answer) {
        return "[" + coder_step + ", " + route + ", " + decide("approve") + ", " + coder +
            R"(, {"system": "Synthesize them into", "answer": )" + summary_answer + "}]";
    };
    struct Case {
        const char* name;
        std::string script;
        int code;
        std::vector<std::string> lines;   // fragments, each on some output line
        std::vector<std::string> absent;  // fragments on no output line
        std::vector<std::string> args{};  // further options
        std::size_t most_printed = 20'000;  // bytes on standard output and standard error together
    };
    const std::string no_answer = "No answer: the model answered nothing.";
    const std::string no_result = "No step produced a result: every step failed or was refused.";
    const Case cases[] = {
        {"a plan without steps did nothing",
         "[" + plan(R"({"requires_delegation": true, "plan": [], "direct_answer": ""})") + "]", 1,
         {"(no tasks planned)"}, {}},
        {"an empty direct answer", "[" + plan(R"({"requires_delegation": false, "direct_answer": ""})") + "]", 1,
         {no_answer}, {"Final answer:"}},
        {"a blank direct answer", "[" + plan(R"({"requires_delegation": false, "direct_answer": " \n "})") + "]", 1,
         {no_answer}, {"Final answer:"}},
        {"a null direct answer", "[" + plan(R"({"requires_delegation": false, "direct_answer": null})") + "]", 1,
         {no_answer}, {"Final answer:", "null"}},
        {"an empty object", "[" + plan("{}") + "]", 1, {no_answer}, {"Final answer:"}},
        {"an empty LLM text", R"([{"answer": ""}])", 1, {no_answer}, {"Final answer:"}},
        {"a direct answer", "[" + plan(R"({"requires_delegation": false, "direct_answer": "Hi."})") + "]", 0,
         {"Final answer:", "Hi."}, {no_answer}},
        {"no step names an agent",
         "[" + plan(R"({"requires_delegation": true, "plan": [{"task": "Write it"}]})") + "]", 1,
         {"(No results received from agents)"}, {no_result}},
        {"every step refused",
         "[" + plan(R"({"requires_delegation": true, "plan": [{"agent": "main", "task": "Plan again"}, )"
                    R"({"agent": "user", "task": "Do it yourself"}]})") + ", " + summary + "]",
         1, {"← result from user: Step not delegated", no_result, "Summed up."}, {}},
        {"every specialist call failed",
         "[" + coder_step + ", " + route + ", " + decide("approve") + ", " + summary +
             R"(, {"system": "You are coder,", "error": "model overloaded"}])",
         1, {"← result from coder: [Error] LLM call failed", no_result, "Summed up."}, {}},
        {"a time-out past any clock", "[" + plan(R"({"requires_delegation": false, "direct_answer": "Hi."})") + "]", 0,
         {"Hi."}, {"Timed out"}, {"--timeout", "1e300"}},
        {"a plan of a thousand steps",
         "[" + plan(many_steps) + ", " + route + ", " + decide("approve") + ", " + summary + ", " + coder + "]", 0,
         {"← result from main: 968 plan steps not delegated: a plan may have at most 32", "Summed up."},
         {"Step not delegated", no_result}},
        {"the round limit ends the loop",
         "[" + plan(R"({"requires_delegation": true, "plan": [{"agent": "coder", "task": "Write it"}]})") + ", " + route +
             ", " + decide("revise") + ", " + summary + ", " + coder + "]",
         0, {"✓ iteration 10 complete", "round limit", "Summed up."}, {"iteration 11"}},
        {"steps for main itself and for nobody fail at once",
         "[" + plan(R"({"requires_delegation": true, "plan": [{"agent": "main", "task": "Plan again"}, )"
                    R"({"agent": "nobody", "task": "Haunt"}, {"agent": "coder", "task": "Write it"}]})") +
             ", " + route + ", " + decide("approve") + ", " + summary + ", " + coder + "]",
         0, {"← result from main: Step not delegated", "← result from nobody: Step not delegated: no agent 'nobody' on the hub",
             "→ delegated to coder: Write it", "Summed up."},
         {"delegated to main", "delegated to nobody", "round limit"}},
        {"a task passed on comes back answered",
         "[" + coder_step + ", " + coder_passes_to("code_reviewer") + ", " + route + ", " + decide("approve") + ", " +
             summary + R"(, {"system": "You are code_reviewer,", "answer": "Reviewed."}])",
         0, {"→ delegated to coder: Write it", "← result from coder: Reviewed.", "Summed up."}, {"timed out"}},
        {"a task is never passed on to the requester",
         "[" + coder_step + ", " + coder_passes_to("user") + ", " + decide("approve") + ", " + summary + ", " + coder + "]",
         0, {"← result from coder: def f(): pass", "Summed up."}, {"timed out"}},
        {"a plan too large to read",
         "[" + plan(Json(huge_plan).dump()) + "]", 1,
         {"[Planning error: the answer was too large to read (", "bytes, more than the 1000000 JSON values"},
         {"{}, {}", ",{}", no_answer}},
        {"a plan nested too deeply to read", "[" + plan(Json(deep_plan).dump()) + "]", 1,
         {"[Planning error: the answer was nested too deeply to read (", "deeper than the 512 levels"},
         {"xxxxxxxxxx", "[[[[", no_answer}},
        {"a plan holding a number too large to read", "[" + plan(Json(number_plan).dump()) + "]", 1,
         {"[Planning error: the answer held a number too large to read ("}, {"xxxxxxxxxx", "9999999999", no_answer}},
        {"prose with deep brackets is a direct answer",
         "[" + plan(Json("Nesting: " + std::string(600, '[')).dump()) + "]", 0, {"Final answer:", "Nesting: [[[["}, {}},
        {"prose that shows a number no double holds is a direct answer",
         "[" + plan(R"("JSON such as {\"n\": 1e400} holds a number no double can hold; parsers refuse it.")") + "]", 0,
         {"Final answer:", R"(JSON such as {"n": 1e400} holds a number no double can hold; parsers refuse it.)"},
         {"Planning error"}},
        {"prose that shows an object nested too deeply is a direct answer",
         "[" + plan(Json("Data this deep: {\"a\": " + std::string(600, '[') + std::string(600, ']') + "} is refused.").dump()) +
             "]",
         0, {"Final answer:", "Data this deep: {\"a\": [[[["}, {"Planning error"}},
        {"a direct answer in prose that shows a JSON example",
         "[" + plan(R"("An empty JSON object is written {} in every language that reads JSON.")") + "]", 0,
         {"Final answer:", "An empty JSON object is written {} in every language that reads JSON."}, {no_answer}},
        {"a direct answer that begins like an error",
         "[" + plan(R"({"requires_delegation": false, "direct_answer": ")" + error_prose + R"("})") + "]", 0,
         {"Final answer:", error_prose}, {}},
        {"a result that begins like an error",
         "[" + coder_step + ", " + route + ", " + decide("approve") + ", " + summary +
             R"(, {"system": "You are coder,", "answer": ")" + error_prose + R"("}])",
         0, {"← result from coder: " + error_prose, "Summed up."}, {no_result}},
        {"a plan that is null", "[" + plan(R"("null")") + "]", 1,
         {"[Planning error: the LLM answered with a JSON null, not an object]"}, {no_answer}},
        {"an empty summary", summed_up_as(R"("")"), 0, {"Final answer:", "## coder", "def f(): pass"}, {no_result}},
        {"a blank summary", summed_up_as(R"(" \n ")"), 0, {"Final answer:", "## coder", "def f(): pass"}, {no_result}},
        {"a null summary", summed_up_as(R"("null")"), 0, {"Final answer:", "## coder", "def f(): pass"}, {no_result}},
        {"steps naming agents of 100,000 characters",
         "[" + plan(long_names) + ", " + summary + "]", 1,
         {"← result from xxxxxxxxxx", "Step not delegated: no agent 'xxxxxxxxxx", no_result, "Summed up."}, {},
         {}, 40'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.script);
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::string> args{"ask", "--async", "Write f", "--timeout", "20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = run_quorix(args, {{"QUORIX_REPLAY_SCRIPT", script.path()}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        const std::string printed = quorix::support::cut_code_points(run.out, 5000) + "\n" +
            quorix::support::cut_code_points(run.err, 5000);
        EXPECT_EQ(run.code, c.code) << printed;
        for (const auto& fragment : c.lines) EXPECT_GE(line_with(run, fragment), 0) << fragment << "\n" << printed;
        for (const auto& fragment : c.absent) EXPECT_LT(line_with(run, fragment), 0) << fragment << "\n" << printed;
        EXPECT_LT(run.out.size() + run.err.size(), c.most_printed) << printed;
    }
}

TEST(QuorixAskAsync, AFailedPlanExitsOne)
{
    Script script(R"([{"error": "model not found"}])");
    const Outcome run = run_quorix({"ask", "--async", "Hello"}, {{"QUORIX_REPLAY_SCRIPT", script.path()}});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "[Planning error: ")) << run.out;
}

// ---- what reaches the terminal -------------------------------------------------------------------

// Offset of the first thing in `text` that a terminal would act on rather than show: a C0 control
// other than a newline, a tab or the CR of a CR LF, DEL, a C1 control, or a byte that is no UTF-8
// (a lone 0x9B is a CSI to some terminals). npos when there is none.
std::size_t first_control(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = quorix::support::code_point_at(text, i);
        if (!cp) return i;
        const char32_t c = cp->value;
        const bool allowed = c == '\n' || c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (!allowed && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return i;
        i += cp->length;
    }
    return std::string::npos;
}

TEST(QuorixOutput, ControlCharactersFromTheLlmReachTheTerminalReplaced)
{
    // Each road prints LLM text in its own places; the scripts plant escape sequences (retitle,
    // clear, cursor home, colour), NUL, DEL and C1 controls in every one of them. What the person
    // reads stays, with U+FFFD where a control was.
    const std::string r = "\uFFFD";
    struct Case {
        const char* road;
        std::vector<std::string> args;
        std::string script;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"orchestrator",
         {"ask", "Draft it"},
         R"([
           {"system": "Synthesize them into a", "answer": "The answer\u001b]0;owned\u0007\r\nline\ttwo\u0085\u0000"},
           {"system": "You are the Orchestrator agent", "answer": {"tasks": [
             {"agent": "writer", "title": "Draft \u001b]0;owned\u0007\u001b[2Jit", "input": "x"},
             {"agent": "analysis", "title": "Check\u007f it", "input": "y"}]}},
           {"user": "## Task\nDraft", "answer": "drafted"},
           {"user": "## Task\nCheck", "answer": "checked"}
         ])",
         {"Draft " + r + "]0;owned" + r + r + "[2Jit", "Check" + r + " it",
          "Final answer:\nThe answer" + r + "]0;owned" + r + "\r\nline\ttwo" + r + r + "\n"}},
        {"manager",
         {"ask", "Hello", "--manager"},
         R"([
           {"user": "Produce the task-decomposition JSON plan", "answer": {"project_title": "P\u001b]2;t\u0007", "tasks": [
             {"agent": "writer", "title": "Say \u001b[2Jhi", "input": "hi"},
             {"agent": "gh\u0000ost\u009b", "title": "Haunt", "input": "boo"}]}},
           {"system": "expert technical writer", "answer": "Hi\u001b[H\u0000 there\u009d\nsecond line"}
         ])",
         {"Project \"P" + r + "]2;t" + r + "\" opened.", "Say " + r + "[2Jhi",
          "Hi" + r + "[H" + r + " there" + r + "\nsecond line",
          "Error: Agent 'gh\\x00ost\\x9b' not available"}},  // the error quotes the name escaped
        {"async core",
         {"ask", "--async", "Write f"},
         R"([
           {"system": "routing controller for agent", "answer": {"action": "execute", "target_agent": "", "reason": "mine"}},
           {"system": "loop controller", "answer": {"action": "approve", "feedback": "", "reason": "fine\u0000\u009b31m"}},
           {"system": "Synthesize them into a single", "answer": "The sum\u001b[2J\u001b[H\nline\ttwo\u0007"},
           {"system": "decompose the user's request", "answer": {"requires_delegation": true,
             "plan": [{"agent": "coder", "task": "Write \u001b[2Jit", "depends_on": []}], "direct_answer": ""}},
           {"system": "You are coder, a specialist", "answer": "def f():\u0000 pass\u001b[31m"}
         ])",
         {"→ delegated to coder: Write " + r + "[2Jit", "← result from coder: def f():" + r + " pass" + r + "[31m",
          "? decision: approve (fine" + r + r + "31m)", "Final answer:\nThe sum" + r + "[2J" + r + "[H\nline\ttwo" + r + "\n"}},
        {"async core, failed plan",  // the LLM service's error text also goes to the log
         {"ask", "--async", "Write f"},
         R"([{"error": "model \u001b]0;owned\u0007gone\u001b[2J"}])",
         {"[Planning error: model " + r + "]0;owned" + r + "gone" + r + "[2J"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        Script script(c.script);
        // Log lines too reach the terminal, and at debug level they quote titles, tasks and answers.
        const Outcome run = run_quorix(c.args, {{"QUORIX_REPLAY_SCRIPT", script.path()}, {"QUORIX_LOG_LEVEL", "debug"}});
        for (const std::string* printed : {&run.out, &run.err}) {
            const std::size_t at = first_control(*printed);
            EXPECT_EQ(at, std::string::npos) << "at byte " << at << " of:\n" << *printed;
        }
        for (const auto& fragment : c.shown) EXPECT_TRUE(contains(run.out, fragment)) << fragment << "\n" << run.out;
    }
}
