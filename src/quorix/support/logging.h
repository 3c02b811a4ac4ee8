#pragma once
// Named loggers ("quorix.agents.switchyard") that share one sink, so the host can redirect or
// silence the whole system in one place, and a capture sink that tests read back.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace quorix::support {

// The logger of a module, created on first use; every logger writes to the shared sink.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Level of every logger, present and future (default: info; QUORIX_LOG_LEVEL overrides).
void set_log_level(spdlog::level::level_enum level);

// Whether the shared sink also writes to standard error (default: yes).
void set_console_logging(bool enabled);

struct LogRecord {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
};

// Collects every record written while it exists (tests only).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Whether a record at `level` (any level when omitted) contains `fragment`.
    bool contains(const std::string& fragment) const;
    bool contains(spdlog::level::level_enum level, const std::string& fragment) const;
    std::string joined() const;  // every text, one per line

private:
    class Sink;
    std::shared_ptr<Sink> _sink;
};

}  // namespace quorix::support
