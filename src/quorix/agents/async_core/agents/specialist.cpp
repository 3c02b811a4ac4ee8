/*
 * Takes a task from the route decision to one report. handle_task asks "llm_route" and drops the
 * task on "ignore". On "delegate" to an allowed target it records a PassOn in _awaited, then sends
 * the task through "delegate_task". It returns if that send works; if the send fails, it forgets
 * the pass-on and does the task itself. Otherwise do_task makes one LLM call and report sends the
 * outcome through "report_result". on_result matches answers to _awaited by task id and sender and
 * reports each to the sender of the task received; unmatched results go to the base class.
 */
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

// Clamps the payload's hop count to 0..MAX_PASS_ONS. A missing count is 0, a count of 7 gives 3,
// and -1, 2.5 or a text gives 3. A count of 2 still allows one more pass-on, which then carries 3.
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

// Every condition must hold. The hub lookup comes last, so it runs only for a target that is not
// ruled out by name or count.
bool AsyncSpecialist::may_pass_on(const std::string& target, const AsyncMessage& message) const
{
    return passes_of(message) < MAX_PASS_ONS && target != _profile.name && target != message.sender &&
        target != ORCHESTRATOR && hub().has_agent(target);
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

    // An unreadable answer or a missing "action" means execute. A non-string action becomes "",
    // which matches neither branch below, so the task is done here.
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
        // A target that is absent or not a string yields "", which skips both the pass-on and the
        // log line.
        const std::string target = target_value && target_value->is_string() ? target_value->get<std::string>() : "";
        if (!target.empty() && may_pass_on(target, message)) {
            // Awaited before the task goes out, so an answer that comes back at once finds it.
            const std::string passed_id = await_pass_on(target, message);
            Json args = Json::object();
            args["target_agent"] = target;
            args["task"] = payload_task ? *payload_task : Json("");
            args["input"] = payload_input ? *payload_input : Json("");
            args["context"] = payload_context ? *payload_context : Json("");
            args["session_id"] = message.session_id;
            // The hop count is one more than the clamped count received, so each pass-on moves the
            // task toward the limit.
            args[std::string(PAYLOAD_HOPS)] = passes_of(message) + 1;
            args["task_id"] = passed_id;
            auto delegating = invoke_skill("delegate_task", std::move(args));
            const std::string delegated = co_await std::move(delegating);
            // A result text that does not begin "[Error" counts as sent, and the answer arrives
            // later through on_result. On failure the pending entry is erased, so a late answer
            // with that id falls through to the base handler instead of being reported a second
            // time.
            if (delegated.rfind("[Error", 0) != 0) co_return;
            std::erase_if(_awaited, [&](const PassOn& awaited) { return awaited.task_id == passed_id; });
            log.debug("{}: passing message {} on to {} failed; doing it here", _profile.log_prefix,
                      short_id(message.message_id), shown_name(target));
        } else if (!target.empty()) {
            log.debug("{}: not passing message {} on to {}; doing it here", _profile.log_prefix,
                      short_id(message.message_id), shown_name(target));
        }
    }

    // The task call takes the message itself; the report needs only where it came from.
    std::string sender = message.sender;
    std::string task_id = message.task_id;
    std::string session_id = message.session_id;
    // sender, task id and session id are copied out first, because the message is moved into
    // do_task and is gone afterwards.
    auto doing = do_task(std::move(message));
    Outcome outcome = co_await std::move(doing);
    auto reporting = report(std::move(sender), std::move(outcome), std::move(task_id), std::move(session_id));
    co_await std::move(reporting);
}

