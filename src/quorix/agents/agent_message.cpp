/*
 * Wraps one message record, a JSON object, behind a mutex so several threads can read and update
 * it. create() checks the type and priority against the TYPES and PRIORITIES vocabularies and then
 * builds the record: a fresh id, sender, receiver, type, a payload map, a timestamp and status
 * "pending". from_dict() only checks that the REQUIRED_KEYS are present before wrapping a given
 * record. Every accessor takes the lock and returns a copy, so no reference into the record
 * escapes it.
 */
#include "quorix/agents/agent_message.h"

#include <algorithm>
#include <vector>

#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/json_text.h"
#include "quorix/support/quoted.h"
#include "quorix/support/uuid.h"

namespace quorix::agents {

namespace {

// Exact, case-sensitive match by linear search over the vocabulary.
template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& vocabulary, std::string_view value)
{
    return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

template <std::size_t N>
std::string quoted_vocabulary(const std::array<std::string_view, N>& vocabulary)
{
    return support::quoted_set(std::vector<std::string>(vocabulary.begin(), vocabulary.end()));
}

// Gives null for any non-object, so callers can probe a record or payload of any JSON kind without
// first checking that it is a map.
const Json* find_key(const Json& data, std::string_view key)
{
    if (!data.is_object()) return nullptr;
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

}  // namespace

// A non-object argument becomes an empty map, so _data is always an object and operator[] and
// find() below never meet an array or scalar.
AgentMessage::AgentMessage(Json data)
    : _data(data.is_object() ? std::move(data) : Json::object())
{
}

AgentMessagePtr AgentMessage::create(const std::string& sender, const std::string& receiver,
                                     const std::string& msg_type, const std::string& task,
                                     const std::string& input_data, const std::string& context,
                                     const std::string& priority, const Json& extra_payload)
{
    // Both checks run before anything is built, so a rejected call throws without making an id or
    // a timestamp.
    if (!is_one_of(TYPES, msg_type))
        throw InvalidValueError("Invalid message type " + support::repr(msg_type) + ". Must be one of " +
                                quoted_vocabulary(TYPES));
    if (!is_one_of(PRIORITIES, priority))
        throw InvalidValueError("Invalid priority " + support::repr(priority) + ". Must be one of " +
                                quoted_vocabulary(PRIORITIES));
    // Null means no extras; any other non-map kind, such as an array, is rejected.
    if (!extra_payload.is_null() && !extra_payload.is_object())
        throw InvalidValueError("extra_payload must be a string-keyed map");

    Json payload = Json::object();
    payload["task"] = task;
    payload["input"] = input_data;
    payload["context"] = context;
    payload["priority"] = priority;
    // An extra key named like a known one (say "task") replaces the value passed in for it.
    if (extra_payload.is_object())
        for (const auto& [key, value] : extra_payload.items()) payload[key] = value;  // known keys keep their place

    Json data = Json::object();
    data["id"] = support::new_uuid4();
    data["sender"] = sender;
    data["receiver"] = receiver;
    data["type"] = msg_type;
    data["payload"] = std::move(payload);
    data["timestamp"] = support::now_iso();
    data["status"] = "pending";
    return std::make_shared<AgentMessage>(std::move(data));
}

AgentMessagePtr AgentMessage::create(const AgentMessageArgs& args)
{
    return create(args.sender, args.receiver, args.msg_type, args.task, args.input_data, args.context,
                  args.priority, args.extra_payload);
}

AgentMessagePtr AgentMessage::from_dict(const Json& data)
{
    // Every missing key is collected before throwing, so the error names all of them; data that is
    // not a map reports every required key as missing.
    std::vector<std::string> missing;
    for (const std::string_view key : REQUIRED_KEYS)
        if (!find_key(data, key)) missing.emplace_back(key);
    if (!missing.empty())
        throw InvalidValueError("AgentMessage missing required keys: " + support::quoted_set(missing));
    // The record is copied, so the caller's JSON stays independent of the message.
    return std::make_shared<AgentMessage>(data);
}

std::string AgentMessage::text_of(std::string_view key) const
{
    std::lock_guard lock(_mutex);
    const Json* value = find_key(_data, key);
    // An absent key and a non-string value raise different errors, so a caller can tell a record
    // without the entry from one whose entry holds the wrong kind of value.
    if (!value) throw MissingKeyError(support::repr(key));
    if (!value->is_string())
        throw InvalidValueError("AgentMessage entry " + support::repr(key) + " holds no text");
    return value->get<std::string>();
}

std::string AgentMessage::msg_id() const { return text_of("id"); }
std::string AgentMessage::sender() const { return text_of("sender"); }
std::string AgentMessage::receiver() const { return text_of("receiver"); }
std::string AgentMessage::msg_type() const { return text_of("type"); }
std::string AgentMessage::status() const { return text_of("status"); }

// Returns a copy of the whole payload, which the caller may use after the lock is released.
Json AgentMessage::payload() const
{
    std::lock_guard lock(_mutex);
    const Json* value = find_key(_data, "payload");
    if (!value) throw MissingKeyError(support::repr("payload"));
    return *value;
}

void AgentMessage::set_status(std::string_view status)
{
    std::lock_guard lock(_mutex);
    // operator[] adds a null "status" if the key is absent, and the else branch then turns it into
    // a string.
    Json& entry = _data["status"];
    if (entry.is_string()) entry.get_ref<std::string&>().assign(status);  // the routing thread's hot path: no allocation
    else entry = std::string(status);
}

Json AgentMessage::get(std::string_view key, const Json& default_value) const
{
    std::lock_guard lock(_mutex);
    const Json* value = find_key(_data, key);
    return value ? *value : default_value;
}

std::string AgentMessage::get_text(std::string_view key, std::string_view default_value) const
{
    std::lock_guard lock(_mutex);
    const Json* value = find_key(_data, key);
    return value && value->is_string() ? value->get<std::string>() : std::string(default_value);
}

// Takes no lock itself: payload_get and payload_text call it while holding _mutex, and the pointer
// it returns is only valid while that lock is held.
const Json* AgentMessage::payload_entry(std::string_view key) const
{
    const Json* payload = find_key(_data, "payload");
    return payload ? find_key(*payload, key) : nullptr;
}

Json AgentMessage::payload_get(std::string_view key, const Json& default_value) const
{
    std::lock_guard lock(_mutex);
    const Json* value = payload_entry(key);
    return value ? *value : default_value;
}

std::string AgentMessage::payload_text(std::string_view key, std::string_view default_value) const
{
    std::lock_guard lock(_mutex);
    const Json* value = payload_entry(key);
    return value && value->is_string() ? value->get<std::string>() : std::string(default_value);
}

bool AgentMessage::contains(std::string_view key) const
{
    std::lock_guard lock(_mutex);
    return find_key(_data, key) != nullptr;
}

void AgentMessage::set(const std::string& key, Json value)
{
    std::lock_guard lock(_mutex);
    _data[key] = std::move(value);
}

bool AgentMessage::erase(std::string_view key)
{
    std::lock_guard lock(_mutex);
    const auto it = _data.find(key);
    // An absent key leaves the record unchanged and reports false rather than throwing.
    if (it == _data.end()) return false;
    _data.erase(it);
    return true;
}

void AgentMessage::set_payload_value(const std::string& key, Json value)
{
    std::lock_guard lock(_mutex);
    const auto it = _data.find("payload");
    // A payload that is no map holds no entries to write: the record lacks a payload as much as
    // one without the key (the JSON library would otherwise turn null into a map, or throw its own).
    if (it == _data.end() || !it->is_object()) throw MissingKeyError(support::repr("payload"));
    (*it)[key] = std::move(value);
}

// Copies the whole record under the lock, so the result is one consistent snapshot even while
// another thread calls set or set_status.
Json AgentMessage::to_dict() const
{
    std::lock_guard lock(_mutex);
    return _data;
}

std::string AgentMessage::to_json(int indent) const
{
    std::lock_guard lock(_mutex);
    return support::dump_indented(_data, indent);
}

std::string AgentMessage::to_line() const
{
    std::lock_guard lock(_mutex);
    return support::dump_line(_data);
}

}  // namespace quorix::agents
