/*
 * Tests the AgentMessage record and the Switchyard hub that logs, counts and routes it. The
 * message tests pin down key order, the texts of validation errors, how payloads merge, the
 * timestamp form and the JSON output. The hub tests follow a message through its whole path. send
 * logs and counts it and emits message_sent on the caller's thread. A routing thread then marks it
 * "processing", runs the subscriber callbacks and marks it "done". Finally message_routed,
 * log_updated and message_stats_updated fire on the hub's thread. Further tests cover the optional
 * log file when writes fail, queries, replay, shutdown, subscription changes racing with
 * deliveries, the agent registry and the shared instance.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include "harness/full_disk.h"
#include "harness/temp_dir.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"

using namespace quorix;
using namespace quorix::agents;
using namespace std::chrono_literals;

namespace {

// Collects keys in iteration order. The key-order checks below hold only because Json keeps
// insertion order: the expected lists, such as id, sender, receiver, are not alphabetical.
std::vector<std::string> keys_of(const Json& map)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

// Leaves task, input, context and priority to create's defaults. The first AgentMessage test shows
// these are empty texts and "medium".
AgentMessagePtr task(const std::string& sender, const std::string& receiver, const std::string& type = "task")
{
    return AgentMessage::create({.sender = sender, .receiver = receiver, .msg_type = type});
}

// A record with fixed id and time, for golden texts.
Json fixed_record(const std::string& input)
{
    // The keys come in the same order create uses, so to_json output and log-file lines can be
    // compared with literal text.
    return Json{{"id", "3f2b8c1e-0000-4000-8000-00000000abcd"},
                {"sender", "user"},
                {"receiver", "main"},
                {"type", "task"},
                {"payload", {{"task", "Zusammenfassen"}, {"input", input}, {"context", ""}, {"priority", "medium"}}},
                {"timestamp", "2026-01-02T03:04:05+00:00"},
                {"status", "pending"}};
}

template <class Condition>
bool wait_for(Condition condition, int timeout_ms = 5000)
{
    // Runs Qt's event loop until the condition holds, or returns false after the time-out. The
    // hub's signals reach the test thread as posted events, so a plain sleep would never see them.
    return QTest::qWaitFor(condition, timeout_ms);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AgentMessage

TEST(AgentMessage, CreateBuildsKeysPayloadAndStatusInOrder)
{
    // create lays out seven keys in a fixed order, with a four-key payload and status "pending".
    // Its id is a fresh random UUID each time.
    const auto message = task("user", "main");
    const Json data = message->to_dict();
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"id", "sender", "receiver", "type", "payload", "timestamp", "status"}));
    EXPECT_EQ(data["payload"], (Json{{"task", ""}, {"input", ""}, {"context", ""}, {"priority", "medium"}}));
    EXPECT_EQ(keys_of(data["payload"]), (std::vector<std::string>{"task", "input", "context", "priority"}));
    EXPECT_EQ(message->status(), "pending");
    EXPECT_EQ(message->sender(), "user");
    EXPECT_EQ(message->receiver(), "main");
    EXPECT_EQ(message->msg_type(), "task");
    // The pattern needs '4' as the version digit and one of 8, 9, a or b as the variant digit, all
    // in lowercase.
    EXPECT_TRUE(std::regex_match(message->msg_id(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(message->msg_id(), task("user", "main")->msg_id());

    // The positional form builds the same payload.
    const auto positional = AgentMessage::create("a", "b", "response", "t", "i", "c", "high");
    EXPECT_EQ(positional->payload(), (Json{{"task", "t"}, {"input", "i"}, {"context", "c"}, {"priority", "high"}}));
}

// Each case must throw InvalidValueError with exactly this text, and a call that returns is a
// failure. When both type and priority are invalid (the third case), the type is reported, so the
// type is checked first. from_dict lists the missing keys in record order: all seven for an empty
// object, only 'status' when just that key is gone.
TEST(AgentMessage, ErrorTexts)
{
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const std::string types = "{'task', 'response', 'event', 'error', 'status'}";
    const Case cases[] = {
        {[] { AgentMessage::create({.sender = "u", .receiver = "m", .msg_type = "Task"}); },
         "Invalid message type 'Task'. Must be one of " + types},
        {[] { AgentMessage::create({.sender = "u", .receiver = "m", .msg_type = "task", .priority = "urgent"}); },
         "Invalid priority 'urgent'. Must be one of {'low', 'medium', 'high'}"},
        {[] { AgentMessage::create({.sender = "u", .receiver = "m", .msg_type = "bogus", .priority = "urgent"}); },
         "Invalid message type 'bogus'. Must be one of " + types},
        {[] { AgentMessage::from_dict(Json::object()); },
         "AgentMessage missing required keys: {'id', 'sender', 'receiver', 'type', 'payload', 'timestamp', 'status'}"},
        {[] {
             Json data = fixed_record("x");
             data.erase("status");
             AgentMessage::from_dict(data);
         },
         "AgentMessage missing required keys: {'status'}"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for: " << c.text;
        } catch (const InvalidValueError& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
}

// extra_payload merges after the four standard keys. An empty object changes nothing, a new key is
// appended at the end, and a key already present ("priority") is overwritten in its original
// place. So "whatever" replaces the validated "high" without being checked itself.
TEST(AgentMessage, ExtraPayloadAppendsAndReplacesInPlace)
{
    const auto plain = AgentMessage::create({.sender = "a", .receiver = "b", .msg_type = "task",
                                             .extra_payload = Json::object()});
    EXPECT_EQ(keys_of(plain->payload()), (std::vector<std::string>{"task", "input", "context", "priority"}));

    const Json extra = {{"task_id", "t1"}, {"priority", "whatever"}};
    const auto message = AgentMessage::create({.sender = "a", .receiver = "b", .msg_type = "task",
                                               .priority = "high", .extra_payload = extra});
    const Json payload = message->payload();
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"task", "input", "context", "priority", "task_id"}));
    EXPECT_EQ(payload["priority"], "whatever");
    EXPECT_EQ(message->payload_text("task_id"), "t1");
    // payload_text returns the given default when the key is absent.
    EXPECT_EQ(message->payload_text("missing", "dflt"), "dflt");
}

// FixedClock pins the current time. Whole seconds print with no fraction, while 120 microseconds
// print as the six digits ".000120", and the offset is written as "+00:00".
TEST(AgentMessage, TimestampLeavesOutZeroMicroseconds)
{
    {
        support::FixedClock clock(support::make_utc(2026, 3, 4, 5, 6, 7));
        EXPECT_EQ(task("a", "b")->get_text("timestamp"), "2026-03-04T05:06:07+00:00");
    }
    support::FixedClock clock(support::make_utc(2026, 3, 4, 5, 6, 7, 120));
    EXPECT_EQ(task("a", "b")->get_text("timestamp"), "2026-03-04T05:06:07.000120+00:00");
}

// from_dict keeps an unknown key ("extra", which stays first because data was built from it) and
// accepts a type that create would reject. The message holds its own copy, so changing data
// afterwards leaves its sender "user".
TEST(AgentMessage, FromDictCopiesEntriesAsTheyAre)
{
    Json data = {{"extra", 1}};
    data.update(fixed_record("x"));
    data["type"] = "not-a-type";
    const auto message = AgentMessage::from_dict(data);
    EXPECT_EQ(keys_of(message->to_dict()), keys_of(data));
    EXPECT_EQ(message->msg_type(), "not-a-type");
    data["sender"] = "someone else";
    EXPECT_EQ(message->sender(), "user");
}

TEST(AgentMessage, ToJsonIndentsAndKeepsNonAscii)
{
    const auto message = AgentMessage::from_dict(fixed_record("Grüße 👋"));
    EXPECT_EQ(message->to_json(),
              "{\n"
              "  \"id\": \"3f2b8c1e-0000-4000-8000-00000000abcd\",\n"
              "  \"sender\": \"user\",\n"
              "  \"receiver\": \"main\",\n"
              "  \"type\": \"task\",\n"
              "  \"payload\": {\n"
              "    \"task\": \"Zusammenfassen\",\n"
              "    \"input\": \"Grüße 👋\",\n"
              "    \"context\": \"\",\n"
              "    \"priority\": \"medium\"\n"
              "  },\n"
              "  \"timestamp\": \"2026-01-02T03:04:05+00:00\",\n"
              "  \"status\": \"pending\"\n"
              "}");
    EXPECT_EQ(message->to_json(0).substr(0, 10), "{\n\"id\": \"3");

    // Once the input holds text that is not valid UTF-8, dumping throws nlohmann's type_error
    // instead of writing it out.
    message->set_payload_value("input", std::string("bad \xff byte"));
    EXPECT_THROW(message->to_json(), nlohmann::json::type_error);
}

// set_status accepts any text. The typed accessors throw MissingKeyError, whose text is the key in
// quotes, when the key is absent, and InvalidValueError when the value is present but not a
// string. get_text falls back to its default instead of throwing.
TEST(AgentMessage, StatusIsWritableAndAccessorsReportMissingKeys)
{
    const auto message = task("a", "b");
    message->set_status("failed");
    EXPECT_EQ(message->status(), "failed");
    message->set_status("anything at all");
    EXPECT_EQ(message->get_text("status"), "anything at all");

    EXPECT_TRUE(message->erase("id"));
    try {
        message->msg_id();
        ADD_FAILURE() << "no error";
    } catch (const MissingKeyError& error) {
        EXPECT_EQ(std::string(error.what()), "'id'");
    }
    EXPECT_EQ(message->get_text("id", "none"), "none");
    message->set("sender", 7);
    EXPECT_THROW(message->sender(), InvalidValueError);
}

TEST(AgentMessage, PayloadWritesNeedAPayloadMap)
{
    // A record without a payload map has no payload to write into: the same missing-key error as
    // a record without "payload", and the entry is left as it was.
    for (const Json& payload : {Json(), Json("text"), Json::array({1}), Json(3)}) {
        const auto message = task("a", "b");
        message->set("payload", payload);
        try {
            message->set_payload_value("task_id", "t1");
            ADD_FAILURE() << "no error for " << payload.dump();
        } catch (const MissingKeyError& error) {
            EXPECT_EQ(std::string(error.what()), "'payload'") << payload.dump();
        } catch (const std::exception& error) {
            ADD_FAILURE() << payload.dump() << ": " << error.what();
        }
        // A failed write must leave the non-map value exactly as it was, not turn it into a new
        // map.
        EXPECT_EQ(message->get("payload"), payload);
    }
    // A record with no "payload" key at all fails the same way, while a payload made by create
    // takes new keys.
    const auto message = task("a", "b");
    message->erase("payload");
    EXPECT_THROW(message->set_payload_value("task_id", "t1"), MissingKeyError);
    const auto fine = task("a", "b");
    fine->set_payload_value("task_id", "t1");
    EXPECT_EQ(fine->payload_text("task_id"), "t1");
}

// ---------------------------------------------------------------------------------------------
// Switchyard

class SwitchyardTest : public ::testing::Test {
protected:
    // home is declared before hub, so it is built first and destroyed last, and the hub shuts down
    // before its directory goes away. The 50ms poll keeps idle waits short. logs collects the
    // spdlog records that the tests assert on.
    tests::TempDir home;
    Switchyard hub{home.path(), SwitchyardSettings{.poll_interval = 50ms}};
    support::LogCapture logs;

    // Sends and waits until the routing thread is through with the message.
    AgentMessagePtr route(AgentMessagePtr message)
    {
        hub.send(message);
        // A failed wait is reported together with the message's JSON. The message is still
        // returned so the test can go on.
        EXPECT_TRUE(wait_for([&] { return message->get_text("status") == "done"; })) << message->to_json();
        return message;
    }

    // Returns complete lines only. A final fragment with no '\n' is not returned and fails the
    // check below. A missing file gives an empty list.
    std::vector<std::string> file_lines()
    {
        std::vector<std::string> lines;
        const auto text = support::read_file(hub.log_file());
        if (!text) return lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text->substr(start, end - start));
        EXPECT_EQ(start, text->size()) << "the file ends in the middle of a line";
        return lines;
    }
};

// Two messages go to "main". message_sent fires inside send, while routing runs on the thread
// named "Quorix_HubWorker", where the callback sees status "processing". For each routed message
// the hub's thread then gets routed (already "done"), then log, then stats. Both stats events read
// received 2 because both sends were counted before either message was announced, which makes the
// expected total 2 sent + 3 × 2 = 8 events.
TEST_F(SwitchyardTest, RoutesOnItsThreadAndReEmitsOnTheHubsThreadInOrder)
{
    std::vector<std::string> seen_by_callback;
    QString callback_thread;
    int owner = 0;
    hub.subscribe("main", &owner, [&](const AgentMessagePtr& m) {
        seen_by_callback.push_back(m->status());
        callback_thread = QThread::currentThread()->objectName();
    });

    std::vector<std::string> events;
    bool all_on_hub_thread = true;
    const auto note = [&](const std::string& event) {
        events.push_back(event);
        all_on_hub_thread = all_on_hub_thread && QThread::currentThread() == hub.thread();
    };
    QObject::connect(&hub, &Switchyard::message_sent, [&](const AgentMessagePtr& m) { note("sent:" + m->msg_id()); });
    QObject::connect(&hub, &Switchyard::message_routed, [&](const AgentMessagePtr& m) {
        note("routed:" + m->msg_id() + ":" + m->status());
    });
    QObject::connect(&hub, &Switchyard::log_updated, [&] { note("log"); });
    QObject::connect(&hub, &Switchyard::message_stats_updated, [&](const Json& stats) {
        note("stats:" + std::to_string(stats["main"]["received"].get<int>()));
    });

    const auto first = task("user", "main");
    const auto second = task("user", "main");
    hub.send(first);
    EXPECT_EQ(events, std::vector<std::string>{"sent:" + first->msg_id()});  // synchronous, on the sender's thread
    hub.send(second);
    ASSERT_TRUE(wait_for([&] { return events.size() == 8; }));

    EXPECT_EQ(seen_by_callback, (std::vector<std::string>{"processing", "processing"}));
    EXPECT_EQ(callback_thread, "Quorix_HubWorker");
    EXPECT_TRUE(all_on_hub_thread);
    EXPECT_EQ(events, (std::vector<std::string>{"sent:" + first->msg_id(), "sent:" + second->msg_id(),
                                                "routed:" + first->msg_id() + ":done", "log", "stats:2",
                                                "routed:" + second->msg_id() + ":done", "log", "stats:2"}));
}

TEST(SwitchyardSignalSlice, AnnouncingABacklogLetsTheEventLoopTurn)
{
    tests::TempDir dir;
    // A signal_slice of 0ms makes the hub announce its backlog one message at a time and let the
    // event loop run between announcements.
    Switchyard hub(dir.path(), SwitchyardSettings{.poll_interval = 20ms, .signal_slice = 0ms});
    constexpr int count = 50;
    std::atomic<int> routed{0};
    int owner = 0;
    hub.subscribe("main", &owner, [&](const AgentMessagePtr&) { routed.fetch_add(1); });

    // Each announcement posts an event; with a zero slice it runs before the next announcement,
    // even though the whole backlog was waiting when the first one went out.
    std::vector<bool> turned(count, false);
    int announced = 0, in_order = 0;
    QObject scope;  // the last posted call may still wait when the test ends: it goes with this
    QObject::connect(&hub, &Switchyard::message_routed, &scope, [&](const AgentMessagePtr&) {
        // n is the index of this announcement. in_order counts the announcements that came after
        // the previous one's posted timer had already run.
        const int n = announced++;
        if (n > 0 && turned[n - 1]) ++in_order;
        QTimer::singleShot(0, &scope, [&turned, n] { turned[n] = true; });
    });
    for (int i = 0; i < count; ++i) hub.send(task("user", "main"));
    while (routed.load() < count) std::this_thread::yield();  // the backlog builds up unannounced

    ASSERT_TRUE(wait_for([&] { return announced == count; }));
    // count - 1 means every announcement after the first came after the previous posted call had
    // run.
    EXPECT_EQ(in_order, count - 1);
    EXPECT_EQ(hub.get_messages().size(), static_cast<std::size_t>(count));
}

// The middle one of three callbacks throws. The first and third still run, the error is logged
// with the receiver name and the exception text, and the stats signal still arrives once.
TEST_F(SwitchyardTest, ThrowingCallbackLeavesTheOthersServed)
{
    int a = 0, b = 0, c = 0;
    int calls = 0;
    hub.subscribe("main", &a, [&](const AgentMessagePtr&) { ++calls; });
    hub.subscribe("main", &b, [&](const AgentMessagePtr&) { throw std::runtime_error("boom"); });
    hub.subscribe("main", &c, [&](const AgentMessagePtr&) { ++calls; });
    QSignalSpy routed(&hub, &Switchyard::message_stats_updated);

    route(task("user", "main"));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Hub subscriber callback for 'main' raised an exception"));
    EXPECT_TRUE(logs.contains("boom"));
    EXPECT_TRUE(wait_for([&] { return routed.count() == 1; }));
}

TEST_F(SwitchyardTest, ANullOwnerIsRefused)
{
    // Owners tell callbacks apart: under a null owner every free function subscribed to one name
    // would count as the first one.
    int calls = 0;
    // subscribe refuses the null owner and stores nothing, so the routed message reaches no
    // callback. unsubscribe with a null owner removes nothing and does not throw.
    EXPECT_THROW(hub.subscribe("main", nullptr, [&](const AgentMessagePtr&) { ++calls; }), InvalidValueError);
    hub.unsubscribe("main", nullptr);  // nothing to remove, no error
    route(task("user", "main"));
    EXPECT_EQ(calls, 0);
}

TEST_F(SwitchyardTest, AFailedHandOverOfARoutedMessageIsARoutingError)
{
    // A slot of the hub's signals that throws on the hub's thread: logged with the routing error's
    // text, and the next message is still announced.
    int throws = 1;
    QObject::connect(&hub, &Switchyard::message_routed, [&](const AgentMessagePtr&) {
        // The post-decrement makes only the first call throw: throws starts at 1.
        if (throws-- > 0) throw std::runtime_error("viewer broke");
    });
    QSignalSpy stats(&hub, &Switchyard::message_stats_updated);
    const auto first = route(task("user", "main"));
    // The exception is raised on the hub's thread after the message is already "done", so the test
    // has to wait for the log record.
    ASSERT_TRUE(wait_for([&] { return logs.contains("viewer broke"); }));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Switchyard routing error for " + first->msg_id()));
    route(task("user", "main"));
    // There is one stats signal for two messages. The throw in message_routed cut off the first
    // message's later signals, while the second message was announced in full.
    EXPECT_TRUE(wait_for([&] { return stats.count() == 1; }));
}

// A second subscription by the same owner to the same name is ignored, so "main" gets one call. A
// message to "broadcast" goes through every subscription list in the order the names were first
// subscribed, including the "broadcast" list itself, which is why agent is called twice.
TEST_F(SwitchyardTest, SubscriptionsNamesAndBroadcast)
{
    int agent = 0, other = 0;
    std::vector<std::string> calls;
    hub.subscribe("main", &agent, [&](const AgentMessagePtr& m) { calls.push_back("agent:" + m->receiver()); });
    hub.subscribe("main", &agent, [&](const AgentMessagePtr&) { calls.push_back("duplicate"); });
    hub.subscribe("broadcast", &agent, [&](const AgentMessagePtr& m) { calls.push_back("agent:" + m->receiver()); });
    hub.subscribe("writer", &other, [&](const AgentMessagePtr& m) { calls.push_back("other:" + m->receiver()); });

    route(task("user", "main"));
    EXPECT_EQ(calls, (std::vector<std::string>{"agent:main"}));
    calls.clear();
    route(task("user", "broadcast"));  // every list in table order: main, broadcast, writer
    EXPECT_EQ(calls, (std::vector<std::string>{"agent:broadcast", "agent:broadcast", "other:broadcast"}));
    calls.clear();
    // Neither "Main" nor "nobody" has a subscriber, so nothing is called. Both messages are still
    // counted as received, as the stats check below shows for "nobody".
    route(task("user", "Main"));  // names are case-sensitive
    route(task("user", "nobody"));
    EXPECT_TRUE(calls.empty());

    // Unsubscribing a name that was never subscribed, or an owner not on that list, is silent: the
    // check below finds no error record.
    hub.unsubscribe("never-subscribed", &agent);
    hub.unsubscribe("main", &other);
    hub.unsubscribe("main", &agent);
    route(task("user", "main"));
    route(task("user", "writer"));
    EXPECT_EQ(calls, (std::vector<std::string>{"other:writer"}));
    EXPECT_FALSE(logs.contains(spdlog::level::err, ""));
    EXPECT_EQ(hub.get_stats()["nobody"]["received"], 1);

    // The emptied "main" list keeps its place in the table: its next subscriber is served first.
    int late = 0;
    hub.subscribe("main", &late, [&](const AgentMessagePtr&) { calls.push_back("late"); });
    calls.clear();
    route(task("user", "broadcast"));
    EXPECT_EQ(calls, (std::vector<std::string>{"late", "agent:broadcast", "other:broadcast"}));
}

// The stats are read right after send without waiting for routing, so counting happens in send
// itself. An empty sender, the receiver "broadcast" and the name "user" are not counted on either
// side. A message to oneself counts once as sent and once as received. Entries appear in
// first-seen order: writer sent 2, main sent 1 and received 3, analysis 1 and 1.
TEST_F(SwitchyardTest, CountsSendersAndReceivers)
{
    hub.send(task("writer", "main"));
    hub.send(task("user", "main"));
    hub.send(task("writer", "broadcast"));
    hub.send(task("", "main"));
    hub.send(task("analysis", "analysis"));
    hub.send(task("main", "user"));

    Json stats = hub.get_stats();
    EXPECT_EQ(stats.dump(), R"({"writer":{"sent":2,"received":0},"main":{"sent":1,"received":3},)"
                            R"("analysis":{"sent":1,"received":1}})");
    // get_stats returns a copy, so changing it leaves the hub's counters as they were.
    stats["writer"]["sent"] = 99;
    EXPECT_EQ(hub.get_stats()["writer"]["sent"], 2);
}

// Of 5001 sends, the first is dropped. limit 0 returns the whole log, and the log holds the same
// message objects that were sent.
TEST_F(SwitchyardTest, LogKeepsTheNewest5000)
{
    std::vector<AgentMessagePtr> sent;
    for (int i = 0; i < 5001; ++i) {
        sent.push_back(task("a", "b"));
        hub.send(sent.back());
    }
    const auto logged = hub.get_messages({.limit = 0});
    ASSERT_EQ(logged.size(), 5000u);
    EXPECT_EQ(logged.front(), sent[1]);
    EXPECT_EQ(logged.back(), sent[5000]);
}

// Nothing is written until enable_persistent_log. After that, each record becomes one compact line
// with ", " and ": " separators. Non-ASCII text stays raw, while the quote, the newline and the
// control character are escaped, and the line ends in "\n".
TEST_F(SwitchyardTest, LogFileLineIsTheSingleLineForm)
{
    hub.send(task("user", "main"));
    EXPECT_FALSE(std::filesystem::exists(hub.log_dir()));  // off by default

    hub.enable_persistent_log();
    hub.send(AgentMessage::from_dict(fixed_record("Grüße \"zitiert\"\nZeile\x01")));
    EXPECT_EQ(support::read_file(hub.log_file()),
              R"({"id": "3f2b8c1e-0000-4000-8000-00000000abcd", "sender": "user", "receiver": "main", )"
              R"("type": "task", "payload": {"task": "Zusammenfassen", "input": "Grüße \"zitiert\"\nZeile\u0001", )"
              R"("context": "", "priority": "medium"}, "timestamp": "2026-01-02T03:04:05+00:00", "status": "pending"})"
              "\n");

    // A removed directory costs lines, not messages; switching on again brings it back.
    std::filesystem::remove_all(hub.log_dir());
    // With the directory removed, routing and counting go on: the three messages so far are all
    // received.
    route(task("user", "main"));
    EXPECT_EQ(hub.get_stats()["main"]["received"], 3);
    hub.enable_persistent_log();
    hub.send(task("user", "main"));
    // Enabling the log again recreates the file, which then holds only the line of the message
    // sent after that.
    EXPECT_EQ(file_lines().size(), 1u);
}

TEST_F(SwitchyardTest, ALogFileThatCannotBeWrittenKeepsWholeLinesAndCountsTheLostMessages)
{
    hub.enable_persistent_log();
    hub.send(task("user", "main"));
    const auto one_line = std::filesystem::file_size(hub.log_file());

    // The disk fills up: half of the next line would fit. What part of a line reached the file is
    // cut off again, the messages go on, and the hub counts the lines it lost, warning once.
    {
        // FullDisk allows one and a half lines, so each of the three writes could fit only part of
        // its line. Each part is cut off again, the file stays one line long, the three lines
        // count as lost and the messages are still counted. All of this gives a single warning.
        tests::FullDisk full_disk(one_line + one_line / 2);
        for (int i = 0; i < 3; ++i) route(task("user", "main"));
    }
    EXPECT_EQ(std::filesystem::file_size(hub.log_file()), one_line);
    EXPECT_EQ(hub.lost_log_lines(), 3u);
    EXPECT_EQ(hub.get_stats()["main"]["received"], 4);
    std::size_t warnings = 0;
    for (const auto& record : logs.records())
        if (record.text.find("could not be written to") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1u) << logs.joined();

    // A line left unfinished (by a writer that died in the middle of it) is ended before the next.
    {
        std::ofstream file(hub.log_file(), std::ios::app);
        // The fragment is appended with no '\n', like a line that was left unfinished.
        file << R"({"id": "cut)";
    }
    hub.send(task("user", "main"));
    const auto lines = file_lines();
    // The next write ends the fragment with a newline first, so the file holds the old record, the
    // fragment and the new record. The lost-line count stays at 3.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NO_THROW(support::parse_json(lines[0]));
    EXPECT_EQ(lines[1], R"({"id": "cut)");
    EXPECT_EQ(support::parse_json(lines[2])["receiver"], "main");
    EXPECT_EQ(hub.lost_log_lines(), 3u);
}

TEST_F(SwitchyardTest, ALogFileLockedElsewhereCostsOneBoundedWaitPerRunOfLostLines)
{
    // Another process holds the log file's lock (a descriptor open for reading is enough). The
    // sender, the GUI thread maybe, waits the bound once; the lines lost after it cost no wait,
    // so a run of many messages cannot hold off a time-out.
    const auto bound = 100ms;
    Switchyard locked(home.path() / "locked", SwitchyardSettings{.poll_interval = 50ms, .log_lock_wait = bound});
    locked.enable_persistent_log();
    locked.send(task("user", "main"));
    const auto one_line = std::filesystem::file_size(locked.log_file());
    // flock works on an open descriptor, so a read-only descriptor taken here can hold the
    // exclusive lock against the hub.
    const int holder = ::open(locked.log_file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto timed_sends = [&](int count) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) locked.send(task("user", "main"));
        return std::chrono::steady_clock::now() - start;
    };
    const auto warnings = [&] {
        std::size_t found = 0;
        for (const auto& record : logs.records())
            if (record.text.find("could not be written to " + locked.log_file().string() +
                                 ": another process holds the file's lock") != std::string::npos)
                ++found;
        return found;
    };

    // All 20 sends take at least one bound but less than ten. Only the first waited: all 20 lines
    // are lost, with one warning, the file size is unchanged, and all 21 messages are counted.
    auto took = timed_sends(20);
    EXPECT_GE(took, bound);
    EXPECT_LT(took, 10 * bound);  // each of the 20 waiting would take 20 bounds
    EXPECT_EQ(locked.lost_log_lines(), 20u);
    EXPECT_EQ(warnings(), 1u) << logs.joined();
    EXPECT_EQ(std::filesystem::file_size(locked.log_file()), one_line);
    EXPECT_EQ(locked.get_stats()["main"]["received"], 21);

    // Once a line is written again, the next lock held elsewhere is waited for again.
    ASSERT_EQ(::flock(holder, LOCK_UN), 0);
    // With the lock released, this line is written, which ends the run of lost lines. Under the
    // relocked file a single send waits the full bound again and warns a second time.
    locked.send(task("user", "main"));
    EXPECT_EQ(std::filesystem::file_size(locked.log_file()), 2 * one_line);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    took = timed_sends(1);
    EXPECT_GE(took, bound);
    EXPECT_EQ(locked.lost_log_lines(), 21u);
    EXPECT_EQ(warnings(), 2u) << logs.joined();
    ::close(holder);
}

TEST_F(SwitchyardTest, ALogFileThatIsNoRegularFileLosesItsLinesAtOnceAndSaysWhy)
{
    // A named pipe in the log file's place would block the sender (the GUI thread) once a message
    // larger than its buffer came and no one read; a link to /dev/zero would take every line and
    // keep none. Both lose their lines, counted and told once, and the messages go on.
    const auto big = task("user", "main");
    // The middle message carries 200 KiB of input, so a blocking pipe write would show up here.
    big->set_payload_value("input", std::string(200 * 1024, 'r'));
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "named pipe" : "/dev/zero");
        const auto data = home.path() / (pipe ? "pipe" : "zero");
        Switchyard other(data, SwitchyardSettings{.poll_interval = 50ms});
        other.enable_persistent_log();
        // The log file's path is replaced after logging is enabled but before the first send, so
        // the check happens when a line is written.
        if (pipe)
            ASSERT_EQ(::mkfifo(other.log_file().c_str(), 0600), 0);
        else
            std::filesystem::create_symlink("/dev/zero", other.log_file());
        for (int i = 0; i < 3; ++i) other.send(i == 1 ? big : task("user", "main"));
        EXPECT_EQ(other.lost_log_lines(), 3u);
        EXPECT_EQ(other.get_stats()["main"]["received"], 3);
        std::size_t warnings = 0;
        // Only exact matches for this loop's path are counted. The log records pile up across both
        // iterations, but each iteration uses a different path.
        for (const auto& record : logs.records())
            warnings += record.text == "Switchyard: messages could not be written to " + other.log_file().string() +
                                           ": not a regular file";
        EXPECT_EQ(warnings, 1u) << logs.joined();
    }
}

// Input that JSON encoding rejects makes send throw type_error after the message is already in the
// memory log. It is not counted, not written to the file, not announced with message_sent and not
// routed: it stays "pending" at the front of get_messages. Only the following message reaches the
// callback, the counters and the file.
TEST_F(SwitchyardTest, UnencodableMessageStaysLoggedButIsNotCountedOrRouted)
{
    int owner = 0, calls = 0;
    hub.subscribe("main", &owner, [&](const AgentMessagePtr&) { ++calls; });
    QSignalSpy sent(&hub, &Switchyard::message_sent);
    hub.enable_persistent_log();

    const auto bad = AgentMessage::create({.sender = "writer", .receiver = "main", .msg_type = "task",
                                           .input_data = "\xc3\x28"});
    EXPECT_THROW(hub.send(bad), nlohmann::json::type_error);
    route(task("user", "main"));

    EXPECT_EQ(hub.get_messages().front(), bad);
    EXPECT_EQ(bad->status(), "pending");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sent.count(), 1);
    EXPECT_FALSE(hub.get_stats().contains("writer"));
    EXPECT_EQ(file_lines().size(), 1u);
}

TEST_F(SwitchyardTest, MalformedMessagesNeitherThrowOutOfQueriesNorStopRouting)
{
    // A null message throws InvalidValueError and leaves nothing in the log.
    EXPECT_THROW(hub.send(nullptr), InvalidValueError);
    EXPECT_TRUE(hub.get_messages().empty());

    // Without "sender" the send fails before counting, but the record is in the log.
    auto no_sender = std::make_shared<AgentMessage>(Json{{"id", "x1"}, {"receiver", "main"}, {"type", "task"}});
    // This record is built without create, so it has no sender. send logs it and then throws
    // MissingKeyError before counting. The agent query still finds it through its receiver.
    EXPECT_THROW(hub.send(no_sender), MissingKeyError);
    EXPECT_EQ(hub.get_messages({.agent = "main"}).size(), 1u);
    EXPECT_EQ(hub.get_messages({.agent = "writer"}).size(), 0u);
    // The replay uses "" for the missing sender and the defaults for the missing payload. It is
    // counted as main received 1, while the failed original counted nothing.
    EXPECT_TRUE(hub.replay("x1"));  // sender "" and the payload's defaults
    EXPECT_EQ(hub.get_messages().back()->payload(),
              (Json{{"task", ""}, {"input", ""}, {"context", ""}, {"priority", "medium"}}));
    EXPECT_EQ(hub.get_stats().dump(), R"({"main":{"sent":0,"received":1}})");

    // A message without "id" routes like any other.
    route(std::make_shared<AgentMessage>(Json{{"sender", "a"}, {"receiver", "b"}}));

    // A message that loses its receiver while queued fails in routing; the next one still routes.
    std::atomic<bool> release{false};
    int owner = 0;
    // The "gate" callback holds the routing thread, so broken stays queued while its receiver and
    // id are erased.
    hub.subscribe("gate", &owner, [&](const AgentMessagePtr&) {
        while (!release) std::this_thread::yield();
    });
    const auto gate = task("a", "gate");
    hub.send(gate);
    ASSERT_TRUE(wait_for([&] { return gate->status() == "processing"; }));
    const auto broken = task("a", "b");
    hub.send(broken);
    broken->erase("receiver");
    broken->erase("id");
    release = true;
    route(task("a", "b"));
    // broken fails during routing and keeps "processing". The error is logged with an empty id,
    // hence "for \n", and the message after it still reaches "done".
    EXPECT_EQ(broken->status(), "processing");
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Switchyard routing error for \n"));
}

// The default limit is 200, and 0 means everything. A negative limit drops that many of the
// oldest, so 12 with -5 leaves 7, and it gives none once the log is shorter. The int64 extremes
// give all and none without overflow. The result is always the newest `expected` messages in send
// order.
TEST_F(SwitchyardTest, GetMessagesLimits)
{
    struct Case {
        int logged;
        std::int64_t limit;
        std::size_t expected;  // the newest `expected` messages
    };
    const Case cases[] = {
        {300, 200, 200}, {120, 500, 120}, {12, 0, 12}, {12, -5, 7}, {3, -5, 0}, {0, 200, 0},
        {5, std::numeric_limits<std::int64_t>::max(), 5}, {5, std::numeric_limits<std::int64_t>::min(), 0},
    };
    for (const Case& c : cases) {
        hub.clear_log();
        std::vector<AgentMessagePtr> sent;
        for (int i = 0; i < c.logged; ++i) {
            sent.push_back(task("a", "b"));
            hub.send(sent.back());
        }
        // The limit-200 cases call get_messages() with no query, which checks that the default is
        // 200.
        const auto result = c.limit == 200 ? hub.get_messages() : hub.get_messages({.limit = c.limit});
        ASSERT_EQ(result.size(), c.expected) << c.logged << " / " << c.limit;
        EXPECT_TRUE(std::equal(result.begin(), result.end(), sent.end() - static_cast<std::ptrdiff_t>(c.expected)));
    }
}

TEST_F(SwitchyardTest, GetMessagesFilters)
{
    const auto from_writer = task("writer", "main", "response");
    const auto to_writer = task("main", "writer");
    const auto broadcast = task("main", "broadcast", "event");
    const auto unrelated = task("main", "analysis");
    for (const auto& m : {from_writer, to_writer, broadcast, unrelated}) hub.send(m);
    route(task("user", "main"));  // pushes everything before it through routing as well
    const auto pending = task("user", "nobody");  // never routed: the hub stops first
    hub.shutdown();
    hub.send(pending);

    struct Case {
        MessageQuery query;
        std::vector<AgentMessagePtr> expected;
    };
    // agent matches either the sender or the receiver, and a "broadcast" receiver matches every
    // name, even "Writer", which otherwise matches nothing. Conditions combine, and empty strings
    // filter nothing. The third case's last entry is the routed user→main task, second newest
    // behind pending. pending was sent after shutdown, so it is the only message never routed.
    const Case cases[] = {
        {{.agent = "writer"}, {from_writer, to_writer, broadcast}},
        {{.msg_type = "response"}, {from_writer}},
        {{.msg_type = "task", .status = "done"}, {to_writer, unrelated, hub.get_messages({.limit = 2}).front()}},
        {{.status = "pending"}, {pending}},
        {{.agent = "", .msg_type = "", .status = ""}, hub.get_messages()},
        {{.agent = "Writer"}, {broadcast}},
    };
    for (const Case& c : cases) EXPECT_EQ(hub.get_messages(c.query), c.expected) << c.query.agent << c.query.msg_type;

    // The records are the logged ones; the list is the caller's own.
    auto result = hub.get_messages();
    result.front()->set_status("changed");
    EXPECT_EQ(hub.get_messages().front()->status(), "changed");
    result.clear();
    EXPECT_EQ(hub.get_messages().size(), 6u);
}

TEST_F(SwitchyardTest, ReplaySendsAFreshCopy)
{
    // An unknown id returns false and sends nothing.
    EXPECT_FALSE(hub.replay("no-such-id"));
    const auto original = AgentMessage::create({.sender = "main", .receiver = "writer", .msg_type = "task",
                                                .task = "T", .input_data = "I", .context = "C", .priority = "high",
                                                .extra_payload = {{"project_id", "p"}, {"task_id", "t"}}});
    route(original);
    int owner = 0;
    std::vector<AgentMessagePtr> received;
    hub.subscribe("writer", &owner, [&](const AgentMessagePtr& m) { received.push_back(m); });

    // The copy gets a new id. It keeps sender, type and the four standard payload fields and drops
    // the extra keys (project_id, task_id). It is counted and routed like any send, so both
    // counters reach 2.
    EXPECT_TRUE(hub.replay(original->msg_id()));
    const auto copy = hub.get_messages().back();
    ASSERT_TRUE(wait_for([&] { return copy->status() == "done"; }));
    EXPECT_EQ(received, std::vector<AgentMessagePtr>{copy});
    EXPECT_NE(copy->msg_id(), original->msg_id());
    EXPECT_EQ(copy->sender(), "main");
    EXPECT_EQ(copy->msg_type(), "task");
    EXPECT_EQ(copy->payload(), (Json{{"task", "T"}, {"input", "I"}, {"context", "C"}, {"priority", "high"}}));
    EXPECT_EQ(hub.get_stats()["main"]["sent"], 2);
    EXPECT_EQ(hub.get_stats()["writer"]["received"], 2);

    // The newer of two records with one id; a payload without priority replays as "medium".
    Json data = original->to_dict();
    data["payload"] = {{"task", "newer"}};
    hub.send(AgentMessage::from_dict(data));
    ASSERT_TRUE(hub.replay(original->msg_id()));
    EXPECT_EQ(hub.get_messages().back()->payload(),
              (Json{{"task", "newer"}, {"input", ""}, {"context", ""}, {"priority", "medium"}}));

    // A priority outside the vocabulary, null included (present, so no default), cannot be
    // replayed; nothing is sent.
    for (const Json& priority : {Json("urgent"), Json(nullptr)}) {
        // The first pass replaces the priority-less payload set above. Each pass logs one record
        // under the id "bad-priority", and replay must throw without adding anything to the log.
        data["payload"] = {{"priority", priority}};
        data["id"] = "bad-priority";
        hub.send(AgentMessage::from_dict(data));
        const auto before = hub.get_messages({.limit = 0}).size();
        EXPECT_THROW(hub.replay("bad-priority"), InvalidValueError) << priority;
        EXPECT_EQ(hub.get_messages({.limit = 0}).size(), before);
    }
    hub.unsubscribe("writer", &owner);  // `received` goes out of scope before the hub
}

// replay is called inside a callback on the routing thread. It returns true at once, and the copy
// is routed after the current delivery, so the callback runs twice. The calls == 1 guard stops an
// endless chain of replays.
TEST_F(SwitchyardTest, ReplayFromACallbackIsRoutedLater)
{
    int owner = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> replayed{false};
    hub.subscribe("writer", &owner, [&](const AgentMessagePtr& m) {
        if (++calls == 1) replayed = hub.replay(m->msg_id());
    });
    const auto original =
        AgentMessage::create({.sender = "main", .receiver = "writer", .msg_type = "task", .input_data = "x"});
    hub.send(original);
    EXPECT_TRUE(wait_for([&] { return calls == 2; }));
    EXPECT_TRUE(replayed);
    const auto copy = hub.get_messages().back();
    EXPECT_NE(copy, original);
    EXPECT_EQ(copy->payload_text("input"), "x");
}

TEST_F(SwitchyardTest, ClearLogAndResetStats)
{
    QSignalSpy log_updated(&hub, &Switchyard::log_updated);
    QSignalSpy stats_updated(&hub, &Switchyard::message_stats_updated);
    const auto message = route(task("writer", "main"));
    ASSERT_TRUE(wait_for([&] { return stats_updated.count() == 1; }));  // the routed message's signals first
    log_updated.clear();
    stats_updated.clear();

    // clear_log empties the messages and emits log_updated once. It leaves the counters and stats
    // signals alone, so replay then finds nothing while writer's sent count stays 1.
    hub.clear_log();
    EXPECT_EQ(log_updated.count(), 1);
    EXPECT_TRUE(hub.get_messages().empty());
    EXPECT_FALSE(hub.replay(message->msg_id()));
    EXPECT_EQ(hub.get_stats()["writer"]["sent"], 1);
    EXPECT_EQ(stats_updated.count(), 0);

    // reset_stats emits once with an empty object. Counting starts again from zero on the next
    // send.
    hub.reset_stats();
    ASSERT_EQ(stats_updated.count(), 1);
    EXPECT_EQ(stats_updated.front().front().value<Json>(), Json::object());
    EXPECT_EQ(hub.get_stats(), Json::object());
    EXPECT_EQ(log_updated.count(), 1);
    hub.send(task("writer", "main"));
    EXPECT_EQ(hub.get_stats()["writer"]["sent"], 1);
}

// With nothing running, shutdown returns in well under a second. After it, send still logs, counts
// and emits message_sent, but nothing is routed: the status stays "pending" and the callback is
// never called.
TEST_F(SwitchyardTest, ShutdownStopsRoutingButNotSending)
{
    int owner = 0, calls = 0;
    hub.subscribe("main", &owner, [&](const AgentMessagePtr&) { ++calls; });
    const auto started = std::chrono::steady_clock::now();
    hub.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    QSignalSpy sent(&hub, &Switchyard::message_sent);
    QSignalSpy routed(&hub, &Switchyard::message_routed);
    const auto late = task("writer", "main");
    hub.send(late);
    EXPECT_EQ(sent.count(), 1);
    EXPECT_EQ(hub.get_stats()["writer"]["sent"], 1);
    EXPECT_EQ(hub.get_messages().back(), late);
    QCoreApplication::processEvents();  // the routing thread has ended: nothing can come any more
    EXPECT_EQ(late->status(), "pending");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(routed.count(), 0);
}

// The routing thread sleeps until a message comes, not until its polling time-out; shutdown gives
// up on a callback that runs past the shutdown time-out.
TEST(SwitchyardTimings, WakesOnSendAndShutdownWaitsOnlySoLong)
{
    tests::TempDir dir;
    // The 60s poll means the 5s wait below passes only if send wakes the routing thread. The 50ms
    // shutdown time-out bounds how long shutdown waits for the spinning callback.
    Switchyard hub(dir.path(), SwitchyardSettings{.poll_interval = 60s, .shutdown_timeout = 50ms});
    std::atomic<bool> release{false};
    int owner = 0;
    hub.subscribe("main", &owner, [&](const AgentMessagePtr&) {
        while (!release) std::this_thread::yield();
    });
    const auto message = task("user", "main");
    release = true;
    hub.send(message);
    ASSERT_TRUE(wait_for([&] { return message->status() == "done"; }, 5000));

    release = false;
    const auto blocking = task("user", "main");
    hub.send(blocking);
    ASSERT_TRUE(wait_for([&] { return blocking->status() == "processing"; }, 5000));
    const auto started = std::chrono::steady_clock::now();
    // shutdown returns in under 2s while the callback still spins, and the message keeps
    // "processing".
    hub.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(blocking->status(), "processing");
    release = true;  // the routing thread ends after this message; the destructor waits for it
}

TEST_F(SwitchyardTest, UnsubscribeWaitsForARunningDelivery)
{
    int owner = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> unsubscribing{false}, unsubscribed{false}, overlapped{false}, finished{false};
    // The callback waits until the other thread has started to unsubscribe and then runs 20ms
    // more. overlapped records whether unsubscribe had already returned by then, and it must not
    // have.
    hub.subscribe("main", &owner, [&](const AgentMessagePtr&) {
        ++calls;
        while (!unsubscribing) std::this_thread::yield();
        // A long delivery: unsubscribe must not return while it runs.
        const auto until = std::chrono::steady_clock::now() + 20ms;
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        overlapped = unsubscribed.load();
        finished = true;
    });
    hub.send(task("user", "main"));
    ASSERT_TRUE(wait_for([&] { return calls == 1; }));
    std::thread other([&] {
        unsubscribing = true;
        hub.unsubscribe("main", &owner);
        unsubscribed = true;
    });
    other.join();
    ASSERT_TRUE(wait_for([&] { return finished.load(); }));
    EXPECT_FALSE(overlapped);
    // Once unsubscribe has returned, the next message no longer reaches the callback.
    route(task("user", "main"));
    EXPECT_EQ(calls, 1);
}

// Changes made while a message is being delivered: a removed callback is skipped at once, an added
// one waits for the next message.
TEST_F(SwitchyardTest, ChangesDuringADelivery)
{
    int a = 0, b = 0, c = 0;
    std::atomic<bool> in_a{false}, release{false};
    std::atomic<int> b_calls{0}, c_calls{0};
    hub.subscribe("main", &a, [&](const AgentMessagePtr&) {
        in_a = true;
        while (!release) std::this_thread::yield();
    });
    hub.subscribe("main", &b, [&](const AgentMessagePtr&) { ++b_calls; });
    const auto message = task("user", "main");
    hub.send(message);
    ASSERT_TRUE(wait_for([&] { return in_a.load(); }));
    // While a still spins, b is unsubscribed and c subscribed. b is skipped even though it was on
    // the list taken for this delivery, and c waits for the next message.
    hub.unsubscribe("main", &b);
    hub.subscribe("main", &c, [&](const AgentMessagePtr&) { ++c_calls; });
    release = true;
    ASSERT_TRUE(wait_for([&] { return message->status() == "done"; }));
    EXPECT_EQ(b_calls, 0);
    EXPECT_EQ(c_calls, 0);
    route(task("user", "main"));
    EXPECT_EQ(c_calls, 1);
}

TEST_F(SwitchyardTest, CallbackMayUnsubscribeItself)
{
    int owner = 0, calls = 0;
    hub.subscribe("main", &owner, [&](const AgentMessagePtr&) {
        ++calls;
        // Unsubscribing from inside one's own callback returns and removes it. Only the first of
        // the two messages reaches it.
        hub.unsubscribe("main", &owner);
    });
    route(task("user", "main"));
    route(task("user", "main"));
    EXPECT_EQ(calls, 1);
}

// Owners come and go while messages flow: no callback may run after its unsubscribe returned (the
// owner is deleted then, which the sanitizer builds would also catch).
TEST_F(SwitchyardTest, UnsubscribeWinsUnderConcurrentDelivery)
{
    // Each owner is heap-allocated and freed after its unsubscribe. gone is set between the two,
    // so any call counted in late_calls ran after unsubscribe had returned.
    struct Owner {
        std::atomic<bool> gone{false};
        std::atomic<int> calls{0};
    };
    std::atomic<int> late_calls{0};
    std::atomic<bool> stop{false};
    // Callbacks ahead of the changing one, so a delivery runs a while after its list was taken.
    int fillers[4];
    for (int& filler : fillers)
        hub.subscribe("main", &filler, [](const AgentMessagePtr& m) { (void)m->status(); std::this_thread::yield(); });
    // The sender thread floods "main" for the whole test, so unsubscribe often meets a delivery
    // that is already under way.
    std::thread sender([&] {
        while (!stop) hub.send(task("user", "main"));
    });
    for (int cycle = 0; cycle < 200; ++cycle) {
        auto owner = std::make_unique<Owner>();
        Owner* raw = owner.get();
        hub.subscribe("main", raw, [raw, &late_calls](const AgentMessagePtr&) {
            if (raw->gone) ++late_calls;
            ++raw->calls;
        });
        // Routed messages are re-emitted on this thread: keep them flowing so none pile up.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (raw->calls == 0 && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents();
        // Each owner must have been called at least once before it is removed, or within the 5s
        // deadline the test fails.
        EXPECT_GT(raw->calls, 0);
        hub.unsubscribe("main", raw);
        raw->gone = true;
        owner.reset();
    }
    stop = true;
    sender.join();
    EXPECT_EQ(late_calls, 0);
}

// Several threads send thousands of messages with the log file on: every message is delivered
// once and ends "done", the counters are exact and every file line parses.
TEST_F(SwitchyardTest, StressFromSeveralThreads)
{
    // 4 threads × 2500 = 10000 messages. The receivers r0…r3 are picked by i % 4, so each gets
    // 2500 from every run. A query every 100 sends runs readers alongside the writers.
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 2500;
    hub.enable_persistent_log();
    std::atomic<int> delivered{0};
    int owners[THREADS];
    for (int t = 0; t < THREADS; ++t)
        hub.subscribe("r" + std::to_string(t), &owners[t], [&](const AgentMessagePtr&) { ++delivered; });

    std::vector<std::vector<AgentMessagePtr>> sent(THREADS);
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                sent[t].push_back(task("s" + std::to_string(t), "r" + std::to_string(i % THREADS)));
                hub.send(sent[t].back());
                if (i % 100 == 0) hub.get_messages({.agent = "r1", .limit = 10});
            }
        });
    for (auto& s : senders) s.join();

    ASSERT_TRUE(wait_for([&] { return delivered == THREADS * PER_THREAD; }, 60000));
    const bool all_done = std::all_of(sent.begin(), sent.end(), [](const auto& list) {
        return std::all_of(list.begin(), list.end(), [](const auto& m) { return m->status() == "done"; });
    });
    EXPECT_TRUE(all_done);
    const Json stats = hub.get_stats();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(stats["s" + std::to_string(t)]["sent"], PER_THREAD);
        EXPECT_EQ(stats["r" + std::to_string(t)]["received"], PER_THREAD);
    }

    std::set<std::string> ids;
    // 10000 distinct ids, each parsed from a whole line, mean every message has its own readable
    // line even with four writers. The memory log still keeps only 5000.
    for (const std::string& line : file_lines()) ids.insert(support::parse_json(line).at("id").get<std::string>());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    EXPECT_EQ(hub.get_messages({.limit = 0}).size(), 5000u);
}

// ---------------------------------------------------------------------------------------------
// Agent registry

namespace {

// Holds its name as a plain member with an accessor, not as a Qt property. The registry test uses
// it next to a QObject that has only a "name" property.
class NamedAgent : public QObject {
public:
    explicit NamedAgent(std::string name) : _name(std::move(name)) {}
    const std::string& name() const { return _name; }

private:
    std::string _name;
};

}  // namespace

TEST_F(SwitchyardTest, RegistryKeepsAgentsByName)
{
    QObject nameless;
    NamedAgent empty("");
    // An object with no name, or an empty one, is skipped without a log record.
    hub.register_agent(&nameless);
    hub.register_agent(&empty);
    EXPECT_TRUE(hub.list_registered_agents().empty());
    EXPECT_FALSE(logs.contains("registered"));

    NamedAgent writer("writer"), main_agent("main"), second_writer("writer");
    QObject by_property;
    by_property.setProperty("name", "analysis");
    hub.register_agent(&writer);
    hub.register_agent(&main_agent);
    // A second object under a taken name replaces the first but keeps the name's place in the
    // list.
    hub.register_agent(&second_writer);
    hub.register_agent(&by_property);
    EXPECT_EQ(hub.list_registered_agents(), (std::vector<std::string>{"writer", "main", "analysis"}));
    EXPECT_EQ(hub.get_registered_agent("writer"), &second_writer);
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Switchyard: registered agent 'writer'"));

    // Unregistering and registering again moves "writer" to the end. Unregistering an unknown name
    // still logs at debug level.
    hub.unregister_agent("writer");
    hub.register_agent(&writer);
    hub.unregister_agent("nobody");
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Switchyard: unregistered agent 'nobody'"));
    EXPECT_EQ(hub.list_registered_agents(), (std::vector<std::string>{"main", "analysis", "writer"}));
    EXPECT_EQ(hub.get_registered_agent("nobody"), nullptr);

    NamedAgent later("later");
    {
        NamedAgent short_lived("temp");
        hub.register_agent(&short_lived);
        hub.register_agent(&later);
        EXPECT_EQ(hub.get_registered_agent("temp"), &short_lived);
    }
    // A destroyed object drops out of the registry by itself, and its name is then free.
    EXPECT_EQ(hub.get_registered_agent("temp"), nullptr);
    EXPECT_EQ(hub.list_registered_agents(), (std::vector<std::string>{"main", "analysis", "writer", "later"}));
    // The destroyed agent's name is free again: registered anew, it comes last like any new name.
    NamedAgent revived("temp");
    hub.register_agent(&revived);
    EXPECT_EQ(hub.list_registered_agents(),
              (std::vector<std::string>{"main", "analysis", "writer", "later", "temp"}));
    EXPECT_EQ(hub.get_registered_agent("temp"), &revived);
}

TEST(SwitchyardInstance, ConcurrentFirstCallsShareOneHub)
{
    std::atomic<int> ready{0};
    Switchyard* seen[3] = {};
    std::vector<std::thread> threads;
    // The two threads and this one spin until ready reaches 3, so all three call instance() at
    // nearly the same moment and must get one address. The shared hub logs under
    // $HOME/.quorix/hub_log.
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < 3) std::this_thread::yield();
            seen[i] = &Switchyard::instance();
        });
    ++ready;
    while (ready < 3) std::this_thread::yield();
    seen[2] = &Switchyard::instance();
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[2]);
    EXPECT_EQ(Switchyard::instance().log_dir(), std::filesystem::path(std::getenv("HOME")) / ".quorix" / "hub_log");
}