std::string AsyncSpecialist::await_pass_on(const std::string& target, const AsyncMessage& received)
{
    // At MAX_AWAITED_PASS_ONS the oldest entry is dropped. Its answer, if one ever comes, goes to
    // the base on_result, and its original sender gets no report from this agent.
    if (_awaited.size() >= MAX_AWAITED_PASS_ONS) {
        support::logger(_profile.logger_name)
            ->warn("{}: no longer waiting for the answer to task {} passed on to {}", _profile.log_prefix,
                   short_id(_awaited.front().task_id), _awaited.front().target);
        _awaited.pop_front();
    }
    // The new id is what the target answers under, so the answer is matched by this id and not by
    // the received task's id.
    _awaited.push_back({.task_id = support::new_uuid4(), .target = target, .sender = received.sender,
                        .received_task_id = received.task_id, .session_id = received.session_id});
    return _awaited.back().task_id;
}

asio::awaitable<void> AsyncSpecialist::on_result(AsyncMessage message)
{
    // Only the agent the task went to answers it, and only once.
    const auto it = std::find_if(_awaited.begin(), _awaited.end(), [&](const PassOn& awaited) {
        return awaited.task_id == message.task_id && awaited.target == message.sender;
    });
    // A result with an empty task id, or one from an agent other than the one given the task, is
    // not an answer to a pass-on.
    if (message.task_id.empty() || it == _awaited.end()) {
        auto noting = AsyncWorkbench::on_result(std::move(message));
        co_await std::move(noting);
        co_return;
    }
    // The entry is moved out before the erase invalidates the iterator. Once erased, a second
    // answer with the same id no longer matches.
    const PassOn passed = std::move(*it);
    _awaited.erase(it);

    // A failure of the agent it went to stays a failure on the way back.
    const Json* error = member(message.payload, PAYLOAD_ERROR);
    // A truthy error makes the outcome a failure carrying the error's text; otherwise the "result"
    // text is reported.
    Outcome outcome{.text = truthy(error) ? text_of(error) : text_of(member(message.payload, "result")),
                    .failed = truthy(error)};
    auto reporting = report(passed.sender, std::move(outcome), passed.received_task_id, passed.session_id);
    co_await std::move(reporting);
}

asio::awaitable<void> AsyncSpecialist::report(std::string receiver, Outcome outcome, std::string task_id,
                                              std::string session_id)
{
    Json args = Json::object();
    args["receiver"] = std::move(receiver);
    args["result"] = std::move(outcome.text);
    // "failed" is added only on failure, so a successful report has no such key.
    if (outcome.failed) args["failed"] = true;
    args["task_id"] = std::move(task_id);
    args["session_id"] = std::move(session_id);
    auto reporting = invoke_skill("report_result", std::move(args));
    co_await std::move(reporting);
}

asio::awaitable<AsyncSpecialist::Outcome> AsyncSpecialist::do_task(AsyncMessage message)
{
    // The message is used up here: its texts (megabytes, at times) are moved into the prompt's
    // values and the chat, never put in a braced list, whose entries can only be copied.
    TemplateValues values;
    for (const char* key : {"task", "input", "context"}) values.emplace(key, take_text(message.payload, key));
    message.payload = nullptr;
    std::vector<ChatMessage> chat;
    chat.reserve(2);
    chat.push_back({"system", system_prompt()});
    chat.push_back({"user", fill_template(AGENT_TASK, values)});
    // Clearing the values frees the task texts before the call is awaited, leaving the chat as the
    // only holder.
    values.clear();
    try {
        // A missing arbiter is turned into an ordinary failed outcome by the catch below.
        if (!_arbiter) throw std::runtime_error("no LLM router");
        auto calling = _arbiter->call_llm(std::move(chat));
        std::string answer = co_await std::move(calling);
        co_return Outcome{.text = std::move(answer)};
    } catch (const std::exception& error) {
        // A cancellation is rethrown so the coroutine ends rather than reporting it as the task's
        // failure.
        if (is_cancellation(error)) throw;
        support::logger(_profile.logger_name)->error("{}: LLM call failed: {}", _profile.log_prefix, error.what());
        co_return Outcome{.text = std::string("[Error] LLM call failed: ") + error.what(), .failed = true};
    }
}

}  // namespace quorix::agents::async_core::agents
