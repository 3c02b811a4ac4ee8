#pragma once
// The skill: a named operation that an async agent, or an LLM through its agent, invokes with an
// argument map and that always answers with text. Every built-in skill and every plug-in skill
// derives from AsyncBaseSkill; the registry (catalog.h) holds them by name and runs them.

#include <concepts>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quorix/support/json.h"

namespace quorix::agents::async_core {

class AsyncMessage;
class Tally;
class Arbiter;
class AsyncCatalog;
class AsyncHubInterface;
class AsyncAgentInterface;

// What a skill call may reach: the components of the calling agent. The pointers do not own; the
// host keeps every component alive for as long as an agent can call a skill. Each may be null (a
// registry call without a context gives a context of nulls), and a skill tests each one it needs.
struct SkillContext {
    AsyncHubInterface* hub = nullptr;
    Tally* tally = nullptr;
    Arbiter* arbiter = nullptr;
    AsyncCatalog* catalog = nullptr;
    // The calling agent's name; a caller that names no agent leaves the skills' default.
    std::string agent_name = "unknown";
    AsyncAgentInterface* agent = nullptr;
    // How many execute_task calls this call runs inside; each hands the context on one level
    // deeper, so a chain of skills calling skills by name has a bounded depth. Starts at 0.
    int skill_depth = 0;
};

// Abstract base of all async agent skills. Holds no state: one object serves every agent, and its
// execute may be under way for several callers at once, interleaved at their await points.
class AsyncBaseSkill {
public:
    virtual ~AsyncBaseSkill();

    // The unique snake_case identifier the registry holds and invokes the skill under.
    virtual std::string name() const = 0;
    // One sentence that describes the skill to the LLM.
    virtual std::string description() const = 0;
    // The JSON Schema of the argument map that execute takes.
    virtual Json parameters() const = 0;
    // Performs the skill. A problem the skill detects itself is answered as a text starting with
    // "[Error"; an exception that escapes is turned into such a text by the registry.
    virtual asio::awaitable<std::string> execute(Json args, SkillContext context) = 0;

    // Tool descriptions of the skill; each reads name, description and parameters once, in this
    // order, and lets an exception of any of them pass.
    Json to_openai_tool() const;     // {"type": "function", "function": {name, description, parameters}}
    Json to_anthropic_tool() const;  // {"name", "description", "input_schema"}
    Json to_mcp_tool() const;        // {"name", "description", "inputSchema"}

protected:
    AsyncBaseSkill() = default;
    AsyncBaseSkill(const AsyncBaseSkill&) = default;
    AsyncBaseSkill& operator=(const AsyncBaseSkill&) = default;
};

using AsyncSkillPtr = std::shared_ptr<AsyncBaseSkill>;

// Anything that can execute as a skill, whatever its class. Nothing in the core requires it; it
// lets generic code ask the question at compile time.
template <class T>
concept SkillExecutor = requires(T& executor, Json args, SkillContext context) {
    { executor.execute(std::move(args), std::move(context)) } -> std::same_as<asio::awaitable<std::string>>;
};

}  // namespace quorix::agents::async_core
