#pragma once
// The async team in a test: a runtime, the hub, the Tally, the registry with the built-in skills,
// a router over a scripted LLM, the agents, and a "user" endpoint that collects the answers.
//
// The scripted LLM tells its chats apart by their system prompt (planning, routing, the loop
// decision, the summary, a specialist's task) and answers each kind from its script; every call is
// noted. A specialist answers "<agent> draft" to a first task and "<agent> revised" to a
// revision; the summary answers "SUMMARY\n" and the summary prompt, so a test sees what went in.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/catalog.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/agents/async_core/toolchest.h"
#include "quorix/host/async_loop_fixture.h"
#include "quorix/host/async_switchyard.h"
#include "quorix/host/async_workbench.h"
#include "quorix/support/json_text.h"

namespace quorix::agents::async_core::agents::testing {

using namespace std::chrono_literals;

struct LlmCall {
    std::string kind;  // "plan", "route", "decide", "summarize", "coder", "code_reviewer", "?"
    std::string system;
    std::string user;
    std::vector<std::string> roles;  // of the chat's entries, in order
};

struct ScriptedLlm {
    Json plan = Json{{"requires_delegation", true},
                     {"plan", Json::array({Json{{"agent", "coder"}, {"task", "Write is_palindrome(s)"}, {"depends_on", Json::array()}},
                                           Json{{"agent", "code_reviewer"}, {"task", "Review is_palindrome(s)"}, {"depends_on", Json::array({0})}}})}};
    // The loop decisions in turn; the last one repeats.
    std::vector<std::string> decisions{"revise", "approve"};
    std::string feedback = "Handle empty strings";
    Json route = Json{{"action", "execute"}, {"target_agent", ""}, {"reason", "mine"}};
    // Specialists whose task call fails with "model overloaded".
    std::set<std::string> failing;
    // Specialists' answers instead of their drafts, by agent.
    std::map<std::string, std::string> answers;
    // A specialist whose task call blocks a pool thread this long.
    std::string slow_agent;
    std::chrono::milliseconds slow_for{0};

    mutable std::mutex mutex;
    std::vector<LlmCall> calls;
    int decide_calls = 0;

    std::vector<LlmCall> seen() const
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::size_t count(const std::string& kind) const
    {
        std::size_t n = 0;
        for (const auto& call : seen()) n += call.kind == kind;
        return n;
    }
};

inline std::string kind_of(const std::string& system)
{
    if (system.find("decompose the user's request") != std::string::npos) return "plan";
    if (system.find("routing controller for agent") != std::string::npos) return "route";
    if (system.find("loop controller") != std::string::npos) return "decide";
    if (system.find("Synthesize them into") != std::string::npos) return "summarize";
    if (system.rfind("You are coder,", 0) == 0) return "coder";
    if (system.rfind("You are code_reviewer,", 0) == 0) return "code_reviewer";
    return "?";
}

// One answer of the script (thrown errors are the LLM's failures).
inline std::string scripted_answer(ScriptedLlm& script, const LlmCall& call)
{
    std::lock_guard lock(script.mutex);
    if (call.kind == "plan") return support::dump_line(script.plan);
    if (call.kind == "route") return support::dump_line(script.route);
    if (call.kind == "decide") {
        const auto index = std::min<std::size_t>(script.decide_calls++, script.decisions.size() - 1);
        return support::dump_line(Json{{"action", script.decisions[index]}, {"feedback", script.feedback}, {"reason", "scripted"}});
    }
    if (call.kind == "summarize") return "SUMMARY\n" + call.user;
    if (call.kind == "coder" || call.kind == "code_reviewer") {
        if (script.failing.contains(call.kind)) throw std::runtime_error("model overloaded");
        if (const auto fixed = script.answers.find(call.kind); fixed != script.answers.end()) return fixed->second;
        const bool revision = call.user.find("## Task\nRevise your previous output") != std::string::npos;
        return call.kind + (revision ? " revised" : " draft");
    }
    throw std::runtime_error("unscripted chat");
}

inline asio::awaitable<std::string> scripted_call(std::shared_ptr<ScriptedLlm> script, std::vector<ChatMessage> chat,
                                                  LlmCallOptions)
{
    LlmCall call;
    for (const auto& message : chat) {
        (message.role == "system" ? call.system : call.user) += message.content;
        call.roles.push_back(message.role);
    }
    call.kind = kind_of(call.system);
    {
        std::lock_guard lock(script->mutex);
        script->calls.push_back(call);
    }
    std::chrono::milliseconds block{0};
    {
        std::lock_guard lock(script->mutex);
        if (call.kind == script->slow_agent) block = script->slow_for;
    }
    if (block.count()) {
        auto wait = [block] { std::this_thread::sleep_for(block); return 0; };
        co_await run_blocking(std::move(wait));
    }
    co_return scripted_answer(*script, call);
}

inline LLMCallable scripted_callable(std::shared_ptr<ScriptedLlm> script)
{
    return [script](std::vector<ChatMessage> chat, LlmCallOptions options) {
        return scripted_call(script, std::move(chat), std::move(options));
    };
}

// A skill that waits a while on the loop and then runs another: slows one step down so other
// messages arrive while it runs.
class DelayedSkill : public AsyncBaseSkill {
public:
    DelayedSkill(AsyncSkillPtr inner, std::chrono::milliseconds delay) : _inner(std::move(inner)), _delay(delay) {}
    std::string name() const override { return _inner->name(); }
    std::string description() const override { return _inner->description(); }
    Json parameters() const override { return _inner->parameters(); }
    asio::awaitable<std::string> execute(Json args, SkillContext context) override
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, _delay);
        co_await timer.async_wait(asio::use_awaitable);
        auto running = _inner->execute(std::move(args), std::move(context));
        co_return co_await std::move(running);
    }

