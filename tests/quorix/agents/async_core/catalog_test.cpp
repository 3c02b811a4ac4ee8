/*
 * Tests the asynchronous skill catalog: how a skill exports its tool descriptions, how
 * registration keeps order and replaces by name, how invoke turns skill errors into text while
 * letting cancellation through, how a host's agent and hub reach skills, and how discover loads
 * plug-in libraries while refusing files and directories another user could change. Small skills
 * defined here each model one behaviour: a fixed answer, property reads that can throw, a long
 * wait, each kind of failure, an execute with no coroutine. Log records are filtered to the
 * catalog's logger, so counts and texts ignore any other logger.
 */
#include "quorix/agents/async_core/catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "quorix/agents/async_core/host_interfaces.h"
#include "run_alone.h"
#include "quorix/agents/async_core/waybill.h"
#include "quorix/support/errors.h"
#include "quorix/support/logging.h"

// g++ 12 inlines asio's coroutine frame allocation (aligned_alloc inside the frame's own operator
// new) into some coroutines of this file and then pairs it with the frame's operator delete, which
// frees through the same allocator: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorix::Json;
using quorix::agents::async_core::AsyncAgentInterface;
using quorix::agents::async_core::AsyncBaseSkill;
using quorix::agents::async_core::AsyncCatalog;
using quorix::agents::async_core::AsyncHubInterface;
using quorix::agents::async_core::AsyncMessage;
using quorix::agents::async_core::AsyncTaskQueueInterface;
using quorix::agents::async_core::MessageQuery;
using quorix::agents::async_core::ResultPost;
using quorix::agents::async_core::AsyncSkillPtr;
using quorix::agents::async_core::SkillContext;
using quorix::agents::async_core::SkillExecutor;
using quorix::support::LogCapture;
using quorix::support::LogRecord;

// Name of the catalog's logger; catalog_records keeps only records carrying it, so the tests count
// exactly the catalog's own lines.
const char* const CATALOG_LOGGER = "quorix.agents.async_core.catalog";
// Used as both user and group id by give_away; lchown to it only succeeds for a process allowed to
// give files away, which decides whether the owner cases run.
constexpr uid_t OTHER_USER = 12345;  // nobody on the machine: not the user running the tests, not root

// Copies the catalog's records out of the capture in the order they were logged, so a test can
// compare their count before and after a call.
std::vector<LogRecord> catalog_records(const LogCapture& capture)
{
    std::vector<LogRecord> mine;
    for (auto& record : capture.records())
        if (record.logger == CATALOG_LOGGER) mine.push_back(record);
    return mine;
}

// Texts of the catalog's records at one level, in log order, so lists of warnings or debug lines
// can be compared index by index.
std::vector<std::string> texts_at(const LogCapture& capture, spdlog::level::level_enum level)
{
    std::vector<std::string> texts;
    for (auto& record : catalog_records(capture))
        if (record.level == level) texts.push_back(record.text);
    return texts;
}

// Runs one coroutine to its end on a loop of its own.
template <class T>
T run(asio::awaitable<T> work)
{
    // Returns the bare value of the coroutine, so the invoke tests compare the catalog's answer
    // text directly.
    return quorix::agents::async_core::testing::run_alone(std::move(work));
}

