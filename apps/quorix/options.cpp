#include "options.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "quorix/support/quoted.h"
#include "quorix/support/text.h"

namespace quorix::app {

namespace {

using support::repr;

bool is_option(std::string_view arg)
{
    return arg.size() > 1 && arg.front() == '-';
}

double parse_number(const std::string& option, const std::string& text)
{
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value))
        throw UsageError(option + " expects a number, got " + repr(text));
    return value;
}

int parse_whole_number(const std::string& option, const std::string& text)
{
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (!text.empty() && ec == std::errc::result_out_of_range && ptr == end)
        throw UsageError(option + " " + text + " is too large");
    if (text.empty() || ec != std::errc() || ptr != end)
        throw UsageError(option + " expects a whole number, got " + repr(text));
    return value;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args)
{
    CommandLine line;
    for (const auto& arg : args) {
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") {
            line.help = true;
            return line;
        }
    }
    if (args.empty()) throw UsageError("missing command: use quorix ask \"<request>\" (see quorix --help)");
    if (args.front() == "view") {
        // The viewers take nothing more: they show what is stored.
        if (args.size() > 1) throw UsageError("unexpected argument " + repr(args[1]) + ": quorix view takes none");
        line.command = Command::view;
        return line;
    }
    if (args.front() != "ask") {
        if (is_option(args.front()))
            throw UsageError("missing command before " + repr(args.front()) + ": use quorix ask \"<request>\"");
        throw UsageError("unknown command " + repr(args.front()) + " (see quorix --help)");
    }

    AskOptions& ask = line.ask;
    bool have_request = false;
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || !is_option(arg)) {
            if (have_request)
                throw UsageError("unexpected argument " + repr(arg) + ": put the whole request in quotes");
            // Arguments are bytes from the shell: a request that is not UTF-8 could go into no
            // project file or message, so it is repaired here, at the program's boundary.
            ask.request = support::repair_utf8(arg);
            have_request = true;
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }

        // "--name=value" and "--name value" are both accepted for options that take a value.
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
            return args[++i];
        };
        auto flag = [&](bool& target) {
            if (inline_value) throw UsageError(name + " takes no value");
            target = true;
        };

        if (name == "--provider") {
            ask.provider = value();
            if (ask.provider->empty()) throw UsageError("--provider needs a non-empty name");
        } else if (name == "--model") {
            ask.model = support::repair_utf8(value());
        } else if (name == "--base-url") {
            ask.base_url = value();
        } else if (name == "--temperature") {
            double t = parse_number(name, value());
            if (t < 0) throw UsageError("--temperature must not be negative");
            ask.temperature = t;
        } else if (name == "--max-tokens") {
            int n = parse_whole_number(name, value());
            if (n <= 0) throw UsageError("--max-tokens must be at least 1");
            ask.max_tokens = n;
        } else if (name == "--timeout") {
            double s = parse_number(name, value());
            if (s <= 0) throw UsageError("--timeout must be a positive number of seconds");
            ask.timeout_seconds = s;
        } else if (name == "--hub-log") {
            flag(ask.hub_log);
        } else if (name == "--gui") {
            flag(ask.gui);
        } else if (name == "--manager") {
            flag(ask.manager);
        } else if (name == "--async") {
            flag(ask.async_core);
        } else if (name == "--api-key") {
            throw UsageError("the API key is never taken from the command line: set QUORIX_API_KEY");
        } else {
            throw UsageError("unknown option " + repr(name) + " (see quorix --help)");
        }
    }
    if (!have_request) throw UsageError("missing request: use quorix ask \"<request>\"");
    if (support::trim(ask.request).empty()) throw UsageError("the request is empty");
    // The async core has its own agents and no blackboard or message hub to show or log.
    if (ask.async_core && ask.manager) throw UsageError("--async cannot be combined with --manager");
    if (ask.async_core && ask.gui) throw UsageError("--async cannot be combined with --gui: the viewers show the other agents");
    if (ask.async_core && ask.hub_log) throw UsageError("--async cannot be combined with --hub-log: the async core does not use that hub");
    return line;
}

}  // namespace quorix::app

