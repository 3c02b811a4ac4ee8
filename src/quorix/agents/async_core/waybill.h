#pragma once
// AsyncMessage: the one envelope of the async core. Tasks, results, events and decisions all travel
// in it between the async agents, the skills and the host's async hub. It checks its three
// vocabularies (type, priority, status) when it is built, orders itself for priority queues ("high"
// first, then the older message) and converts to and from its JSON wire form, in which sender and
// receiver are written "from" and "to".
//
// Messages are plain values: copying one copies its payload. Nothing here logs or locks; messages are
// built and read on the async core's event loop.

#include <array>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/support/json.h"

namespace quorix::agents::async_core {

inline constexpr std::string_view MSG_TYPE_TASK = "task";
inline constexpr std::string_view MSG_TYPE_RESULT = "result";
inline constexpr std::string_view MSG_TYPE_EVENT = "event";
inline constexpr std::string_view MSG_TYPE_DECISION = "decision";
inline constexpr std::array<std::string_view, 4> VALID_MSG_TYPES{MSG_TYPE_TASK, MSG_TYPE_RESULT,
                                                                 MSG_TYPE_EVENT, MSG_TYPE_DECISION};

inline constexpr std::string_view PRIORITY_LOW = "low";
inline constexpr std::string_view PRIORITY_MEDIUM = "medium";
inline constexpr std::string_view PRIORITY_HIGH = "high";
inline constexpr std::array<std::string_view, 3> VALID_PRIORITIES{PRIORITY_LOW, PRIORITY_MEDIUM, PRIORITY_HIGH};
// Lower number = served first.
inline constexpr std::array<std::pair<std::string_view, int>, 3> PRIORITY_ORDER{
    {{PRIORITY_HIGH, 0}, {PRIORITY_MEDIUM, 1}, {PRIORITY_LOW, 2}}};

inline constexpr std::string_view STATUS_PENDING = "pending";
inline constexpr std::string_view STATUS_RUNNING = "running";
inline constexpr std::string_view STATUS_DONE = "done";
inline constexpr std::string_view STATUS_FAILED = "failed";
inline constexpr std::array<std::string_view, 4> VALID_STATUSES{STATUS_PENDING, STATUS_RUNNING, STATUS_DONE,
                                                                STATUS_FAILED};

// Receiver name that stands for every agent; delivering to all is the hub's business.
inline constexpr std::string_view BROADCAST = "broadcast";

// Payload key of a task that was passed on: how many times it has been, a whole number. The wire
// form has no field of its own for it; a task without it has not been passed on.
inline constexpr std::string_view PAYLOAD_HOPS = "hops";

// Payload key of a result that reports a failure, as the agent that failed recorded it: the error
// text (the "result" holds the same text for receivers that read only that). A result without it
// is a result, whatever its text says.
inline constexpr std::string_view PAYLOAD_ERROR = "error";

// The metadata of an LLM decision attached to a message. Nothing in it is checked (a confidence
// outside 0 to 1 is kept).
struct LLMMetadata {
    Json decision = Json::object();  // the decision object, a map
    double confidence = 0.0;

    // {"decision": ..., "confidence": ...}, in this order.
    Json to_dict() const;

    // "decision" is taken as it stands (a new empty map when absent; a value that is not a map
    // throws WrongTypeError). "confidence" (0.0 when absent) may be a number, true / false (1 / 0)
    // or a text holding a decimal number, blanks around it allowed; a text that is no number throws
    // InvalidValueError, any other kind (null, a map, a list) WrongTypeError. A `data` that is not
    // a map throws WrongTypeError.
    static LLMMetadata from_dict(const Json& data);