// A schema requiring "to" and "content"; the export test dumps it and expects the exports to embed
// exactly this text as their parameters.
Json object_schema()
{
    return {{"type", "object"},
            {"properties", {{"to", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
            {"required", Json::array({"to", "content"})}};
}

// Answers a fixed text and keeps what it was called with.
class FixedSkill : public AsyncBaseSkill {
public:
    // The answer defaults to "ok", which most invoke tests expect back unchanged.
    explicit FixedSkill(std::string name, std::string answer = "ok")
        : _name(std::move(name)), _answer(std::move(answer))
    {
    }
    std::string name() const override { return _name; }
    std::string description() const override { return "d"; }
    Json parameters() const override { return object_schema(); }
    // Stores the arguments and context before answering, so after an invoke the test can see
    // exactly what the catalog handed the skill.
    asio::awaitable<std::string> execute(Json args, SkillContext context) override
    {
        last_args = args;
        last_context = context;
        co_return _answer;
    }

    // Empty until the first execute; tests dereference them only after an invoke has run.
    std::optional<Json> last_args;
    std::optional<SkillContext> last_context;

private:
    std::string _name;
    std::string _answer;
};

// Each call makes a new object, so comparing pointers, as with get("b") == b2, tells one
// registration of a name from another.
AsyncSkillPtr fixed(std::string name, std::string answer = "ok")
{
    return std::make_shared<FixedSkill>(std::move(name), std::move(answer));
}

// Records the order in which its properties are read; a property can be made to throw.
class PropertySkill : public AsyncBaseSkill {
public:
    // Both getters go through read, so every export leaves a trace of which properties it read,
    // and in which order.
    std::string name() const override { return read("name"); }
    std::string description() const override { return read("description"); }
    Json parameters() const override
    {
        // The read is recorded, and may throw, before the schema is built, so a failing
        // "parameters" never returns a schema.
        read("parameters");
        return object_schema();
    }
    asio::awaitable<std::string> execute(Json, SkillContext) override { co_return ""; }

    // Mutable because the property getters it records are const.
    mutable std::vector<std::string> reads;
    // Property whose read throws; the three properties are never empty, so an empty value lets
    // every read succeed.
    std::string failing;

private:
    // Records the property, throws a logic_error "no <property>" when it is the failing one, and
    // otherwise answers "publish_message" for the name and "d" for the rest.
    std::string read(const std::string& property) const
    {
        reads.push_back(property);
        if (property == failing) throw std::logic_error("no " + property);
        return property == "name" ? "publish_message" : "d";
    }
};

// Waits before it answers; notes whether its wait was cut short.
class DelayedSkill : public AsyncBaseSkill {
public:
    // Shared through a shared_ptr, so the test still reads them after the catalog or the coroutine
    // has dropped the skill.
    struct Notes {
        bool started = false;
        bool aborted = false;
    };

    DelayedSkill(std::string name, std::string answer, std::chrono::milliseconds delay,
                 std::shared_ptr<Notes> notes = std::make_shared<Notes>())
        : _name(std::move(name)), _answer(std::move(answer)), _delay(delay), _notes(std::move(notes))
    {
    }
    std::string name() const override { return _name; }
    std::string description() const override { return "d"; }
    Json parameters() const override { return object_schema(); }
    // Marks the start, then waits on a timer of the coroutine's own executor; a cancelled caller
    // ends that wait with a system_error, which is noted and rethrown so the cancellation travels
    // on to invoke.
    asio::awaitable<std::string> execute(Json, SkillContext) override
    {
        _notes->started = true;
        asio::steady_timer timer(co_await asio::this_coro::executor, _delay);
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const std::system_error&) {
            _notes->aborted = true;
            throw;
        }
        co_return _answer;
    }

private:
    std::string _name;
    std::string _answer;
    std::chrono::milliseconds _delay;
    std::shared_ptr<Notes> _notes;
};

// Each value picks one way execute fails; the invoke test pairs each with the text and trace line
// it expects.
enum class Failure { Immediate, AfterSuspension, WithoutText, NotStandard, Nested, SystemError };

class FailingSkill : public AsyncBaseSkill {
public:
    explicit FailingSkill(Failure failure) : _failure(failure) {}
    std::string name() const override { return "failing"; }
    std::string description() const override { return "d"; }
    Json parameters() const override { return object_schema(); }
    // Immediate throws on the first resumption, AfterSuspension only after a 1 ms timer, so both a
    // failure before and after a suspension reach invoke.
    asio::awaitable<std::string> execute(Json, SkillContext) override
    {
        switch (_failure) {
        case Failure::Immediate:
            throw quorix::InvalidValueError("boom");
        case Failure::AfterSuspension: {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            co_await timer.async_wait(asio::use_awaitable);
            throw std::runtime_error("late boom");
        }
        case Failure::WithoutText:
            throw std::runtime_error("");
        case Failure::NotStandard:
            // An int carries no what(); the test expects invoke to describe it as "exception of
            // type int".
            throw 42;
        case Failure::Nested:
            // throw_with_nested wraps the runtime_error "inner" inside the InvalidValueError
            // "outer", giving invoke a chain of two errors to trace.
            try {
                throw std::runtime_error("inner");
            } catch (...) {
                std::throw_with_nested(quorix::InvalidValueError("outer"));
            }
        case Failure::SystemError:
            // what() joins "hub down" with the code's message, which the test expects as "hub
            // down: Connection refused".
            throw std::system_error(std::make_error_code(std::errc::connection_refused), "hub down");
        }
        co_return "unreachable";
    }

private:
    Failure _failure;
};

// A skill whose execute is no coroutine and hands back nothing to await.
class HollowSkill : public AsyncBaseSkill {
public:
    std::string name() const override { return "hollow"; }
    std::string description() const override { return "d"; }
    Json parameters() const override { return object_schema(); }
    // A default-built awaitable holds no coroutine; the test expects invoke to fail on it with an
    // invalid_argument "execute returned nothing to await".
    asio::awaitable<std::string> execute(Json, SkillContext) override { return {}; }
};

// ---- the skill base ---------------------------------------------------------------------------

struct PartialSkill : AsyncBaseSkill {  // everything but execute
    // Lacks only execute, so its static_assert shows execute is pure virtual in the base.
    std::string name() const override { return "p"; }
    std::string description() const override { return "d"; }
    Json parameters() const override { return Json::object(); }
};
// Lacks only parameters, so its static_assert shows parameters is pure virtual in the base.
struct NoParametersSkill : AsyncBaseSkill {  // everything but parameters
    std::string name() const override { return "p"; }
    std::string description() const override { return "d"; }
    asio::awaitable<std::string> execute(Json, SkillContext) override { co_return ""; }
};
// Derives from nothing; the static_assert shows SkillExecutor accepts any type with a matching
// execute, not only skills.
struct ExecutorOnly {  // no skill, but it executes like one
    asio::awaitable<std::string> execute(Json, SkillContext) { co_return ""; }
};

// The base, and each class missing one override, must stay abstract, while FixedSkill, overriding
// all, must be concrete.
static_assert(std::is_abstract_v<AsyncBaseSkill>);
static_assert(std::is_abstract_v<PartialSkill>);
static_assert(std::is_abstract_v<NoParametersSkill>);
static_assert(!std::is_abstract_v<FixedSkill>);
// SkillExecutor checks the shape of execute: FixedSkill and ExecutorOnly pass, Json, which has no
// execute, fails.
static_assert(SkillExecutor<FixedSkill>);
static_assert(SkillExecutor<ExecutorOnly>);
static_assert(!SkillExecutor<Json>);

// Dumps are compared as whole strings, so the key order of each export is checked as well as its
// values.
TEST(SkillBase, ExportsKeepTheirKeyOrderAndTheParametersAsGiven)
{
    const FixedSkill skill("publish_message");
    const std::string schema = object_schema().dump();
    EXPECT_EQ(skill.to_openai_tool().dump(),
              R"({"type":"function","function":{"name":"publish_message","description":"d","parameters":)" +
                  schema + "}}");
    EXPECT_EQ(skill.to_anthropic_tool().dump(),
              R"({"name":"publish_message","description":"d","input_schema":)" + schema + "}");
    EXPECT_EQ(skill.to_mcp_tool().dump(),
              R"({"name":"publish_message","description":"d","inputSchema":)" + schema + "}");
}

// Runs each exporter through a member pointer: first with no failing property to check the read
// order, then once per property to check its error passes through with its own text.
TEST(SkillBase, ExportsReadEachPropertyOnceInOrderAndLetItsErrorPass)
{
    PropertySkill skill;
    for (auto exporter : {&AsyncBaseSkill::to_openai_tool, &AsyncBaseSkill::to_anthropic_tool,
                          &AsyncBaseSkill::to_mcp_tool}) {
        skill.reads.clear();
        // Cleared so the first call succeeds and yields the full order of reads.
        skill.failing.clear();
        (skill.*exporter)();
        EXPECT_EQ(skill.reads, (std::vector<std::string>{"name", "description", "parameters"}));

        // Each property in turn fails; if the exporter swallowed the error, ADD_FAILURE records
        // it.
        for (const std::string failing : {"name", "description", "parameters"}) {
            skill.failing = failing;
            try {
                (skill.*exporter)();
                ADD_FAILURE() << "no error from " << failing;
            } catch (const std::logic_error& e) {
                EXPECT_EQ(std::string(e.what()), "no " + failing);
            }
        }
    }
}

// ---- registration -----------------------------------------------------------------------------

TEST(AsyncCatalog, KeepsFirstRegistrationOrderAndReplacesInPlace)
{
    // The capture starts before any registration, so all four debug lines, the replacement of b
    // included, are recorded.
    LogCapture capture;
    AsyncCatalog catalog;
    const auto b2 = fixed("b", "second b");
    catalog.register_many({fixed("a"), fixed("b"), fixed("c")});
    // Replaces b under the same name: the list keeps b in its first place, the size stays three,
    // yet a fourth "Registered" line is logged.
    catalog.register_skill(b2);

    EXPECT_EQ(catalog.list_names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(catalog.size(), 3u);
    EXPECT_EQ(catalog.get("b"), b2);
    EXPECT_EQ(texts_at(capture, spdlog::level::debug),
              (std::vector<std::string>{"Registered async skill: a", "Registered async skill: b",
                                        "Registered async skill: c", "Registered async skill: b"}));

    // Unregistering then registering again moves a to the end: order comes from the latest first
    // registration, b, c, a.
    catalog.unregister("a");
    EXPECT_FALSE(catalog.contains("a"));
    catalog.register_skill(fixed("a"));
    EXPECT_EQ(catalog.list_names(), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_TRUE(catalog.contains("a"));

    // Unregistering an unknown name changes nothing and logs nothing, which the unchanged record
    // count shows.
    const auto lines_before = catalog_records(capture).size();
    catalog.unregister("missing");
    EXPECT_EQ(catalog.list_names(), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(catalog_records(capture).size(), lines_before);
    EXPECT_EQ(catalog.get("missing"), nullptr);

    // The copy pairs each name with its skill; clearing it leaves the catalog's size at three, so
    // skills() hands out a separate container.
    auto copy = catalog.skills();
    ASSERT_EQ(copy.size(), 3u);
    for (const auto& [name, skill] : copy) EXPECT_EQ(catalog.get(name), skill) << name;
    copy.clear();
    EXPECT_EQ(catalog.size(), 3u);

    // Every tool list follows the registry's order.
    const auto openai = catalog.as_openai_tools();
    const auto anthropic = catalog.as_anthropic_tools();
    const auto mcp = catalog.as_mcp_tools();
    ASSERT_EQ(openai.size(), 3u);
    ASSERT_EQ(anthropic.size(), 3u);
    ASSERT_EQ(mcp.size(), 3u);
    const std::vector<std::string> order{"b", "c", "a"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(openai[i]["function"]["name"], order[i]);
        EXPECT_EQ(anthropic[i]["name"], order[i]);
        EXPECT_EQ(mcp[i]["name"], order[i]);
    }
}

// register_many registers in order and stops at the first skill that fails: x stays, y is never
// registered.
TEST(AsyncCatalog, RegisterManyStopsAtASkillWhoseNameFails)
{
    AsyncCatalog catalog;
    auto broken = std::make_shared<PropertySkill>();
    broken->failing = "name";
    EXPECT_THROW(catalog.register_many({fixed("x"), broken, fixed("y")}), std::logic_error);
    EXPECT_EQ(catalog.list_names(), std::vector<std::string>{"x"});
    // A null skill throws InvalidValueError only after z, before it, has been registered.
    EXPECT_THROW(catalog.register_many({fixed("z"), nullptr}), quorix::InvalidValueError);
    EXPECT_EQ(catalog.list_names(), (std::vector<std::string>{"x", "z"}));

    // A tool list lets a description's error pass.
    broken->failing = "description";
    catalog.register_skill(std::make_shared<PropertySkill>());
    catalog.register_skill(broken);
    EXPECT_THROW(catalog.as_mcp_tools(), std::logic_error);
}

// The capture starts only after the registrations, so the empty record list at the end shows
// unknown-skill answers log nothing.
TEST(AsyncCatalog, EmptyRegistryHasNoToolsAndKnowsNoSkill)
{
    AsyncCatalog catalog;
    EXPECT_EQ(catalog.as_openai_tools(), Json::array());
    EXPECT_EQ(catalog.as_anthropic_tools(), Json::array());
    EXPECT_EQ(catalog.as_mcp_tools(), Json::array());
    EXPECT_EQ(catalog.size(), 0u);
    catalog.register_many({fixed("a"), fixed("b")});
    LogCapture capture;
    // An unknown name yields an error text rather than an exception, listing the known names in
    // single quotes, or "[]" when none.
    EXPECT_EQ(run(AsyncCatalog().invoke("x", Json::object())), "[Error] Unknown skill: 'x'. Available: []");
    EXPECT_EQ(run(catalog.invoke("x", Json::object())), "[Error] Unknown skill: 'x'. Available: ['a', 'b']");
    // A name holding a single quote is shown in double quotes instead.
    EXPECT_EQ(run(catalog.invoke("it's", Json::object())),
              "[Error] Unknown skill: \"it's\". Available: ['a', 'b']");
    EXPECT_TRUE(catalog_records(capture).empty());
}

// ---- invocation -------------------------------------------------------------------------------

TEST(AsyncCatalog, InvokeHandsOnArgumentsAndContextAndReturnsTheTextUnchanged)
{
    // Without a context the skill gets agent name "unknown" and null hub, agent and catalog; with
    // one, its fields arrive as set.
    AsyncCatalog catalog;
    auto skill = std::make_shared<FixedSkill>("s", "ok");
    catalog.register_skill(skill);
    const Json args = {{"to", "coder"}, {"content", "x"}, {"extra", 1}};

    EXPECT_EQ(run(catalog.invoke("s", args)), "ok");
    EXPECT_EQ(*skill->last_args, args);
    EXPECT_EQ(skill->last_context->agent_name, "unknown");
    EXPECT_EQ(skill->last_context->hub, nullptr);
    EXPECT_EQ(skill->last_context->agent, nullptr);
    EXPECT_EQ(skill->last_context->catalog, nullptr);

    SkillContext context;
    context.catalog = &catalog;
    // An empty name is passed on as is, not replaced with "unknown".
    context.agent_name = "";
    EXPECT_EQ(run(catalog.invoke("s", args, context)), "ok");
    EXPECT_EQ(skill->last_context->catalog, &catalog);
    EXPECT_EQ(skill->last_context->agent_name, "");
}

// Each case checks the answer's shape: a first line "[Error in failing] <text>", frame lines such
// as "  in <function>", a last line "<type>: <text>", then a newline, and exactly one warning
// carrying the same text.
TEST(AsyncCatalog, InvokeTurnsEveryOrdinaryErrorIntoTextAndOneWarning)
{
    struct Case {
        Failure failure;
        std::string text;       // the error's text in the answer and the warning
        std::string last_line;  // the trace's last line
        std::string also;       // a further line of the trace, when there is one
    };
    // For Nested the last line is the outer error and the inner one appears as a "  while
    // handling" line; for the int the last line is "int: " since it has no text.
    const Case cases[] = {
        {Failure::Immediate, "boom", "quorix::InvalidValueError: boom", ""},
        {Failure::AfterSuspension, "late boom", "std::runtime_error: late boom", ""},
        {Failure::WithoutText, "", "std::runtime_error: ", ""},
        {Failure::NotStandard, "exception of type int", "int: ", ""},
        {Failure::Nested, "outer", "quorix::InvalidValueError: outer",
         "  while handling std::runtime_error: inner\n"},
        {Failure::SystemError, "hub down: Connection refused", "std::system_error: hub down: Connection refused", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_line);
        AsyncCatalog catalog;
        catalog.register_skill(std::make_shared<FailingSkill>(c.failure));
        // A fresh catalog and capture per case, so the single warning counted belongs to this
        // case's invoke.
        LogCapture capture;

        // The argument value contains "s3cr3t"; the check below requires it to appear nowhere in
        // the answer.
        const std::string answer = run(catalog.invoke("failing", Json{{"to", "s3cr3t-value"}}));

        EXPECT_TRUE(answer.starts_with("[Error in failing] " + c.text + "\n")) << answer;
        ASSERT_TRUE(answer.ends_with("\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\n" + c.last_line + "\n")) << answer;
        EXPECT_NE(answer.find("  in quorix::agents::async_core::AsyncCatalog::invoke\n"), std::string::npos);
        EXPECT_NE(answer.find("  in (anonymous namespace)::FailingSkill::execute\n"), std::string::npos);
        if (!c.also.empty()) {
            EXPECT_NE(answer.find(c.also), std::string::npos) << answer;
        }
        EXPECT_EQ(answer.find("s3cr3t"), std::string::npos) << "argument values stay out of the trace";

        const auto records = catalog_records(capture);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        EXPECT_EQ(records[0].text, "Async skill 'failing' raised: " + c.text);
    }
}

// A skill handing back an empty awaitable gets the same error text, trace and single warning as
// one that throws.
TEST(AsyncCatalog, ASkillThatGivesNothingToAwaitFailsLikeAnyOther)
{
    AsyncCatalog catalog;
    catalog.register_skill(std::make_shared<HollowSkill>());
    LogCapture capture;

    const std::string answer = run(catalog.invoke("hollow", Json::object()));

    EXPECT_TRUE(answer.starts_with("[Error in hollow] execute returned nothing to await\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\nstd::invalid_argument: execute returned nothing to await\n")) << answer;
    EXPECT_EQ(catalog_records(capture).size(), 1u);
}

// Spawns invoke on a loop of its own bound to a cancellation signal, then cancels it while the
// skill waits an hour; the handler must get the cancellation as an error, no text, and nothing is
// logged.
TEST(AsyncCatalog, CancellingTheCallerPassesThroughInvokeUntouched)
{
    AsyncCatalog catalog;
    auto notes = std::make_shared<DelayedSkill::Notes>();
    catalog.register_skill(std::make_shared<DelayedSkill>("slow", "late", 1h, notes));
    LogCapture capture;

    asio::io_context io;
    asio::cancellation_signal cancel;
    bool completed = false;
    std::exception_ptr error;
    std::string answer;
    asio::co_spawn(io, catalog.invoke("slow", Json::object()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string text) {
                       completed = true;
                       error = e;
                       answer = std::move(text);
                   }));
    // The 5 ms delay lets the skill start its hour-long wait before the cancellation is emitted,
    // which notes->started then confirms.
    asio::steady_timer kick(io, 5ms);
    kick.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    // run_for stops the loop after 10 s, so a cancellation that never arrives fails the test
    // instead of waiting the hour.
    io.run_for(10s);

    ASSERT_TRUE(completed);
    EXPECT_TRUE(notes->started);
    EXPECT_TRUE(notes->aborted) << "the skill's own wait is cancelled with its caller";
    ASSERT_TRUE(error) << "no text instead of the cancellation, got: " << answer;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // The error is the operation_aborted from the skill's timer, unchanged by invoke.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(answer.empty());
    EXPECT_TRUE(catalog_records(capture).empty());
}

// At 2 ms the skill is unregistered and replaced while its 20 ms wait is running; since the
// registry held the only other reference, the answer "first" shows invoke kept its own hold on the
// skill it found.
TEST(AsyncCatalog, InvokeRunsTheSkillItFoundEvenWhenReplacedMeanwhile)
{
    AsyncCatalog catalog;
    catalog.register_skill(std::make_shared<DelayedSkill>("s", "first", 20ms));  // held by the registry only

    asio::io_context io;
    std::string answer;
    asio::co_spawn(io, catalog.invoke("s", Json::object()), [&](std::exception_ptr e, std::string text) {
        // Fails the test from inside the completion handler if invoke ended with an error.
        ASSERT_FALSE(e);
        answer = std::move(text);
    });
    asio::steady_timer swap(io, 2ms);
    swap.async_wait([&](std::error_code) {
        catalog.unregister("s");
        catalog.register_skill(fixed("s", "second"));
    });
    io.run_for(10s);

    EXPECT_EQ(answer, "first");
    // A later invoke does find the replacement.
    EXPECT_EQ(run(catalog.invoke("s", Json::object())), "second");
}

// ---- the host's hub and agent, as the skills see them -------------------------------------------

class FakeHub : public AsyncHubInterface {
public:
    // Stores each published message in order, so the test can read what a skill published.
    asio::awaitable<void> publish(AsyncMessage message) override
    {
        log.push_back(std::move(message));
        co_return;
    }
    // Each subscription is kept as a pair of agent name and broadcast flag.
    void subscribe(std::string agent, bool broadcast) override
    {
        subscriptions.emplace_back(std::move(agent), broadcast);
    }
    // Filters the log by type when one is given and stops once limit messages are found, keeping
    // log order.
    std::vector<AsyncMessage> get_messages(const MessageQuery& query) const override
    {
        std::vector<AsyncMessage> found;
        for (const auto& message : log)
            if ((!query.msg_type || message.type == *query.msg_type) && found.size() < query.limit)
                found.push_back(message);
        return found;
    }

    std::vector<AsyncMessage> log;
    std::vector<std::pair<std::string, bool>> subscriptions;
};

class FakeQueue : public AsyncTaskQueueInterface {
public:
    // Holds at most one message: a second put throws length_error "queue full", which the host
    // test uses to make a skill fail.
    void put_nowait(AsyncMessage message) override
    {
        if (queue.size() >= 1) throw std::length_error("queue full");
        queue.push(std::move(message));
    }
    std::size_t qsize() const override { return queue.size(); }

    quorix::agents::async_core::AsyncMessageQueue queue;
};

// An agent as the host's agent base builds it: its skill calls run through the registry with its
// full context.
class FakeAgent : public AsyncAgentInterface {
public:
    FakeAgent(AsyncHubInterface& hub, AsyncCatalog& catalog) : _hub(hub), _catalog(catalog) {}
    std::string name() const override { return "coder"; }
    AsyncTaskQueueInterface& task_queue() override { return _queue; }
    // Only task_queue_size varies, taken from the queue; the other values are fixed.
    Json get_metrics() const override
    {
        return {{"agent", name()}, {"is_busy", false}, {"task_queue_size", _queue.qsize()},
                {"tasks_processed", 0}, {"tasks_failed", 0}, {"avg_processing_time_s", 0.0}};
    }
    // Fills every context field from this agent, then runs the skill through the catalog, so a
    // skill sees the hub, the catalog, the agent and its name.
    asio::awaitable<std::string> invoke_skill(std::string skill_name, Json args) override
    {
        SkillContext context;
        context.hub = &_hub;
        context.catalog = &_catalog;
        context.agent_name = name();
        context.agent = this;
        auto running = _catalog.invoke(std::move(skill_name), std::move(args), std::move(context));
        co_return co_await std::move(running);
    }
    // Builds a result message sent from this agent to the receiver, carrying the task and session
    // ids, and publishes it on the hub.
    asio::awaitable<void> publish_result(ResultPost post) override
    {
        quorix::agents::async_core::ResultOptions options;
        options.task_id = post.task_id;
        options.session_id = post.session_id;
        AsyncMessage result = AsyncMessage::result(name(), post.receiver, post.payload, options);
        co_await _hub.publish(std::move(result));
    }

private:
    AsyncHubInterface& _hub;
    AsyncCatalog& _catalog;
    FakeQueue _queue;
};

// Reaches every component a built-in skill reaches.
class ProbeSkill : public AsyncBaseSkill {
public:
    std::string name() const override { return "probe"; }
    std::string description() const override { return "d"; }
    Json parameters() const override { return object_schema(); }
    // Touches each component in turn: the agent's queue, the hub's subscriptions, an event, a
    // result through the agent, then counts events; with a fresh hub and queue that gives "1
    // event, queue 1".
    asio::awaitable<std::string> execute(Json args, SkillContext context) override
    {
        // Without hub or agent the skill answers an error text instead of reaching through null
        // pointers.
        if (!context.hub || !context.agent) co_return std::string("[Error] No hub or agent in context");
        context.agent->task_queue().put_nowait(
            AsyncMessage::task("main", context.agent_name, {{"task", args.at("content")}}));
        context.hub->subscribe(context.agent_name, true);
        // Messages are named before they are awaited on: g++ 12 frees the temporaries of a factory
        // call inside a co_await expression wrongly, and cannot build a designated temporary
        // holding a text there at all.
        AsyncMessage event = AsyncMessage::event(context.agent_name, "broadcast", Json::object());
        co_await context.hub->publish(std::move(event));
        ResultPost post{.receiver = "main", .payload = {{"ok", true}}, .task_id = "t1"};
        co_await context.agent->publish_result(std::move(post));
        // Only msg_type is set, so the query keeps its default limit.
        const auto events = context.hub->get_messages({.msg_type = "event"});
        co_return std::to_string(events.size()) + " event, queue " +
            context.agent->get_metrics()["task_queue_size"].dump();
    }
};

// The first run leaves two messages on the hub, the event then the result, the result sent by
// "coder" for task t1; the second run finds the queue still full and fails.
TEST(HostInterfaces, AnAgentRunsSkillsThroughTheRegistryWithItsWholeContext)
{
    FakeHub hub;
    AsyncCatalog catalog;
    catalog.register_skill(std::make_shared<ProbeSkill>());
    FakeAgent agent(hub, catalog);

    EXPECT_EQ(run(agent.invoke_skill("probe", {{"content", "write it"}})), "1 event, queue 1");
    ASSERT_EQ(hub.log.size(), 2u);
    EXPECT_EQ(hub.log[1].type, "result");
    EXPECT_EQ(hub.log[1].sender, "coder");
    EXPECT_EQ(hub.log[1].task_id, "t1");
    EXPECT_EQ(hub.subscriptions, (std::vector<std::pair<std::string, bool>>{{"coder", true}}));

    // A queue that refuses a message fails the skill; the agent gets the registry's text.
    const std::string refused = run(agent.invoke_skill("probe", {{"content", "again"}}));
    // The skill's length_error reaches the agent as the catalog's error text, with the queue's
    // message as the error's text.
    EXPECT_TRUE(refused.starts_with("[Error in probe] queue full\n")) << refused;
    EXPECT_TRUE(run(agent.invoke_skill("nothing", Json::object()))
                    .starts_with("[Error] Unknown skill: 'nothing'. Available: ['probe']"));
}

// ---- plug-ins ---------------------------------------------------------------------------------

class PluginDirectory {
public:
    // Makes <root>/quorix.async_agent_skills, the group directory discover looks in, with mode
    // 0755 by default so the directory checks pass.
    explicit PluginDirectory(const fs::path& root, fs::perms mode = fs::perms(0755))
        : _root(root), _group(root / "quorix.async_agent_skills")
    {
        fs::create_directories(_group);
        fs::permissions(_group, mode);
    }
    const fs::path& root() const { return _root; }
    const fs::path& group() const { return _group; }

    // Copies a library into the group as <entry>.so with the given mode; the warnings later quote
    // the entry without ".so".
    fs::path install(const std::string& entry, const char* library, fs::perms mode = fs::perms(0755)) const
    {
        const fs::path target = _group / (entry + ".so");
        fs::copy_file(library, target);
        fs::permissions(target, mode);
        return target;
    }

private:
    fs::path _root;
    fs::path _group;
};

// With no roots, an absent root, or a root without a group directory, discover finds nothing and
// logs nothing.
TEST(AsyncCatalogDiscover, FindsNothingWithoutPluginsAndWarnsWhenTheGroupCannotBeRead)
{
    quorix::tests::TempDir temp;
    LogCapture capture;
    EXPECT_EQ(AsyncCatalog().discover(), 0);
    EXPECT_EQ(AsyncCatalog({temp.path() / "absent", temp.path()}).discover(), 0);
    EXPECT_TRUE(catalog_records(capture).empty());

    // A group that is a file cannot be listed: the whole scan fails.
    const fs::path broken = temp.path() / "broken";
    fs::create_directories(broken);
    { std::ofstream(broken / "quorix.async_agent_skills") << "x"; }
    const PluginDirectory good(temp.path() / "good");
    good.install("echo", FIXTURE_GOOD_PATH);
    // The good root comes first, yet the broken one fails the whole scan: nothing is loaded and
    // exactly one warning is logged.
    AsyncCatalog catalog({good.root(), broken});
    EXPECT_EQ(catalog.discover(), 0);
    EXPECT_EQ(catalog.size(), 0u);
    const auto warnings = texts_at(capture, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Could not scan async skill entry points: ")) << warnings[0];
    EXPECT_EQ(catalog_records(capture).size(), 1u);
}

// Hands a file or directory to another user; false when this process may not (it is not root).
bool give_away(const fs::path& path)
{
    // lchown changes the link itself when given a link, not its target.
    return ::lchown(path.c_str(), OTHER_USER, OTHER_USER) == 0;
}

// One plug-in per way to fail, plus two ways to load; the warnings are expected in entry-name
// order, a to n, one per failing entry.
TEST(AsyncCatalogDiscover, LoadsOnlyCheckedPluginsAndSkipsEachFailureWithAWarning)
{
    quorix::tests::TempDir temp;
    const PluginDirectory plugins(temp.path() / "plugins");
    plugins.install("a_good", FIXTURE_GOOD_PATH);
    plugins.install("b_throws", FIXTURE_THROWS_PATH);
    plugins.install("c_wrong_abi", FIXTURE_WRONG_ABI_PATH);
    plugins.install("d_no_skill", FIXTURE_NO_SKILL_PATH);
    // Mode 0775: group-writable; its warning must mention both "file " and the writable text,
    // checked further down.
    plugins.install("e_group_writable", FIXTURE_GOOD_PATH, fs::perms(0775));
    plugins.install("f_others_writable", FIXTURE_GOOD_PATH, fs::perms(0757));
    { std::ofstream(plugins.group() / "g_not_a_library.so") << "not a library"; }
    // Readable but holds text, so loading it as a library fails.
    fs::permissions(plugins.group() / "g_not_a_library.so", fs::perms(0644));
    // A link inside the directory is fine; one that leads out of it is not.
    fs::create_symlink("a_good.so", plugins.group() / "h_alias.so");
    fs::copy_file(FIXTURE_GOOD_PATH, temp.path() / "outside.so");
    fs::permissions(temp.path() / "outside.so", fs::perms(0755));
    // An absolute link to a library outside the group, refused with "lies outside".
    fs::create_symlink(temp.path() / "outside.so", plugins.group() / "i_escape.so");
    { std::ofstream(plugins.group() / "README") << "not an entry"; }
    plugins.install("j_no_factory", FIXTURE_NO_FACTORY_PATH);
    // A FIFO, refused as not a regular file; the test stops if it cannot be made.
    ASSERT_EQ(::mkfifo((plugins.group() / "k_fifo.so").c_str(), 0644), 0);
    fs::create_directory(plugins.group() / "l_directory.so");
    // From the group, ../../outside.so resolves to <temp>/outside.so, two levels above, so it is
    // refused like the absolute link.
    fs::create_symlink("../../outside.so", plugins.group() / "m_climbs_out.so");
    const fs::path other_owner = plugins.install("n_other_owner", FIXTURE_GOOD_PATH);
    const bool owners_can_change = give_away(other_owner);
    if (!owners_can_change) fs::remove(other_owner);  // would load: only root can make this case

    // The plug-in skill is named echo, like the built-in; it replaces it in place, so the order
    // first, echo, last is kept.
    AsyncCatalog catalog({plugins.root()});
    catalog.register_many({fixed("first"), fixed("echo", "built-in echo"), fixed("last")});
    LogCapture capture;

    // Loading through a_good and h_alias registers echo twice, giving two debug lines and a count
    // of two.
    EXPECT_EQ(catalog.discover(), 2);  // a_good and h_alias, the same skill twice

    EXPECT_EQ(catalog.list_names(), (std::vector<std::string>{"first", "echo", "last"}));
    SkillContext context;
    context.agent_name = "main";
    // The answer comes from the plug-in, showing it replaced the built-in echo.
    EXPECT_EQ(run(catalog.invoke("echo", Json{{"text", "hi"}}, context)), "plug-in echo to main: hi");

    const auto warnings = texts_at(capture, spdlog::level::warn);
    std::vector<std::pair<std::string, std::string>> expected{
        {"Failed to load async skill 'b_throws': ", "the skill refused to start"},
        {"Failed to load async skill 'c_wrong_abi': ", "ABI version 2, this core has 1"},
        {"Skill 'd_no_skill' is not an AsyncBaseSkill \u2014 skipped", ""},
        {"Failed to load async skill 'e_group_writable': ", "file "},
        {"Failed to load async skill 'f_others_writable': ", "is writable by group or others"},
        {"Failed to load async skill 'g_not_a_library': ", ""},
        {"Failed to load async skill 'i_escape': ", "lies outside"},
        {"Failed to load async skill 'j_no_factory': ", "exports no quorix_async_skill_create"},
        {"Failed to load async skill 'k_fifo': ", "is not a regular file"},
        {"Failed to load async skill 'l_directory': ", "is not a regular file"},
        {"Failed to load async skill 'm_climbs_out': ", "lies outside"},
    };
    // The owner case is expected only when give_away succeeded; otherwise its file was removed
    // above.
    if (owners_can_change)
        expected.push_back({"Failed to load async skill 'n_other_owner': ", "owned by another user"});
    // On a wrong count, every captured line is printed to show which entry behaved differently.
    ASSERT_EQ(warnings.size(), expected.size()) << capture.joined();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(warnings[i].starts_with(expected[i].first)) << warnings[i];
        EXPECT_NE(warnings[i].find(expected[i].second), std::string::npos) << warnings[i];
    }
    // warnings[3] belongs to e_group_writable, whose expected pair above checks only "file ".
    EXPECT_NE(warnings[3].find("is writable by group or others"), std::string::npos) << warnings[3];
    EXPECT_EQ(texts_at(capture, spdlog::level::debug),
              (std::vector<std::string>{"Registered async skill: echo", "Registered async skill: echo"}));
    EXPECT_EQ(texts_at(capture, spdlog::level::info),
              std::vector<std::string>{"Discovered 2 async skill(s) from entry points"});

    // Discovering again loads the same libraries afresh and counts them again.
    EXPECT_EQ(catalog.discover(), 2);
    // Reloading replaces echo again in the same place, so the list is unchanged.
    EXPECT_EQ(catalog.list_names(), (std::vector<std::string>{"first", "echo", "last"}));
}

// Where the plug-in directory lies decides as much as the library itself: whoever can change the
// directory the host gives, any directory above it or the group directory can swap the code.
TEST(AsyncCatalogDiscover, RefusesAPluginDirectoryThatAnotherUserCouldChange)
{
    // Each case builds one layout and names the text the single warning must contain, or nullptr
    // when the plug-in must load.
    struct Case {
        const char* name;
        // Shapes <case>/parent/given (holding a good plug-in) and says which directory to give;
        // false when this process may not make the case.
        std::function<bool(const fs::path& parent, const fs::path& given, fs::path& giving)> shape;
        const char* refusal;  // nullptr: accepted
    };
    // Sets the bits and returns true, so it fits the shape's result where no permission is needed.
    const auto mode = [](const fs::path& path, unsigned bits) {
        fs::permissions(path, fs::perms(bits));
        return true;
    };
    const Case cases[] = {
        {"group directory is a link",
         [](const fs::path&, const fs::path& given, fs::path& giving) {
             // The real directory is renamed "real" and a link named like the group directory
             // points to it; giving names the given directory itself.
             const fs::path group = given / "quorix.async_agent_skills";
             fs::rename(group, given / "real");
             fs::create_symlink("real", group);
             giving = given;
             return true;
         },
         "is a symbolic link"},
        {"group directory writable by its group",
         [&](const fs::path&, const fs::path& given, fs::path&) {
             return mode(given / "quorix.async_agent_skills", 0775);
         },
         "is writable by group or others"},
        {"group directory of another user",
         [](const fs::path&, const fs::path& given, fs::path&) {
             return give_away(given / "quorix.async_agent_skills");
         },
         "is owned by another user"},
        {"given directory writable by others",
         [&](const fs::path&, const fs::path& given, fs::path&) { return mode(given, 0757); },
         "is writable by group or others"},
        {"given directory of another user",
         [](const fs::path&, const fs::path& given, fs::path&) { return give_away(given); },
         "is owned by another user"},
        {"parent writable by its group",
         [&](const fs::path& parent, const fs::path&, fs::path&) { return mode(parent, 0775); },
         "is writable by group or others"},
        {"parent of another user",
         [](const fs::path& parent, const fs::path&, fs::path&) { return give_away(parent); },
         "is owned by another user"},
        // Writable by all but sticky, as /tmp: nobody can move another's entries there.
        {"sticky parent writable by all",
         [&](const fs::path& parent, const fs::path&, fs::path&) { return mode(parent, 01777); }, nullptr},
        {"sticky given directory writable by all",
         [&](const fs::path&, const fs::path& given, fs::path&) { return mode(given, 01777); }, nullptr},
        // The host's own path may pass through links: the directories it leads to are checked.
        {"given through a link",
         [](const fs::path& parent, const fs::path&, fs::path& giving) {
             // A relative link "alias" beside given, pointing to it; the directories it leads to
             // pass the checks, so the plug-in loads.
             fs::create_directory_symlink("given", parent / "alias");
             giving = parent / "alias";
             return true;
         },
         nullptr},
        {"given through a link into a parent writable by its group",
         [&](const fs::path& parent, const fs::path&, fs::path& giving) {
             // The link lies above parent, but what it leads to has a group-writable parent, which
             // the checks still find.
             fs::create_directory_symlink(parent / "given", parent.parent_path() / "alias");
             giving = parent.parent_path() / "alias";
             return mode(parent, 0775);
         },
         "is writable by group or others"},
    };

    // Each case builds its own tree <temp>/<case name>/parent/given, so no case sees another's
    // changes.
    quorix::tests::TempDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = temp.path() / c.name / "parent";
        const PluginDirectory plugins(parent / "given");
        plugins.install("echo", FIXTURE_GOOD_PATH);
        // By default the given directory is searched; a shape may point giving elsewhere, such as
        // a link.
        fs::path giving = plugins.root();
        // Cases needing give_away are skipped and noted when the process may not change owners.
        if (!c.shape(parent, plugins.root(), giving)) {
            std::cout << "skipped (needs root): " << c.name << "\n";
            continue;
        }

        // The capture starts after the catalog exists, so only discover's records are counted.
        AsyncCatalog catalog({giving});
        LogCapture capture;
        const int found = catalog.discover();
        const auto warnings = texts_at(capture, spdlog::level::warn);
        // An accepted layout loads the one plug-in without any warning.
        if (!c.refusal) {
            EXPECT_EQ(found, 1) << capture.joined();
            EXPECT_TRUE(warnings.empty()) << capture.joined();
            continue;
        }
        EXPECT_EQ(found, 0);
        EXPECT_FALSE(catalog.contains("echo"));
        // A refused layout fails the whole scan with one "Could not scan" warning, rather than a
        // warning per plug-in.
        if (warnings.size() != 1u) {
            ADD_FAILURE() << "one warning expected:\n" << capture.joined();
            continue;
        }
        EXPECT_TRUE(warnings[0].starts_with("Could not scan async skill entry points: ")) << warnings[0];
        EXPECT_NE(warnings[0].find(c.refusal), std::string::npos) << warnings[0];
    }
}

}  // namespace
