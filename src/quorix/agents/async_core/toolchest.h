#pragma once
// The built-in skills of the async core, and get_toolchest, which hands the host one of each to
// register in its AsyncCatalog. Four families:
//   messaging      publish_message, subscribe_messages, filter_message (the context's hub)
//   task handling  enqueue_task, execute_task, idle_scheduler (the calling agent, the registry)
//   delegation     delegate_task, report_result (hub and, for session work, the Tally)
//   LLM decisions  llm_plan, llm_route, llm_decide, llm_summarize (the Arbiter)
//
// Every skill holds no state, so one object serves every agent and any number of interleaved
// calls. A skill checks the context components it needs first, in a fixed order, and answers a
// missing one with its own "[Error] ..." text; anything else that goes wrong (a missing required
// argument, a value the envelope refuses, an error of a component) is thrown, and the registry
// turns it into its "[Error in <name>]" text. Argument values that the skills hand on as texts
// (a message's receiver, session id, task id, type and priority, a reported result, a skill name,
// the hub-log filters, the request, context, name and role given to the router) must be texts, and
// a listing limit a whole number of 0 or more; anything else throws. Values handed on as maps or
// kept in a payload are taken as they are. The skills write no log lines.

#include <cstddef>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorix/agents/async_core/skill.h"
#include "quorix/support/json.h"

namespace quorix::agents::async_core {

// ---- messaging ---------------------------------------------------------------------------------

// Publishes one message built from its arguments, sent by the calling agent.
class PublishMessageSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// Subscribes the calling agent to the hub, with or without broadcasts.
class SubscribeMessagesSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// Lists the hub's logged messages that match the filters: a count line, then the last ten.
class FilterMessageSkill : public AsyncBaseSkill {
public:
    // How many of the matching messages the listing shows, the last ones.
    static constexpr std::size_t LISTED_MESSAGES = 10;

    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// ---- task handling -----------------------------------------------------------------------------

// Puts a task message addressed to the calling agent straight into its own task queue.
class EnqueueTaskSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// Runs another registered skill by name, with the same context. Calls nested through it (it may
// name itself, or a skill that calls it again) stop with an error past MAX_DEPTH levels, so no
// chain of arguments or skills can make it recurse without end.
class ExecuteTaskSkill : public AsyncBaseSkill {
public:
    static constexpr int MAX_DEPTH = 16;

    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// Reports whether the calling agent is busy, its queue depth and how it has fared so far.
class IdleSchedulerSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// ---- delegation --------------------------------------------------------------------------------

// Publishes a task for another agent. A task of a session is registered as pending in the Tally
// before it is published; when the publish fails, the task is recorded there as failed for its
// target (no answer can come for it) and the error passes on.
class DelegateTaskSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// Publishes a task's result back to the agent that asked. A result of a session task is recorded in
// the Tally before it is published, and stays recorded when the publish fails. An agent whose work
// failed says so with the argument "failed" (true; no parameter offered to an LLM): the text is then
// recorded as the task's error and sent under PAYLOAD_ERROR too.
class ReportResultSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// ---- LLM decisions -----------------------------------------------------------------------------
// The plan, route and decide skills answer the router's map as JSON text indented by 2 with every
// character beyond ASCII escaped (\u00e9, a surrogate pair beyond U+FFFF), which the agents parse
// back; the summary skill answers the router's text as it is.

class LLMPlanSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

class LLMRouteSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// Asks the router for a session's next step and records the decision, stamped, in that session.
class LLMDecideSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

class LLMSummarizeSkill : public AsyncBaseSkill {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    asio::awaitable<std::string> execute(Json args, SkillContext context) override;
};

// Twelve new skill objects, one of each class above, in the order they are declared here. Every
// call makes new ones.
std::vector<AsyncSkillPtr> get_toolchest();

}  // namespace quorix::agents::async_core