namespace quorix::app {

std::string help_text()
{
    return R"(Usage: quorix ask "<request>" [options]
       quorix ask --async "<request>" [options]
       quorix view

ask: answers one request with the agent team: the main orchestrator "main" plans it, the workers
"writer", "analysis", "code_reviewer" and "coder" carry out the tasks, and "main" synthesizes the
final answer. Each change of a task on the blackboard is printed as one line (mark, status, owner,
title), then the final answer. When the synthesis call fails or answers nothing (empty, blank or
null), the final answer is the tasks' results and errors themselves, and one line on standard
error says why. A worker whose model answers nothing has failed that call ("the model answered
nothing"), which is retried like any other failed call.

view: opens the viewer windows on what is stored under ~/.quorix (the projects on the blackboard
with their tasks, artifacts and logs, and the newest hub messages of the hub log when a run kept
one with --hub-log) without running a request; ends when they are closed.

Options:
  --provider NAME      LLM provider: "openai" (any OpenAI-compatible server) or "replay".
                       Without it, answers are replayed from the script shipped in
                       config/replay/demo.json ($QUORIX_REPLAY_SCRIPT overrides it), and the first
                       output line says so.
  --model NAME         model name sent to the provider (needed for "openai").
  --base-url URL       server base URL, e.g. http://localhost:8080/v1 (default: the public OpenAI
                       endpoint); for "replay", the path of the script to replay.
  --temperature NUM    sampling temperature of the agents' task calls (default 0.7).
  --max-tokens N       token limit of the agents' task calls (default 4096).
  --timeout SECONDS    time allowed for the whole request (default 600).
  --hub-log            append every hub message to ~/.quorix/hub_log/messages.ndjson.
  --manager            send the request to the manager agent "manager" instead of "main"; the
                       manager gives no final answer, so each task's result or error is printed.
  --async              answer with the async core instead: its "main" plans the request, hands the
                       steps to "coder" and "code_reviewer", asks the LLM after each round whether
                       to approve, revise or stop, and answers with a summary. One line is printed
                       per step (delegated, result received, iteration, decision, and the round
                       limit when it ends the loop), then the final answer. At most 32 steps of a
                       plan are delegated; one line says how many more were left out. Without
                       --provider the answers are replayed from config/replay/async_demo.json. Not
                       with --manager, --gui or --hub-log.
  --gui                show the run live in the viewer windows (the blackboard viewer: projects,
                       tasks, artifacts, logs and one status tile per agent; the message hub
                       viewer: every hub message, its JSON, replay and counters). They stay open after
                       the answer; the program ends when they are all closed, with the run's exit
                       status (1 when they are closed before the run is over).
  -h, --help           show this text.

Environment:
  QUORIX_API_KEY, else OPENAI_API_KEY   the API key (never accepted on the command line).
  QUORIX_REPLAY_SCRIPT                  replay script used when no provider is given.
  QUORIX_LOG_LEVEL                      log level on standard error (default here: warn).
  HOME                                  the data directory is $HOME/.quorix.

Exit status: 0 when the request's project is done (with --manager: every task done; with --async:
when it is answered with a direct answer or at least one agent's result), 1 when it failed or timed
out or a project file could not be saved on the way (with --async also when the plan could not be
had: a failed call, an answer too large, too deeply nested or holding a number too large to read,
or no JSON object; when the answer is empty, the
plan had nothing to do, answered (no tasks planned), or no step produced a result: no agent
named, every step refused or failed), 2 for bad input (unknown option or
provider, missing request, no --model for "openai", non-numeric number, unreadable or malformed
replay script, --gui or view without a display, --async with --manager, --gui or --hub-log).
quorix view exits 0 when its windows are closed.

Example:
  QUORIX_API_KEY=... quorix ask "Summarize the benefits of unit tests" \
      --provider openai --base-url http://localhost:8080/v1 --model my-model
)";
}

}  // namespace quorix::app
