// The hub log file that `quorix view` reads back, as anyone may have left it: any content gives
// the messages of its newest lines (damaged lines skipped, never more than asked for), each of
// them a record whose accessors answer or refuse with their documented errors and that can be
// written as a log line again; sending them all through a hub, as `quorix view` does, never fails
// the program and leaves the hub's log with what it took.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include <QCoreApplication>

#include "fuzz/fuzz_target.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/files.h"
#include "stored_hub_log.h"

namespace {

void require(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "stored hub log: %s\n", what);
    std::abort();
}

// The hub needs the event loop of its own thread to announce what it routed.
quorix::agents::Switchyard& hub()
{
    static int argc = 1;
    static char name[] = "fuzz_stored_hub_log";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* const app = new QCoreApplication(argc, argv);
    (void)app;
    static auto* const made = new quorix::agents::Switchyard(
        quorix::fuzz::scratch_dir() / "hub", quorix::agents::SwitchyardSettings{.poll_interval = std::chrono::milliseconds(5)});
    return *made;
}

void read_every_field(const quorix::agents::AgentMessagePtr& message)
{
    using quorix::fuzz::allowing_refusal;
    allowing_refusal([&] { (void)message->msg_id(); });
    allowing_refusal([&] { (void)message->sender(); });
    allowing_refusal([&] { (void)message->receiver(); });
    allowing_refusal([&] { (void)message->msg_type(); });
    allowing_refusal([&] { (void)message->status(); });
    allowing_refusal([&] { (void)message->payload(); });
    for (const char* key : {"task", "input", "context", "priority"}) (void)message->payload_text(key);
    (void)message->get_text("timestamp");
    (void)message->to_line();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix;
    agents::Switchyard& switchyard = hub();
    const std::filesystem::path file = switchyard.log_file();
    support::make_dirs(file.parent_path());
    support::write_file_atomic(file, fuzz::text_of(data, size));

    const auto all = app::read_stored_hub_log(file, std::numeric_limits<std::size_t>::max());
    const auto newest = app::read_stored_hub_log(file, 2);
    require(newest.size() <= 2 && newest.size() <= all.size(), "more messages than lines asked for");
    for (std::size_t i = 0; i < newest.size(); ++i)
        require(newest[i]->to_line() == all[all.size() - newest.size() + i]->to_line(),
                "the newest lines read differently from the whole file's");
    for (const auto& message : all) read_every_field(message);

    // The hub logs every message it is handed, also one it then refuses to route (no text for a
    // sender or receiver).
    switchyard.clear_log();
    const std::size_t reloaded = app::read_stored_hub_log(file, agents::SwitchyardSettings{}.log_cap).size();
    const std::size_t sent = app::reload_hub_log(switchyard, std::chrono::seconds(5));
    require(sent <= reloaded, "sent more messages than the file holds");
    require(switchyard.get_messages({.limit = 0}).size() == reloaded, "the hub's log misses what it was handed");
    switchyard.clear_log();
    switchyard.reset_stats();
    return 0;
}
