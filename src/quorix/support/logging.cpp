#include "quorix/support/logging.h"

#include <cstdlib>

#include <spdlog/details/registry.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace quorix::support {

namespace {

struct Shared {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;

    Shared()
    {
        console->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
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
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void set_console_logging(bool enabled)
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    s.sink->remove_sink(s.console);
    if (enabled) s.sink->add_sink(s.console);
}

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
        records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : _sink(std::make_shared<Sink>())
{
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
