/*
 * Checks AsyncMessage, the message record of the async core: its defaults and freshly drawn
 * identifiers, the task, result, event and decision factories, the checks on type, priority and
 * status, the order that AsyncMessageQueue serves messages in, and the map form written by to_dict
 * and read by from_dict. A support::FixedClock pins the building time to NOW wherever a test
 * compares timestamps, so it must be in scope before any message is built. error_of turns an
 * expected exception into its text, and TYPES, PRIORITIES and STATUSES hold the exact tails of the
 * refusal messages. from_dict is checked both for the defaults and aliases it accepts and for the
 * present nulls and wrong kinds it refuses.
 */
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/agents/async_core/waybill.h"
#include "quorix/support/clock.h"
#include "quorix/support/errors.h"

using namespace quorix;
using namespace quorix::agents::async_core;

namespace {

// A lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
// regex_match needs the whole id to match, not just a part of it.
const std::regex UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A fixed instant with a 250000-microsecond part, so a timestamp taken from the fixed clock has a
// fraction to keep.
const support::TimePoint NOW = support::make_utc(2026, 12, 14, 9, 30, 0, 250000);
// The form message timestamps take: seconds since the epoch as a double. EXPECT_DOUBLE_EQ is used
// against it so that a difference of a few units in the last place still passes.
const double NOW_SECONDS = std::chrono::duration<double>(NOW.time_since_epoch()).count();

// Collects keys in the map's iteration order. The to_dict check expects a non-alphabetical order,
// so it relies on the map keeping the order its keys were written in.
std::vector<std::string> keys_of(const Json& map)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

// The text of the error `build` throws as E; fails the test when it throws nothing or another kind.
template <class E>
std::string error_of(const std::function<void()>& build)
{
    // E is caught before std::exception so the expected kind is never reported as unexpected; an
    // exception of another kind gives an empty text, which fails the comparison with the expected
    // message as well.
    try {
        build();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& other) {
        // ADD_FAILURE records a failure without leaving the test, so the remaining cases still
        // run.
        ADD_FAILURE() << "unexpected error: " << other.what();
        return {};
    }
    ADD_FAILURE() << "no error thrown";
    return {};
}

// Each set is written in braces with single-quoted members, in this order; the refusal texts end
// with it verbatim.
const std::string TYPES = "{'task', 'result', 'event', 'decision'}";
const std::string PRIORITIES = "{'low', 'medium', 'high'}";
const std::string STATUSES = "{'pending', 'running', 'done', 'failed'}";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and factories

TEST(AsyncMessage, DefaultsAndFreshIdentifiers)
{
    // Without the fixed clock the default timestamp would be the real current time and the
    // comparison with NOW_SECONDS would fail.
    support::FixedClock clock(NOW);
    // A default message: type task, priority medium, status pending, empty texts for session,
    // sender and receiver, an empty map payload and default metadata.
    const AsyncMessage message;
    EXPECT_EQ(message.type, "task");
    EXPECT_EQ(message.priority, "medium");
    EXPECT_EQ(message.status, "pending");
    EXPECT_EQ(message.session_id, "");
    EXPECT_EQ(message.sender, "");
    EXPECT_EQ(message.receiver, "");
    EXPECT_EQ(message.payload, Json::object());
    EXPECT_EQ(message.llm_metadata.decision, Json::object());
    EXPECT_EQ(message.llm_metadata.confidence, 0.0);
    EXPECT_DOUBLE_EQ(message.timestamp, NOW_SECONDS);
    EXPECT_TRUE(std::regex_match(message.message_id, UUID4));
    EXPECT_TRUE(std::regex_match(message.task_id, UUID4));
    // The two ids are drawn one by one, not copied from each other.
    EXPECT_NE(message.message_id, message.task_id);

    // A second default message draws new ids, so identifiers are never shared between messages.
    const AsyncMessage second;
    EXPECT_NE(second.message_id, message.message_id);
    EXPECT_NE(second.task_id, message.task_id);

    // Given fields are kept as they are, empty texts included.
    const AsyncMessage named({.message_id = "m", .task_id = "", .sender = "main", .priority = "low", .timestamp = 5.5});
    // Designated initializers must follow the declaration order of the options struct, so the
    // given fields are named in that order.
    EXPECT_EQ(named.message_id, "m");
    EXPECT_EQ(named.task_id, "");
    EXPECT_EQ(named.sender, "main");
    EXPECT_EQ(named.priority, "low");
    EXPECT_EQ(named.timestamp, 5.5);
}

// Status comes from the factory: result gives done and the others give pending. The task and event
// factories fill an empty task id with a fresh UUID, while result keeps an empty one.
TEST(AsyncMessage, FactoriesSetTypeStatusAndTaskId)
{
    support::FixedClock clock(NOW);
    const Json payload{{"task", "write"}};

    // The options struct comes last; session_id is named before priority because designators
    // follow declaration order.
    const auto task = AsyncMessage::task("main", "coder", payload, {.session_id = "s1", .priority = "high"});
    EXPECT_EQ(task.type, "task");
    EXPECT_EQ(task.status, "pending");
    EXPECT_EQ(task.priority, "high");
    EXPECT_EQ(task.session_id, "s1");
    EXPECT_EQ(task.sender, "main");
    EXPECT_EQ(task.receiver, "coder");
    EXPECT_EQ(task.payload, payload);
    EXPECT_TRUE(std::regex_match(task.task_id, UUID4));  // an empty task id is replaced
    // A given task id is kept as is; only an empty one is replaced.
    EXPECT_EQ(AsyncMessage::task("a", "b", {}, {.task_id = "t7"}).task_id, "t7");

    const auto result = AsyncMessage::result("coder", "main", {{"result", "ok"}}, {.priority = "low"});
    EXPECT_EQ(result.type, "result");
    EXPECT_EQ(result.status, "done");
    EXPECT_EQ(result.task_id, "");  // kept empty
    EXPECT_EQ(result.priority, "low");
    EXPECT_EQ(AsyncMessage::result("a", "b", Json::object(), {.task_id = "t7", .session_id = "s"}).task_id, "t7");

    // An empty receiver stays empty; the event factory does not fill in any default target.
    const auto event = AsyncMessage::event("main", "", Json::object(), {.session_id = "s2"});
    EXPECT_EQ(event.type, "event");
    EXPECT_EQ(event.status, "pending");
    EXPECT_EQ(event.priority, "medium");
    EXPECT_EQ(event.receiver, "");  // no broadcast default
    EXPECT_EQ(event.session_id, "s2");
    EXPECT_TRUE(std::regex_match(event.task_id, UUID4));

    // Without options the decision factory keeps default metadata: an empty decision map and a
    // confidence of 0.0.
    const auto plain = AsyncMessage::decision("arbiter", "main", Json::object());
    EXPECT_EQ(plain.type, "decision");
    EXPECT_EQ(plain.status, "pending");
    EXPECT_EQ(plain.llm_metadata, LLMMetadata{});
    // LLMMetadata equality compares both the decision map and the confidence.
    const LLMMetadata metadata{.decision = {{"action", "approve"}}, .confidence = 0.9};
    const auto decided = AsyncMessage::decision("arbiter", "main", Json::object(),
                                                {.llm_metadata = metadata, .session_id = "s3"});
    EXPECT_EQ(decided.llm_metadata, metadata);
    EXPECT_EQ(decided.session_id, "s3");

    // Every factory draws a new message id and takes the time of building.
    EXPECT_NE(AsyncMessage::task("a", "b", {}).message_id, AsyncMessage::task("a", "b", {}).message_id);
    // A factory takes its timestamp from the clock, here the fixed NOW.
    EXPECT_DOUBLE_EQ(result.timestamp, NOW_SECONDS);
}

// Type is checked first, then priority, then status, and only the first failure is reported: the
// second and fourth cases carry several bad values and name only the earliest. A value holding a
// single quote is shown in double quotes, as with "it's".
TEST(AsyncMessage, ValidationOrderAndTexts)
{
    struct Case {
        std::string type, priority, status, expected;
    };
    const std::vector<Case> cases = {
        {"query", "medium", "pending", "Invalid message type 'query'; expected one of " + TYPES},
        {"query", "urgent", "x", "Invalid message type 'query'; expected one of " + TYPES},
        {"task", "urgent", "pending", "Invalid priority 'urgent'; expected one of " + PRIORITIES},
        {"result", "urgent", "cancelled", "Invalid priority 'urgent'; expected one of " + PRIORITIES},
        {"event", "low", "cancelled", "Invalid status 'cancelled'; expected one of " + STATUSES},
        {"it's", "low", "done", "Invalid message type \"it's\"; expected one of " + TYPES},
        {"decision", "HIGH", "done", "Invalid priority 'HIGH'; expected one of " + PRIORITIES},
        {"task", "high", "", "Invalid status ''; expected one of " + STATUSES},
    };
    // The constructor call sits inside a lambda so that error_of can run it and catch what it
    // throws.
    for (const auto& c : cases)
        EXPECT_EQ(error_of<InvalidValueError>(
                      [&] { AsyncMessage({.type = c.type, .priority = c.priority, .status = c.status}); }),
                  c.expected);

    // The factories go through the same checks.
    EXPECT_EQ(error_of<InvalidValueError>([] { AsyncMessage::task("a", "b", {}, {.priority = "urgent"}); }),
              "Invalid priority 'urgent'; expected one of " + PRIORITIES);
    // A payload or decision that is no map is a wrong kind, checked after the vocabularies.
    EXPECT_THROW(AsyncMessage({.payload = Json::array()}), WrongTypeError);
    // A text payload is a wrong kind just like an array: only a map, or null, is accepted.
    EXPECT_THROW(AsyncMessage({.payload = "text"}), WrongTypeError);
    EXPECT_THROW(AsyncMessage({.llm_metadata = {.decision = "approve"}}), WrongTypeError);
    // With both a non-map payload and a bad status, the status error wins, because the
    // vocabularies are checked before the payload kind.
    EXPECT_THROW(AsyncMessage({.payload = 3, .status = "x"}), InvalidValueError);
    // A payload left null (a default Json, or {} in a call) is an empty map.
    EXPECT_EQ(AsyncMessage({.payload = nullptr}).payload, Json::object());
    // Braces passed where a Json is expected give a null Json, which the checks turn into an empty
    // map.
    EXPECT_EQ(AsyncMessage::result("a", "b", {}).payload, Json::object());

    // Later changes are not validated.
    AsyncMessage message;
    // Assigning a field after construction skips the checks, so code reading status cannot rely on
    // it being one of STATUSES.
    message.status = "cancelled";
    EXPECT_EQ(message.status, "cancelled");
}

// ---------------------------------------------------------------------------------------------
// Ordering

TEST(AsyncMessage, OrdersByPriorityThenAge)
{
    // operator< means "is served earlier", so the newer high message sorts before the older low
    // one: priority outranks age.
    const AsyncMessage low_old({.priority = "low", .timestamp = 1.0});
    const AsyncMessage high_new({.priority = "high", .timestamp = 9.0});
    EXPECT_TRUE(high_new < low_old);
    EXPECT_FALSE(low_old < high_new);

    // Both messages default to medium, so the older timestamp decides.
    const AsyncMessage medium_old({.timestamp = 2.0});
    const AsyncMessage medium_new({.timestamp = 3.0});
    EXPECT_TRUE(medium_old < medium_new);
    EXPECT_FALSE(medium_new < medium_old);

    // Same priority and timestamp: neither is less, because message_id plays no part in the order.
    const AsyncMessage tie_a({.message_id = "a", .timestamp = 4.0});
    const AsyncMessage tie_b({.message_id = "b", .timestamp = 4.0});
    EXPECT_FALSE(tie_a < tie_b);
    EXPECT_FALSE(tie_b < tie_a);

    AsyncMessage odd({.priority = "low", .timestamp = 1.0});
    // A lower priority_order is served first; low gives 2.
    EXPECT_EQ(odd.priority_order(), 2);
    odd.priority = "urgent";  // outside the vocabulary: counts as medium
    EXPECT_EQ(odd.priority_order(), 1);
    // odd now counts as medium (1) with timestamp 1.0 against medium_old at 2.0, so age puts odd
    // first; high_new still comes before it.
    EXPECT_TRUE(odd < medium_old);
    EXPECT_TRUE(high_new < odd);
}

// The queue's top is the message that orders first, so messages come out high first, then medium,
// then low, each group oldest first.
TEST(AsyncMessage, PriorityQueueServesHighFirstThenOldest)
{
    AsyncMessageQueue queue;
    queue.push(AsyncMessage({.message_id = "low-1", .priority = "low", .timestamp = 1.0}));
    queue.push(AsyncMessage({.message_id = "medium-5", .timestamp = 5.0}));
    queue.push(AsyncMessage({.message_id = "high-7", .priority = "high", .timestamp = 7.0}));
    queue.push(AsyncMessage({.message_id = "medium-2", .timestamp = 2.0}));
    queue.push(AsyncMessage({.message_id = "high-3", .priority = "high", .timestamp = 3.0}));
    queue.push(AsyncMessage({.message_id = "low-0", .priority = "low", .timestamp = 0.5}));

    std::vector<std::string> served;
    // top is read before each pop, which drops it; the loop ends when the queue is empty.
    for (; !queue.empty(); queue.pop()) served.push_back(queue.top().message_id);
    // Traced: high-3 (t=3) before high-7 (t=7), medium-2 before medium-5, low-0 (t=0.5) before
    // low-1 (t=1), whatever order they were pushed in.
    EXPECT_EQ(served, (std::vector<std::string>{"high-3", "high-7", "medium-2", "medium-5", "low-0", "low-1"}));
}

// ---------------------------------------------------------------------------------------------
// Wire form

TEST(AsyncMessage, WireFormKeysAndRoundTrip)
{
    // A decision with non-ASCII payload text and full metadata, so that every field of the map
    // form holds something to round-trip.
    const auto message = AsyncMessage::decision(
        "arbiter", "main", {{"note", "ünïcode ✓"}, {"n", 3}},
        {.llm_metadata = LLMMetadata{.decision = {{"action", "revise"}, {"feedback", "more tests"}}, .confidence = 0.75},
         .session_id = "s9"});
    // to_dict writes sender and receiver under the keys "from" and "to", in the fixed key order
    // shown next.
    const Json wire = message.to_dict();
    EXPECT_EQ(keys_of(wire), (std::vector<std::string>{"message_id", "task_id", "session_id", "from", "to", "type",
                                                       "priority", "payload", "status", "llm_metadata", "timestamp"}));
    EXPECT_EQ(wire["from"], "arbiter");
    EXPECT_EQ(wire["to"], "main");
    EXPECT_EQ(wire["session_id"], "s9");
    EXPECT_EQ(wire["type"], "decision");
    EXPECT_EQ(keys_of(wire["llm_metadata"]), (std::vector<std::string>{"decision", "confidence"}));
    EXPECT_EQ(wire["llm_metadata"]["confidence"], 0.75);
    EXPECT_EQ(wire["llm_metadata"]["decision"]["action"], "revise");
    // The timestamp is stored as a floating number even though it comes from the clock, so a
    // reader gets back a double.
    EXPECT_TRUE(wire["timestamp"].is_number_float());
    EXPECT_EQ(wire["timestamp"].get<double>(), message.timestamp);

    // from_dict of to_dict gives back an equal message, field by field.
    EXPECT_EQ(AsyncMessage::from_dict(wire), message);
    // Through the JSON text as well: the timestamp keeps every bit.
    EXPECT_EQ(AsyncMessage::from_dict(Json::parse(wire.dump())), message);

    AsyncMessage other = message;
    // Changing one payload entry in a copy is enough to make the messages unequal.
    other.payload["n"] = 4;
    EXPECT_FALSE(other == message);

    // Maps are equal by their entries, not by the order their keys were written in.
    AsyncMessage reordered = message;
    // The same entries written in another order still compare equal.
    reordered.payload = Json{{"n", 3}, {"note", "ünïcode ✓"}};
    reordered.llm_metadata.decision = Json{{"feedback", "more tests"}, {"action", "revise"}};
    EXPECT_EQ(reordered, message);
    // The comparison by entries also holds for maps nested inside arrays within the decision.
    reordered.llm_metadata.decision["extra"] = Json::array({Json{{"b", 1}, {"a", 2}}});
    AsyncMessage nested = message;
    nested.llm_metadata.decision["extra"] = Json::array({Json{{"a", 2}, {"b", 1}}});
    EXPECT_EQ(reordered, nested);
    // A nested value that differs breaks equality again.
    nested.llm_metadata.decision["extra"][0]["a"] = 3;
    EXPECT_FALSE(reordered == nested);
}

// Every key missing: from_dict falls back to the constructor defaults, including freshly drawn ids
// and the clock's time.
TEST(AsyncMessage, FromDictDefaultsAndAliases)
{
    support::FixedClock clock(NOW);
    const auto empty = AsyncMessage::from_dict(Json::object());
    EXPECT_TRUE(std::regex_match(empty.message_id, UUID4));
    EXPECT_TRUE(std::regex_match(empty.task_id, UUID4));
    EXPECT_NE(empty.message_id, empty.task_id);
    EXPECT_EQ(empty.type, "task");
    EXPECT_EQ(empty.priority, "medium");
    EXPECT_EQ(empty.status, "pending");
    EXPECT_EQ(empty.payload, Json::object());
    EXPECT_EQ(empty.llm_metadata, LLMMetadata{});
    EXPECT_DOUBLE_EQ(empty.timestamp, NOW_SECONDS);

    // A present key wins even when empty: "from" over "sender", "to" over "receiver".
    const auto both = AsyncMessage::from_dict({{"from", ""}, {"sender", "main"}, {"to", "coder"}, {"receiver", "x"}});
    // "from" is present, even though it is empty, so "sender" is ignored; the same rule picks "to"
    // over "receiver".
    EXPECT_EQ(both.sender, "");
    EXPECT_EQ(both.receiver, "coder");
    // The long names are read only when the short keys are absent.
    const auto long_names = AsyncMessage::from_dict({{"sender", "main"}, {"receiver", "coder"}});
    EXPECT_EQ(long_names.sender, "main");
    EXPECT_EQ(long_names.receiver, "coder");
    // A given empty task id is kept; from_dict does not draw a fresh one for it.
    EXPECT_EQ(AsyncMessage::from_dict({{"message_id", ""}, {"task_id", ""}}).task_id, "");

    // Metadata that is not a map gives default metadata.
    for (const Json& metadata : {Json(nullptr), Json("high confidence"), Json::array({1, 2})})
        EXPECT_EQ(AsyncMessage::from_dict({{"llm_metadata", metadata}}).llm_metadata, LLMMetadata{}) << metadata;
}

// A confidence text is read as a number after trimming surrounding whitespace, with an optional
// sign and exponent; true and false give 1.0 and 0.0; numbers are taken as they are.
TEST(AsyncMessage, FromDictConfidenceForms)
{
    struct Case {
        Json confidence;
        double expected;
    };
    const std::vector<Case> accepted = {
        {"0.75", 0.75}, {" 0.5 ", 0.5}, {"\t1e-1\n", 0.1}, {"+2", 2.0}, {"-0.25", -0.25},
        {true, 1.0},    {false, 0.0},   {3, 3.0},          {0.4, 0.4}, {"7", 7.0},
    };
    // Each accepted form goes through AsyncMessage::from_dict, so the metadata map is read from
    // inside a whole message.
    for (const auto& c : accepted) {
        const auto message = AsyncMessage::from_dict({{"llm_metadata", {{"confidence", c.confidence}}}});
        EXPECT_DOUBLE_EQ(message.llm_metadata.confidence, c.expected) << c.confidence;
    }
    // A missing confidence key gives 0.0.
    EXPECT_EQ(LLMMetadata::from_dict(Json::object()).confidence, 0.0);

    // Empty or blank text, trailing characters, a hex prefix, a doubled sign and two numbers are
    // refused as invalid values.
    for (const char* text : {"x", "", "  ", "0.5x", "0x10", "+-1", "1 2"})
        EXPECT_THROW(LLMMetadata::from_dict({{"confidence", text}}), InvalidValueError) << text;
    // Null, a map and an array are not numbers or texts, so they are a wrong kind rather than an
    // invalid value.
    for (const Json& other : {Json(nullptr), Json::object(), Json::array({0.5})})
        EXPECT_THROW(LLMMetadata::from_dict({{"confidence", other}}), WrongTypeError) << other;
    // A present null decision is refused here, while LLMMetadata::from_dict on an empty map gives
    // an empty decision.
    EXPECT_THROW(LLMMetadata::from_dict({{"decision", nullptr}}), WrongTypeError);
    // LLMMetadata::from_dict refuses metadata that is not a map; AsyncMessage::from_dict replaces
    // such metadata with the default before getting here.
    EXPECT_THROW(LLMMetadata::from_dict(Json::array()), WrongTypeError);
    // A decision map is kept as given.
    EXPECT_EQ(LLMMetadata::from_dict({{"decision", {{"action", "ignore"}}}}).decision, (Json{{"action", "ignore"}}));

    // The metadata is read before the vocabularies are checked.
    EXPECT_TRUE(error_of<InvalidValueError>([] {
                    // The type "query" is invalid too, but the confidence error comes out, which
                    // shows the metadata is read first.
                    AsyncMessage::from_dict({{"type", "query"}, {"llm_metadata", {{"confidence", "x"}}}});
                }).starts_with("Invalid confidence 'x'"));
}

// Vocabulary fields and other fields fail differently: any bad vocabulary value is an invalid
// value, while any present null or wrong kind elsewhere is a wrong type.
TEST(AsyncMessage, FromDictRefusesPresentNullsAndWrongKinds)
{
    // Vocabulary fields: anything outside the texts, null included, is an invalid value.
    EXPECT_EQ(error_of<InvalidValueError>([] { AsyncMessage::from_dict({{"priority", nullptr}}); }),
              "Invalid priority None; expected one of " + PRIORITIES);
    // Non-text values are shown unquoted in the message: null as None and true as True.
    EXPECT_EQ(error_of<InvalidValueError>([] { AsyncMessage::from_dict({{"status", true}}); }),
              "Invalid status True; expected one of " + STATUSES);
    EXPECT_EQ(error_of<InvalidValueError>([] { AsyncMessage::from_dict({{"status", "cancelled"}}); }),
              "Invalid status 'cancelled'; expected one of " + STATUSES);
    // The type is checked before the priority, so the number 3 is reported and the bad priority is
    // not.
    EXPECT_EQ(error_of<InvalidValueError>([] { AsyncMessage::from_dict({{"type", 3}, {"priority", "x"}}); }),
              "Invalid message type 3; expected one of " + TYPES);
    // The priority is checked before the status, so the null status goes unreported.
    EXPECT_EQ(error_of<InvalidValueError>([] { AsyncMessage::from_dict({{"priority", "x"}, {"status", nullptr}}); }),
              "Invalid priority 'x'; expected one of " + PRIORITIES);

    // Other fields: a present null does not fall back to the default or the alias; it is a wrong kind.
    const std::vector<Json> wrong = {
        {{"from", nullptr}, {"sender", "main"}},
        {{"to", 5}},
        {{"session_id", nullptr}},
        {{"message_id", Json::array()}},
        {{"payload", nullptr}},
        {{"payload", Json::array({1})}},
        {{"timestamp", "now"}},
        {{"timestamp", nullptr}},
    };
    // The first case shows a null "from" is not replaced by "sender"; the other cases refuse null,
    // numbers, arrays and text where a text, a map or a number is needed.
    for (const Json& data : wrong) EXPECT_THROW(AsyncMessage::from_dict(data), WrongTypeError) << data;
    // A top-level value that is not a map is refused as a whole.
    EXPECT_THROW(AsyncMessage::from_dict(Json::array()), WrongTypeError);
}
