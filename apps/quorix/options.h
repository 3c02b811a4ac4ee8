#pragma once
// The command line of the quorix program: what `quorix ask` or `quorix view` was asked to do,
// parsed without Qt so that every bad input is refused before anything is built.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorix::app {

// A command line the program refuses; its text is one line meant for the person who typed it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Settings of one `quorix ask` run. Unset optionals mean "not given": the program then uses the
// embedded default (the replay provider) or the agents' own defaults.
struct AskOptions {
    std::string request;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> base_url;
    std::optional<double> temperature;
    std::optional<int> max_tokens;
    bool hub_log = false;
    double timeout_seconds = 600;
    bool gui = false;
    bool manager = false;
    bool async_core = false;  // --async: the async core's agents answer instead
};

// The longest wait armed for --timeout, INT_MAX milliseconds (about 24.8 days, the most a Qt timer
// takes): a longer time-out means no practical limit, and converting a larger number of seconds for
// a clock would overflow.
inline constexpr double LONGEST_WAIT_SECONDS = 2147483.647;

enum class Command {
    ask,   // answer one request with the agent team
    view,  // open the viewer windows on what is stored under ~/.quorix
};

struct CommandLine {
    bool help = false;  // --help anywhere wins over everything else
    Command command = Command::ask;
    AskOptions ask;
};

// Parses the arguments that follow the program name. Invalid UTF-8 in the request and the model
// name is replaced with U+FFFD; paths are kept as they are. Throws UsageError for an unknown command or
// option, a missing or empty request, an option without its value and a value that is not a number
// of the expected kind.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of `quorix --help`.
std::string help_text();

}  // namespace quorix::app
