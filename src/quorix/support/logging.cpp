/*
 * Gives each module a named spdlog logger, and all of them write through one distributing sink
 * held in a process-wide Shared object, so level and console output change in one place. logger()
 * builds and registers a logger on first request, and set_log_level and set_console_logging change
 * the shared state, all under the same mutex. The console child sink passes each formatted line
 * through TerminalFormatter, which replaces control characters. A LogCapture adds its own child
 * sink for as long as it lives and keeps the raw payloads, unformatted and unfiltered.
 */
#include "quorix/support/logging.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "quorix/support/text.h"

namespace quorix::support {

namespace {

// Log messages quote LLM answers, task titles and file contents; on the console none of their
// control characters reach the terminal. The captures of the tests get the message unchanged.
class TerminalFormatter : public spdlog::formatter {
public:
    // _pattern is declared before _inner, so it is already initialized when _inner is built from
    // it; it is kept so clone can rebuild the formatter.
    explicit TerminalFormatter(std::string pattern)
        : _pattern(std::move(pattern)), _inner(std::make_unique<spdlog::pattern_formatter>(_pattern))
    {
    }

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        // Formats into a scratch buffer first, so the whole line, timestamp and level included, is
        // filtered before anything reaches dest.
        spdlog::memory_buf_t line;
        _inner->format(msg, line);
        // Multi-line: the line's own end, and the lines of a message that has several, stay.
        const std::string shown = terminal_text(std::string_view(line.data(), line.size()), true);
        dest.append(shown.data(), shown.data() + shown.size());
    }

    // The copy builds its own inner pattern formatter from the stored pattern and shares no state
    // with this one.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TerminalFormatter>(_pattern); }

private:
    std::string _pattern;
    std::unique_ptr<spdlog::formatter> _inner;
};

struct Shared {
    std::mutex mutex;
    // Every logger writes to this one sink; child sinks (the console, captures) can be added and
    // removed at run time without touching any logger.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    // Level given to loggers made later; QUORIX_LOG_LEVEL is read once, when the shared state is
    // first built.
    spdlog::level::level_enum level = spdlog::level::info;

    Shared()
    {
        console->set_formatter(std::make_unique<TerminalFormatter>("%Y-%m-%d %H:%M:%S.%e %l %n: %v"));
        sink->add_sink(console);
        if (const char* text = std::getenv("QUORIX_LOG_LEVEL"))
            level = spdlog::level::from_str(text);
    }
};

Shared& shared()
{
    static Shared* instance = new Shared();  // never destroyed: loggers may log during exit
    return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name)
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    // Doing the lookup under the lock keeps two threads asking for the same new name from both
    // registering it. A logger already registered under this name is returned as it is, with its
    // own sinks and level.
    if (auto existing = spdlog::get(name)) return existing;
    auto made = std::make_shared<spdlog::logger>(name, s.sink);
    made->set_level(s.level);
    spdlog::register_logger(made);
    return made;
}

void set_log_level(spdlog::level::level_enum level)
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    s.level = level;
    // apply_all reaches every logger in spdlog's registry, including ones not made through
    // logger(); s.level covers the ones made later.
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void set_console_logging(bool enabled)
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    // Removing first means enabling twice never adds the console twice.
    s.sink->remove_sink(s.console);
    if (enabled) s.sink->add_sink(s.console);
}

// base_sink holds mutex_ while it calls sink_it_, and copy takes the same mutex, so a test reading
// records never races a logging thread.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> copy()
    {
        std::lock_guard lock(this->mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // Keeps the payload as logged, before any pattern or terminal filtering, so tests match
        // the message text exactly.
        records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : _sink(std::make_shared<Sink>())
{
    // Records are collected from construction until destruction; a message filtered out by its
    // logger's level never arrives here.
    shared().sink->add_sink(_sink);
}

LogCapture::~LogCapture()
{
    shared().sink->remove_sink(_sink);
}

std::vector<LogRecord> LogCapture::records() const
{
    return _sink->copy();
}

bool LogCapture::contains(const std::string& fragment) const
{
    // Each call copies the whole record list once under the sink's mutex, then scans the copy.
    for (const auto& record : records())
        if (record.text.find(fragment) != std::string::npos) return true;
    return false;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& fragment) const
{
    for (const auto& record : records())
        if (record.level == level && record.text.find(fragment) != std::string::npos) return true;
    return false;
}

std::string LogCapture::joined() const
{
    std::string text;
    for (const auto& record : records()) text += record.text + "\n";
    return text;
}

}  // namespace quorix::support
