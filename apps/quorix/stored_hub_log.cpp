#include "stored_hub_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>

#include <QEventLoop>
#include <QTimer>

#include "quorix/support/json_text.h"
#include "quorix/support/text.h"

namespace quorix::app {

using agents::AgentMessage;
using agents::AgentMessagePtr;

std::vector<AgentMessagePtr> read_stored_hub_log(const std::filesystem::path& file, std::size_t keep)
{
    std::vector<AgentMessagePtr> messages;
    if (keep == 0) return messages;
    // Only a regular file is read, opened without waiting and looked at once open: a named pipe
    // would wait for a writer without end, and a device could hand out lines without end.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return messages;
    struct stat info {};
    std::FILE* in = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::fdopen(fd, "rb") : nullptr;
    if (!in) {
        ::close(fd);
        return messages;
    }

    // Only the newest lines are parsed; the file grows with every run that keeps it.
    std::deque<std::string> lines;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    for (ssize_t length; (length = ::getline(&buffer, &capacity, in)) >= 0;) {
        std::string line(buffer, static_cast<std::size_t>(length));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        lines.push_back(std::move(line));
        if (lines.size() > keep) lines.pop_front();
    }
    std::free(buffer);
    std::fclose(in);
    for (const std::string& line : lines) {
        try {
            const Json record = support::parse_json(support::repair_utf8(line));
            if (record.is_object()) messages.push_back(AgentMessage::from_dict(record));
        } catch (const std::exception&) {
            // A damaged line (a write cut short, an edit by hand) costs only itself.
        }
    }
    return messages;
}

std::size_t reload_hub_log(agents::Switchyard& hub, std::chrono::milliseconds wait)
{
    const auto messages = read_stored_hub_log(hub.log_file(), agents::SwitchyardSettings{}.log_cap);
    if (messages.empty()) return 0;

    // Listening before the first send: the hub hands a routed message over for announcing only
    // while someone listens, and its routing thread takes the first messages while the later ones
    // are still being sent. It announces on this thread, so nothing arrives before the loop runs.
    QEventLoop loop;
    std::size_t announced = 0;
    std::size_t sent = 0;
    const auto connection = QObject::connect(&hub, &agents::Switchyard::message_routed, &loop, [&] {
        if (++announced >= sent) loop.quit();
    });

    for (const AgentMessagePtr& message : messages) {
        try {
            hub.send(message);
            ++sent;
        } catch (const std::exception&) {
            // A record whose sender or receiver is no text: the hub refuses it, the others go on.
        }
    }

    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    if (sent > announced) loop.exec();
    QObject::disconnect(connection);
    return sent;
}

}  // namespace quorix::app
