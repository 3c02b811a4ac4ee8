#include "quorix/agents/async_core/agents/specialist.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "quorix/agents/async_core/agents/agent_values.h"
#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/phrasebook.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/support/logging.h"
#include "quorix/support/uuid.h"

namespace quorix::agents::async_core::agents {

using support::short_id;

AsyncSpecialist::AsyncSpecialist(SpecialistProfile profile, std::shared_ptr<host::AsyncSwitchyard> hub,
                                 std::shared_ptr<Tally> tally, std::shared_ptr<AsyncCatalog> catalog,
                                 std::shared_ptr<Arbiter> arbiter, host::WorkbenchOptions options)
    : AsyncWorkbench(std::move(hub), std::move(tally), std::move(catalog), std::move(arbiter), options),
      _profile(std::move(profile))
{
}

std::string AsyncSpecialist::system_prompt() const
{
    return fill_template(AGENT_SYSTEM, {{"agent_name", _profile.name},
                                        {"agent_role", _profile.role},
                                        {"identity_context", _profile.identity}});
}

std::int64_t AsyncSpecialist::passes_of(const AsyncMessage& message)
{
    const Json* hops = member(message.payload, PAYLOAD_HOPS);
    if (!hops) return 0;
    // A count that is no whole number of passes bounds nothing: it counts as used up.
    if (hops->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(hops->get<std::uint64_t>(), MAX_PASS_ONS));
    if (hops->is_number_integer() && hops->get<std::int64_t>() >= 0)
        return std::min(hops->get<std::int64_t>(), MAX_PASS_ONS);
    return MAX_PASS_ONS;
}

bool AsyncSpecialist::may_pass_on(const std::string& target, const AsyncMessage& message) const
{
    return passes_of(message) < MAX_PASS_ONS && target != _profile.name && target != message.sender &&
        target != ORCHESTRATOR && hub().has_endpoint(target);
}

asio::awaitable<void> AsyncSpecialist::handle_task(AsyncMessage message)
{
    auto& log = *support::logger(_profile.logger_name);

    Json route_args = Json::object();
    route_args["agent_name"] = name();
    route_args["agent_role"] = role();
    route_args["message"] = message.to_dict();
    auto routing = invoke_skill("llm_route", std::move(route_args));
    const std::string route_text = co_await std::move(routing);

    const Json decision = parse_object(route_text).value_or(Json{{"action", "execute"}});
    const Json* action_value = member(decision, "action");
    const std::string action =
        !action_value ? "execute" : (action_value->is_string() ? action_value->get<std::string>() : "");

    if (action == "ignore") {
        log.debug("{}: ignoring message {}", _profile.log_prefix, short_id(message.message_id));
        co_return;
    }

    const Json* payload_task = member(message.payload, "task");
    const Json* payload_input = member(message.payload, "input");
    const Json* payload_context = member(message.payload, "context");

    if (action == "delegate") {
        const Json* target_value = member(decision, "target_agent");
        const std::string target = target_value && target_value->is_string() ? target_value->get<std::string>() : "";
        if (!target.empty() && may_pass_on(target, message)) {
            Json args = Json::object();
            args["target_agent"] = target;
            args["task"] = payload_task ? *payload_task : Json("");
            args["input"] = payload_input ? *payload_input : Json("");
            args["context"] = payload_context ? *payload_context : Json("");
            args["session_id"] = message.session_id;
            args[std::string(PAYLOAD_HOPS)] = passes_of(message) + 1;
            auto delegating = invoke_skill("delegate_task", std::move(args));
            co_await std::move(delegating);
            co_return;
        }
        if (!target.empty())
            log.debug("{}: not passing message {} on to {}; doing it here", _profile.log_prefix,
                      short_id(message.message_id), target);
    }

    // The task call takes the message itself; the report needs only where it came from.
    Json report = Json::object();
    report["receiver"] = message.sender;
    report["result"] = "";
    report["task_id"] = message.task_id;
    report["session_id"] = message.session_id;
    auto doing = do_task(std::move(message));
    report["result"] = co_await std::move(doing);
    auto reporting = invoke_skill("report_result", std::move(report));
    co_await std::move(reporting);
}

asio::awaitable<std::string> AsyncSpecialist::do_task(AsyncMessage message)
{
    std::vector<ChatMessage> chat{
        {"system", system_prompt()},
        {"user", fill_template(AGENT_TASK, {{"task", text_of(member(message.payload, "task"))},
                                            {"input", text_of(member(message.payload, "input"))},
                                            {"context", text_of(member(message.payload, "context"))}})},
    };
    try {
        if (!_arbiter) throw std::runtime_error("no LLM router");
        auto calling = _arbiter->call_llm(std::move(chat));
        co_return co_await std::move(calling);
    } catch (const std::exception& error) {
        if (is_cancellation(error)) throw;
        support::logger(_profile.logger_name)->error("{}: LLM call failed: {}", _profile.log_prefix, error.what());
        co_return std::string("[Error] LLM call failed: ") + error.what();
    }
}

}  // namespace quorix::agents::async_core::agents
