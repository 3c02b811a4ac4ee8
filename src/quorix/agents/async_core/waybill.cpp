/*
 * Builds and checks the message envelope. The constructor fills in missing ids, an empty payload
 * and the current time, then validates the three vocabularies and the two fields that must be
 * maps. The four factories only set type, status and their options before calling that same
 * constructor. from_dict reads the wire map key by key, checks each kind, checks the vocabularies,
 * and then hands the fields to the constructor, which validates again. Equality compares maps
 * without regard to key order, because the Json type keeps insertion order. Queue order comes from
 * priority_order and then the timestamp.
 */
#include "quorix/agents/async_core/waybill.h"

#include <algorithm>
#include <charconv>

#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/json_text.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"
#include "quorix/support/uuid.h"

namespace quorix::agents::async_core {

namespace {

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& vocabulary, std::string_view value)
{
    // A linear search, which is enough for the three- and four-entry vocabularies.
    return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

// The value as it appears in an error text: a text in its quoted form, null and the flags as None,
// True and False like every other quoted value, anything else as JSON.
std::string shown(const Json& value)
{
    // Examples: "query" is shown as 'query', null as None, and 5 as 5.
    if (value.is_string()) return support::repr(value.get_ref<const std::string&>());
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return support::dump_line(value);
}

// Throws the vocabulary error unless `value` is one of the texts of `vocabulary`.
template <std::size_t N>
void check_vocabulary(std::string_view what, const Json& value, const std::array<std::string_view, N>& vocabulary)
{
    // A value that is not a text, such as null or a number, fails with the same message as an
    // unknown text.
    if (value.is_string() && is_one_of(vocabulary, value.get_ref<const std::string&>())) return;
    throw InvalidValueError("Invalid " + std::string(what) + " " + shown(value) + "; expected one of " +
                            support::quoted_set(std::vector<std::string>(vocabulary.begin(), vocabulary.end())));
}

// Equality of JSON values in which a map is equal to another map with the same entries in any order
// (an ordered_json compares its entries in order).
bool same_value(const Json& a, const Json& b)
{
    if (a.is_object() && b.is_object()) {
        // With equal sizes and unique keys, finding every key of a in b with an equal value proves
        // both maps hold the same entries, so one pass is enough.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array())
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_value);
    return a == b;
}

const Json* find_key(const Json& data, std::string_view key)
{
    if (!data.is_object()) return nullptr;
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

std::string text_field(const Json& value, std::string_view key)
{
    // The message names the wire key, such as "from" rather than "sender", because callers pass
    // the key they read.
    if (!value.is_string())
        throw WrongTypeError("AsyncMessage field " + support::repr(key) + " must be a text, not " +
                             std::string(value.type_name()));
    return value.get<std::string>();
}

// A decimal number the way a person writes one: blanks around it, an optional sign, digits with an
// optional fraction and exponent, or inf / infinity / nan. Nothing else (no hexadecimal).
std::optional<double> read_decimal(std::string_view text)
{
    const std::string trimmed = support::trim(text);
    std::string_view body = trimmed;
    bool negative = false;
    // The sign is handled here because std::from_chars does not accept a leading '+'. Example: "
    // -2.5 " trims to "-2.5", the body becomes "2.5" and the result is -2.5.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Stops a second sign from reaching from_chars, which would accept "-1" in the body and let
    // "--1" or "+-1" through.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value,
                                              std::chars_format::general);
    // Trailing text is refused, so "1.5x" is not a number. The general format rules out
    // hexadecimal but accepts inf and nan.
    if (error != std::errc{} || end != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

double read_confidence(const Json& value)
{
    // true counts as 1.0 and false as 0.0.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (const auto number = read_decimal(text)) return *number;
        // A text that is not a number throws InvalidValueError, while any other kind falls through
        // to WrongTypeError below.
        throw InvalidValueError("Invalid confidence " + support::repr(text) + "; expected a decimal number");
    }
    throw WrongTypeError("LLMMetadata confidence must be a number, true / false or a decimal text, not " +
                         std::string(value.type_name()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LLMMetadata

Json LLMMetadata::to_dict() const
{
    Json out = Json::object();
    out["decision"] = decision;
    out["confidence"] = confidence;
    return out;
}

bool LLMMetadata::operator==(const LLMMetadata& other) const
{
    return confidence == other.confidence && same_value(decision, other.decision);
}

LLMMetadata LLMMetadata::from_dict(const Json& data)
{
    if (!data.is_object())
        throw WrongTypeError("LLMMetadata must be read from a map, not " + std::string(data.type_name()));
    LLMMetadata metadata;
    // An absent decision keeps the default empty map; a present one must be a map.
    if (const Json* decision = find_key(data, "decision")) {
        if (!decision->is_object())
            throw WrongTypeError("LLMMetadata decision must be a map, not " + std::string(decision->type_name()));
        metadata.decision = *decision;
    }
    if (const Json* confidence = find_key(data, "confidence")) metadata.confidence = read_confidence(*confidence);
    return metadata;
}

// ---------------------------------------------------------------------------------------------
// AsyncMessage

AsyncMessage::AsyncMessage()
    : AsyncMessage(AsyncMessageFields{})
{
}

// Ids are drawn only when absent, so an explicit "" is kept. Each new_uuid4 call is separate, so a
// new message id and task id differ.
AsyncMessage::AsyncMessage(AsyncMessageFields fields)
    : message_id(fields.message_id ? std::move(*fields.message_id) : support::new_uuid4())
    , task_id(fields.task_id ? std::move(*fields.task_id) : support::new_uuid4())
    , session_id(std::move(fields.session_id))
    , sender(std::move(fields.sender))
    , receiver(std::move(fields.receiver))
    , type(std::move(fields.type))
    , priority(std::move(fields.priority))
    , payload(fields.payload.is_null() ? Json::object() : std::move(fields.payload))
    , status(std::move(fields.status))
    , llm_metadata(std::move(fields.llm_metadata))
    , timestamp(fields.timestamp ? *fields.timestamp : support::epoch_seconds())
{
    // Runs after every default is filled in, so a default-built message always passes.
    validate();
}

void AsyncMessage::validate() const
{
    check_vocabulary("message type", type, VALID_MSG_TYPES);
    check_vocabulary("priority", priority, VALID_PRIORITIES);
    check_vocabulary("status", status, VALID_STATUSES);
    if (!payload.is_object())
        throw WrongTypeError("AsyncMessage payload must be a map, not " + std::string(payload.type_name()));
    if (!llm_metadata.decision.is_object())
        throw WrongTypeError("LLMMetadata decision must be a map, not " +
                             std::string(llm_metadata.decision.type_name()));
}

AsyncMessage AsyncMessage::task(std::string sender, std::string receiver, Json payload, TaskOptions options)
{
    return AsyncMessage({
        .task_id = options.task_id.empty() ? std::nullopt : std::optional<std::string>(std::move(options.task_id)),
        .session_id = std::move(options.session_id),
        .sender = std::move(sender),
        .receiver = std::move(receiver),
        .type = std::string(MSG_TYPE_TASK),
        .priority = std::move(options.priority),
        .payload = std::move(payload),
    });
}

AsyncMessage AsyncMessage::result(std::string sender, std::string receiver, Json payload, ResultOptions options)
{
    return AsyncMessage({
        .task_id = std::move(options.task_id),
        .session_id = std::move(options.session_id),
        .sender = std::move(sender),
        .receiver = std::move(receiver),
        .type = std::string(MSG_TYPE_RESULT),
        .priority = std::move(options.priority),
        .payload = std::move(payload),
        .status = std::string(STATUS_DONE),
    });
}

AsyncMessage AsyncMessage::event(std::string sender, std::string receiver, Json payload, EventOptions options)
{
    // Priority and status are not set here, so they take the field defaults "medium" and
    // "pending".
    return AsyncMessage({
        .session_id = std::move(options.session_id),
        .sender = std::move(sender),
        .receiver = std::move(receiver),
        .type = std::string(MSG_TYPE_EVENT),
        .payload = std::move(payload),
    });
}

AsyncMessage AsyncMessage::decision(std::string sender, std::string receiver, Json payload,
                                    DecisionOptions options)
{
    return AsyncMessage({
        .session_id = std::move(options.session_id),
        .sender = std::move(sender),
        .receiver = std::move(receiver),
        .type = std::string(MSG_TYPE_DECISION),
        .payload = std::move(payload),
        .llm_metadata = options.llm_metadata ? std::move(*options.llm_metadata) : LLMMetadata{},
    });
}

int AsyncMessage::priority_order() const
{
    for (const auto& [name, rank] : PRIORITY_ORDER)
        if (name == priority) return rank;
    // Rank 1 is the rank of "medium" in PRIORITY_ORDER.
    return 1;
}

bool AsyncMessage::operator<(const AsyncMessage& other) const
{
    const int mine = priority_order();
    const int theirs = other.priority_order();
    // A lower rank is "less": high (0) against medium (1) gives true whatever the timestamps.
    // ServedAfter inverts this so the queue's top is the least message.
    if (mine != theirs) return mine < theirs;
    // At equal rank the smaller timestamp, meaning the older message, comes first.
    return timestamp < other.timestamp;
}

bool AsyncMessage::operator==(const AsyncMessage& other) const
{
    return message_id == other.message_id && task_id == other.task_id && session_id == other.session_id &&
           sender == other.sender && receiver == other.receiver && type == other.type &&
           priority == other.priority && same_value(payload, other.payload) && status == other.status &&
           llm_metadata == other.llm_metadata && timestamp == other.timestamp;
}

Json AsyncMessage::to_dict() const
{
    Json out = Json::object();
    out["message_id"] = message_id;
    out["task_id"] = task_id;
    out["session_id"] = session_id;
    // The wire form writes sender and receiver as "from" and "to", which is what from_dict reads
    // first.
    out["from"] = sender;
    out["to"] = receiver;
    out["type"] = type;
    out["priority"] = priority;
    out["payload"] = payload;
    out["status"] = status;
    out["llm_metadata"] = llm_metadata.to_dict();
    out["timestamp"] = timestamp;
    return out;
}

AsyncMessage AsyncMessage::from_dict(const Json& data)
{
    // A present key must hold a text, null included, or it throws WrongTypeError. An absent key
    // gives the fallback.
    const auto text_or = [&data](std::string_view key, std::optional<std::string> fallback) {
        const Json* value = find_key(data, key);
        return value ? std::optional<std::string>(text_field(*value, key)) : std::move(fallback);
    };
    // "from" wins when present, even empty; then "sender"; then "".
    const auto party = [&](std::string_view wire_key, std::string_view field_key) {
        // The inner call is the outer call's argument, so it runs first. A non-text "sender"
        // throws even when "from" is present, as in {"from": "a", "sender": 5}. The outer fallback
        // is always a string, so the dereference holds a value.
        return *text_or(wire_key, text_or(field_key, std::string()));
    };

    // Only the lambdas are defined above, so this check runs before any key is read.
    if (!data.is_object())
        throw WrongTypeError("AsyncMessage wire form must be a map, not " + std::string(data.type_name()));

    AsyncMessageFields fields;
    // An absent id leaves nullopt, so a new id is drawn, while a present "" is kept.
    fields.message_id = text_or("message_id", std::nullopt);
    fields.task_id = text_or("task_id", std::nullopt);
    fields.session_id = *text_or("session_id", std::string());
    fields.sender = party("from", "sender");
    fields.receiver = party("to", "receiver");

    const Json* type = find_key(data, "type");
    const Json* priority = find_key(data, "priority");
    const Json* status = find_key(data, "status");

    if (const Json* payload = find_key(data, "payload")) {
        if (!payload->is_object())
            throw WrongTypeError("AsyncMessage payload must be a map, not " + std::string(payload->type_name()));
        fields.payload = *payload;
    }
    // An llm_metadata that is not a map is ignored silently, unlike a payload that is not a map,
    // which throws.
    if (const Json* metadata = find_key(data, "llm_metadata"); metadata && metadata->is_object())
        fields.llm_metadata = LLMMetadata::from_dict(*metadata);
    if (const Json* timestamp = find_key(data, "timestamp")) {
        // Whole numbers are accepted and converted to double, while a numeric text is refused.
        if (!timestamp->is_number())
            throw WrongTypeError("AsyncMessage timestamp must be a number, not " +
                                 std::string(timestamp->type_name()));
        fields.timestamp = timestamp->get<double>();
    }

    // The vocabularies last, in the constructor's order; a present null is refused like any value
    // outside them.
    if (type) check_vocabulary("message type", *type, VALID_MSG_TYPES);
    if (priority) check_vocabulary("priority", *priority, VALID_PRIORITIES);
    if (status) check_vocabulary("status", *status, VALID_STATUSES);
    if (type) fields.type = type->get<std::string>();
    if (priority) fields.priority = priority->get<std::string>();
    if (status) fields.status = status->get<std::string>();
    // The constructor validates the finished fields once more and fills in the ids and timestamp
    // still left unset.
    return AsyncMessage(std::move(fields));
}

}  // namespace quorix::agents::async_core