private:
    AsyncSkillPtr _inner;
    std::chrono::milliseconds _delay;
};

// A skill that answers a fixed text, in place of a built-in one.
class FixedSkill : public AsyncBaseSkill {
public:
    FixedSkill(std::string name, std::string answer) : _name(std::move(name)), _answer(std::move(answer)) {}
    std::string name() const override { return _name; }
    std::string description() const override { return "Answers a fixed text."; }
    Json parameters() const override { return Json::object(); }
    asio::awaitable<std::string> execute(Json, SkillContext) override
    {
        ++calls;
        co_return _answer;
    }
    int calls = 0;

private:
    std::string _name;
    std::string _answer;
};

// The routing skill with an answer per agent; an agent without one does its tasks itself.
class RouteByAgent : public AsyncBaseSkill {
public:
    explicit RouteByAgent(std::map<std::string, Json> routes) : _routes(std::move(routes)) {}
    std::string name() const override { return "llm_route"; }
    std::string description() const override { return "Routes each agent's tasks as scripted."; }
    Json parameters() const override { return Json::object(); }
    asio::awaitable<std::string> execute(Json, SkillContext context) override
    {
        const auto it = _routes.find(context.agent_name);
        co_return support::dump_line(it == _routes.end() ? Json{{"action", "execute"}} : it->second);
    }

private:
    std::map<std::string, Json> _routes;
};

// An agent that keeps the tasks it gets and never answers on its own.
class SinkAgent : public host::AsyncWorkbench {
public:
    SinkAgent(std::string name, std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
              std::shared_ptr<AsyncCatalog> catalog)
        : AsyncWorkbench(std::move(hub), std::move(tally), std::move(catalog), nullptr), _name(std::move(name))
    {
    }
    std::string name() const override { return _name; }
    std::string role() const override { return "sink"; }
    std::vector<AsyncMessage> tasks;
    std::vector<AsyncMessage> results;

protected:
    asio::awaitable<void> handle_task(AsyncMessage message) override
    {
        tasks.push_back(std::move(message));
        co_return;
    }
    asio::awaitable<void> on_result(AsyncMessage message) override
    {
        results.push_back(std::move(message));
        co_return;
    }

private:
    std::string _name;
};

using host::testing::pause;

// The loop, the components and the collected answers; the agents are added by each test.
class TeamFixture : public host::testing::AsyncLoopFixture {
protected:
    ~TeamFixture() override { stop_loop(); }  // before the agents and the components go, the runtime after them

    std::shared_ptr<Tally> tally = std::make_shared<Tally>();
    std::shared_ptr<AsyncCatalog> catalog = make_catalog();
    std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
    std::vector<AsyncMessage> answers;  // what reached "user", read on the loop
    std::vector<std::shared_ptr<host::AsyncWorkbench>> agents;

    TeamFixture()
    {
        runtime->sweep_sessions(tally);  // as the program assembles the core
        hub->attach_callback("user", [this](const AsyncMessage& m) { answers.push_back(m); });
    }

    static std::shared_ptr<AsyncCatalog> make_catalog()
    {
        auto catalog = std::make_shared<AsyncCatalog>();
        catalog->register_many(get_toolchest());
        return catalog;
    }

    std::shared_ptr<Arbiter> make_arbiter(Timeout timeout = Arbiter::DEFAULT_TIMEOUT)
    {
        Json known = Json{{"coder", "Coding specialist"}, {"code_reviewer", "Code review specialist"}};
        return std::make_shared<Arbiter>(scripted_callable(llm), known, Arbiter::DEFAULT_TEMPERATURE, timeout);
    }

    template <typename Agent, typename... Args>
    Agent& add(Args&&... args)
    {
        auto agent = std::make_shared<Agent>(std::forward<Args>(args)...);
        agent->start();
        agents.push_back(agent);
        return *agent;
    }

    // Sends a request from "user" to "main".
    AsyncMessage ask(const std::string& request, const std::string& context = "")
    {
        AsyncMessage message = AsyncMessage::task("user", "main", Json{{"task", request}, {"input", request}, {"context", context}});
        runtime->block_on(hub->publish(message));
        return message;
    }

    std::size_t answer_count()
    {
        return on_loop<std::size_t>([this] { return answers.size(); });
    }
    AsyncMessage answer(std::size_t i = 0)
    {
        return on_loop<AsyncMessage>([this, i] { return answers.at(i); });
    }
    SessionPtr only_session()
    {
        auto all = on_loop<std::vector<SessionPtr>>([this] { return tally->get_all_sessions(); });
        return all.size() == 1 ? all.front() : nullptr;
    }
};

}  // namespace quorix::agents::async_core::agents::testing
