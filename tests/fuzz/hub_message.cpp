// A hub message rebuilt from a JSON text (a line of the hub log file): from_dict refuses a map
// without the seven keys with its documented error; every accessor either answers or throws its
// documented error, and the record can be written in the log file's form again.

#include "fuzz/fuzz_target.h"
#include "quorix/agents/agent_message.h"
#include "quorix/support/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix;
    using agents::AgentMessage;
    Json record;
    try {
        record = support::parse_json(fuzz::text_of(data, size));
    } catch (const Json::parse_error&) {
        return 0;
    }
    agents::AgentMessagePtr message;
    try {
        message = AgentMessage::from_dict(record);
    } catch (const InvalidValueError&) {
        return 0;
    }
    fuzz::allowing_refusal([&] { (void)message->msg_id(); });
    fuzz::allowing_refusal([&] { (void)message->sender(); });
    fuzz::allowing_refusal([&] { (void)message->receiver(); });
    fuzz::allowing_refusal([&] { (void)message->msg_type(); });
    fuzz::allowing_refusal([&] { (void)message->status(); });
    fuzz::allowing_refusal([&] { (void)message->payload(); });
    for (const char* key : {"task", "input", "context", "priority", "origin_id", "project_id", "task_id"}) {
        (void)message->payload_text(key);
        (void)message->payload_get(key);
    }
    (void)message->get_text("timestamp");
    message->set_status("done");
    (void)message->to_line();
    (void)message->to_json(2);
    return 0;
}