    // Maps compare by their entries, whatever order the keys were written in.
    bool operator==(const LLMMetadata& other) const;
};

// The fields of a new message, for the constructor: every field is optional and named, e.g.
//   AsyncMessage({.sender = "main", .receiver = "coder", .payload = {{"task", "..."}}})
// An id left out is drawn afresh (message id and task id separately); a timestamp left out is now.
struct AsyncMessageFields {
    std::optional<std::string> message_id{};
    std::optional<std::string> task_id{};
    std::string session_id{};
    std::string sender{};
    std::string receiver{};
    std::string type{MSG_TYPE_TASK};
    std::string priority{PRIORITY_MEDIUM};
    Json payload = Json::object();  // null counts as an empty map
    std::string status{STATUS_PENDING};
    LLMMetadata llm_metadata{};
    std::optional<double> timestamp{};
};

// Optional arguments of the factories, named as callers pass them.
struct TaskOptions {
    std::string session_id{};
    std::string priority{PRIORITY_MEDIUM};
    std::string task_id{};  // empty: a new id
};
struct ResultOptions {
    std::string task_id{};  // kept as given, also when empty
    std::string session_id{};
    std::string priority{PRIORITY_MEDIUM};
};
struct EventOptions {
    std::string session_id{};
};
struct DecisionOptions {
    std::optional<LLMMetadata> llm_metadata{};  // none: default metadata
    std::string session_id{};
};

class AsyncMessage {
public:
    std::string message_id;
    std::string task_id;
    std::string session_id;
    std::string sender;
    std::string receiver;
    std::string type;
    std::string priority;
    Json payload;  // a map
    std::string status;
    LLMMetadata llm_metadata;
    double timestamp;  // seconds since the Unix epoch, wall clock

    // A message with every default: new ids, type "task", priority "medium", status "pending", now.
    AsyncMessage();

    // Validates after filling in the defaults, in this order: type, priority, status, each outside
    // its vocabulary throwing InvalidValueError ("Invalid message type 'query'; expected one of
    // {'task', ...}"); then a payload or decision that is not a map throws WrongTypeError. A null
    // payload (a default Json, `{}` in a call) stands for an empty map. Changes made to the fields
    // later are not checked.
    explicit AsyncMessage(AsyncMessageFields fields);

    // A "task" message, status "pending"; an empty task id is replaced by a new one.
    static AsyncMessage task(std::string sender, std::string receiver, Json payload, TaskOptions options = {});
    // A "result" message, status "done"; the task id is kept as given ("" stays "").
    static AsyncMessage result(std::string sender, std::string receiver, Json payload, ResultOptions options = {});
    // An "event" message, priority "medium"; the receiver is kept as given (no "broadcast" default).
    static AsyncMessage event(std::string sender, std::string receiver, Json payload, EventOptions options = {});
    // A "decision" message, priority "medium", with the given metadata or default metadata.
    static AsyncMessage decision(std::string sender, std::string receiver, Json payload,
                                 DecisionOptions options = {});

    // The priority's rank in PRIORITY_ORDER; a priority outside it (set after construction) counts
    // as "medium".
    int priority_order() const;

    // The wire map: "message_id", "task_id", "session_id", "from", "to", "type", "priority",
    // "payload", "status", "llm_metadata", "timestamp", in this order. Never throws.
    Json to_dict() const;

    // Rebuilds a message from a wire map. A key that is present wins even when it holds null or an
    // empty value; only an absent key takes its default. "from" / "to" win over "sender" /
    // "receiver". An "llm_metadata" that is not a map gives default metadata. The message is
    // validated like the constructor's, after the metadata is read. A text field holding another
    // kind of value, a payload that is not a map or a timestamp that is not a number throws
    // WrongTypeError; a "type", "priority" or "status" that is not one of its texts (null included)
    // throws InvalidValueError; a `data` that is not a map throws WrongTypeError.
    static AsyncMessage from_dict(const Json& data);

    // Queue order: higher priority first, then the older message. Equal priority and timestamp are
    // neither less than the other; the message id is not consulted.
    bool operator<(const AsyncMessage& other) const;
    // Equal when all eleven fields are; payload and decision maps compare by their entries, whatever
    // order the keys were written in.
    bool operator==(const AsyncMessage& other) const;

    // Comparison for std::priority_queue, whose top is the message served first:
    //   std::priority_queue<AsyncMessage, std::vector<AsyncMessage>, AsyncMessage::ServedAfter>
    struct ServedAfter {
        bool operator()(const AsyncMessage& a, const AsyncMessage& b) const { return b < a; }
    };

private:
    void validate() const;
};

// A priority queue of messages whose top() is the message to serve next.
using AsyncMessageQueue = std::priority_queue<AsyncMessage, std::vector<AsyncMessage>, AsyncMessage::ServedAfter>;

}  // namespace quorix::agents::async_core
