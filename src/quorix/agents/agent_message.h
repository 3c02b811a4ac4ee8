#pragma once
// AgentMessage: the message record of the signal-driven agent stack. Every request, task, answer,
// failure report and notice that the host and the agents exchange through the hub is one of these:
// a string-keyed JSON map ("id", "sender", "receiver", "type", "payload", "timestamp", "status", in
// this order) with typed accessors on top.
//
// One record is shared by reference (AgentMessagePtr) between the sender, the hub's log, the
// routing thread, every subscriber and the Qt signals, and the routing thread writes its "status"
// while other threads read it. The record therefore guards its map with its own mutex, a leaf lock:
// no operation calls out while holding it, and every read hands back a copy.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <QMetaType>

#include "quorix/support/json.h"

namespace quorix::agents {

class AgentMessage;
using AgentMessagePtr = std::shared_ptr<AgentMessage>;

// The arguments of AgentMessage::create, for callers that name them:
//   AgentMessage::create({.sender = "user", .receiver = "main", .msg_type = "task", .task = "..."})
struct AgentMessageArgs {
    std::string sender{};
    std::string receiver{};
    std::string msg_type{};
    std::string task{};
    std::string input_data{};
    std::string context{};
    std::string priority = "medium";
    Json extra_payload = nullptr;  // a map whose entries are merged into the payload, or null
};

class AgentMessage {
public:
    // Message types that create accepts.
    static constexpr std::array<std::string_view, 5> TYPES{"task", "response", "event", "error", "status"};
    // Routing states; nothing checks a status against them and "failed" is never set.
    static constexpr std::array<std::string_view, 4> STATUSES{"pending", "processing", "done", "failed"};
    // Priorities that create accepts.
    static constexpr std::array<std::string_view, 3> PRIORITIES{"low", "medium", "high"};
    // The keys every record built by create or from_dict holds, in their order.
    static constexpr std::array<std::string_view, 7> REQUIRED_KEYS{"id", "sender", "receiver", "type",
                                                                   "payload", "timestamp", "status"};

    // A new message with a fresh id, the current UTC time and status "pending". The payload holds
    // "task", "input", "context" and "priority", then the entries of `extra_payload` (an entry with
    // one of those four keys replaces that value in place; nothing in it is checked). Throws
    // InvalidValueError for a type or priority outside TYPES / PRIORITIES, type first.
    static AgentMessagePtr create(const std::string& sender, const std::string& receiver,
                                  const std::string& msg_type, const std::string& task = "",
                                  const std::string& input_data = "", const std::string& context = "",
                                  const std::string& priority = "medium", const Json& extra_payload = nullptr);
    static AgentMessagePtr create(const AgentMessageArgs& args);

    // A record holding a copy of every entry of `data`, in its order, extra keys included. Nothing
    // is validated or renewed. Throws InvalidValueError naming the required keys that are missing.
    static AgentMessagePtr from_dict(const Json& data);

    // A record built from any map, checking and adding nothing (a non-map becomes an empty record).
    explicit AgentMessage(Json data = Json::object());

    AgentMessage(const AgentMessage&) = delete;
    AgentMessage& operator=(const AgentMessage&) = delete;

    // Accessors of the fixed keys. A missing key throws MissingKeyError naming it; a text accessor
    // whose entry holds something other than a text throws InvalidValueError.
    std::string msg_id() const;
    std::string sender() const;
    std::string receiver() const;
    std::string msg_type() const;
    std::string status() const;
    Json payload() const;  // a copy; change entries with set_payload_value

    // Stores the status unchanged: no check against STATUSES, no signal, no log line.
    void set_status(std::string_view status);

    // Any entry, or `default_value` when the key is missing.
    Json get(std::string_view key, const Json& default_value = nullptr) const;
    // A text entry, or `default_value` when the key is missing or holds no text.
    std::string get_text(std::string_view key, std::string_view default_value = "") const;
    // Payload entries read the same way; a missing or non-map payload reads as empty.
    Json payload_get(std::string_view key, const Json& default_value = nullptr) const;
    std::string payload_text(std::string_view key, std::string_view default_value = "") const;

    bool contains(std::string_view key) const;
    void set(const std::string& key, Json value);
    bool erase(std::string_view key);  // whether the key was there
    // Writes one payload entry. Throws MissingKeyError ('payload') when the record has no payload
    // or its payload is not a map.
    void set_payload_value(const std::string& key, Json value);

    // A copy of the whole map.
    Json to_dict() const;
    // The map as JSON text indented by `indent` blanks (0 or less: one entry per line, no
    // indentation), non-ASCII kept. Throws nlohmann::json::type_error for text that is not UTF-8.
    std::string to_json(int indent = 2) const;
    // The single-line form of the hub log file: {"id": "...", "sender": "...", ...}.
    std::string to_line() const;

private:
    std::string text_of(std::string_view key) const;          // takes _mutex
    const Json* payload_entry(std::string_view key) const;    // caller holds _mutex

    mutable std::mutex _mutex;
    Json _data;
};

}  // namespace quorix::agents

Q_DECLARE_METATYPE(quorix::agents::AgentMessagePtr)

// quorix::Json travels in the signals of several modules; whichever header comes first declares it.
#ifndef QUORIX_JSON_METATYPE_DECLARED
#define QUORIX_JSON_METATYPE_DECLARED
Q_DECLARE_METATYPE(quorix::Json)
#endif
