#include "quorix/agents/async_core/agents/helmsman.h"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quorix/agents/async_core/agents/agent_values.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/support/errors.h"
#include "quorix/support/logging.h"
#include "quorix/support/quoted.h"
#include "quorix/support/uuid.h"

// g++ 12 inlines Asio's coroutine frame allocation (aligned_alloc inside the frame's operator new)
// into the larger handlers here and then reports the frame's matching operator delete as a
// mismatch; Asio frees those frames with std::free, so the pairing is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorix::agents::async_core::agents {

using support::short_id;

namespace {

spdlog::logger& log()
{
    static const auto instance = support::logger("quorix.agents.async_core.agents.helmsman");
    return *instance;
}

// The request text: "input" when present (even empty), else "task", else "".
Json request_text(const Json& payload)
{
    if (const Json* input = member(payload, "input")) return *input;
    if (const Json* task = member(payload, "task")) return *task;
    return "";
}

Json context_of(const Json& payload)
{
    const Json* context = member(payload, "context");
    return context ? *context : Json("");
}

// Why a step for `target` is not delegated at all, or nothing when it may be. A name no agent on
// the hub has would only be refused by the hub, which would log it whole.
std::optional<std::string> refusal_of(const std::string& target, const std::string& requester, bool on_hub)
{
    if (target == AsyncHelmsman::NAME)
        return "Step not delegated: a step for " + support::repr(target) + " would plan the request again";
    if (target == requester) return "Step not delegated: " + support::repr(target) + " made the request";
    if (target == BROADCAST) return "Step not delegated: " + support::repr(target) + " names no single agent";
    if (!on_hub) return "Step not delegated: no agent " + support::repr(shown_name(target)) + " on the hub";
    return std::nullopt;
}

}  // namespace

AsyncHelmsman::AsyncHelmsman(std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
                             std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter,
                             HelmsmanOptions options)
    : AsyncWorkbench(std::move(hub), std::move(tally), std::move(catalog), std::move(arbiter), options.workbench),
      _options(std::move(options))
{
}

AsyncHelmsman::ActiveSession* AsyncHelmsman::find_active(std::string_view session_id)
{
    auto it = _active_sessions.find(session_id);
    return it == _active_sessions.end() ? nullptr : &it->second;
}

void AsyncHelmsman::tell(SessionEvent event) const
{
    if (!_options.observer) return;
    try {
        _options.observer(event);
    } catch (const std::exception& error) {
        log().error("Helmsman: session observer failed: {}", support::describe_exception(error));
    }
}

asio::awaitable<void> AsyncHelmsman::answer(AsyncMessage request, Json result, std::string session_id, bool failed)
{
    host::ResultPost post;
    post.receiver = request.sender;
    post.payload = Json::object();
    if (failed) post.payload[std::string(PAYLOAD_ERROR)] = result;
    post.payload["result"] = std::move(result);
    post.task_id = request.task_id;
    post.session_id = std::move(session_id);
    auto publishing = publish_result(std::move(post));
    co_await std::move(publishing);
}

// ---- planning and delegation -------------------------------------------------------------------

asio::awaitable<void> AsyncHelmsman::handle_task(AsyncMessage message)
{
    const Json text = request_text(message.payload);
    const Json context = context_of(message.payload);

    Json plan_args = Json::object();
    plan_args["user_request"] = text;
    plan_args["context"] = context;
    auto planning = invoke_skill("llm_plan", std::move(plan_args));
    const std::string plan_text = co_await std::move(planning);

    const std::optional<Json> parsed = parse_object(plan_text);
    if (!parsed) {
        // The skill answers a plan as a JSON object, whatever the LLM said; anything else is its
        // own failure ("[Error] ...").
        auto answering = answer(message, plan_text, message.session_id, true);
        co_await std::move(answering);
        co_return;
    }
    const Json& plan = *parsed;
    const Json* direct = member(plan, "direct_answer");
    if (!truthy(member(plan, "requires_delegation"))) {
        auto answering = answer(message, direct ? *direct : Json(plan_text), message.session_id);
        co_await std::move(answering);
        co_return;
    }
    // A plan without steps is answered before a session is opened, so none is left open. The
    // router always fills in an empty direct answer, which is no answer.
    const Json* steps = member(plan, "plan");
    if (!truthy(steps) || !steps->is_array()) {
        auto answering = answer(message, truthy(direct) ? *direct : Json(std::string(NO_TASKS)), message.session_id);
        co_await std::move(answering);
        co_return;
    }

    if (!_tally) throw InvalidValueError("AsyncHelmsman needs a session manager to delegate");
    CreateSessionOptions session_options;
    session_options.origin_message_id = message.message_id;
    session_options.origin_sender = message.sender;
    session_options.origin_payload = message.payload;
    const SessionPtr session = _tally->create_session(std::move(session_options));
    const std::string session_id = session->session_id;
    _tally->activate(session_id);
    // Live before the first step goes out, so a result that comes back at once is taken.
    _active_sessions.emplace(session_id, ActiveSession{.request = message,
                                                       .round_start = session->history.size(),
                                                       .collected = {},
                                                       .working = true,
                                                       .watchdog = nullptr});
    restart_watchdog(session_id);

    std::size_t taken = 0;
    std::size_t left_out = 0;
    for (const Json& step : *steps) {
        if (!truthy(member(step, "agent"))) continue;
        if (taken == MAX_DELEGATED_STEPS) {
            ++left_out;
            continue;
        }
        ++taken;
        auto delegating = delegate_step(session_id, message.sender, step, text, context);
        co_await std::move(delegating);
        if (!find_active(session_id)) co_return;  // answered meanwhile (watchdog)
    }
    if (left_out > 0) {
        // One error for all of them: a plan of a million steps is not a million lines.
        const std::string why = fmt::format("{} plan step{} not delegated: a plan may have at most {}", left_out,
                                            left_out == 1 ? "" : "s", MAX_DELEGATED_STEPS);
        _tally->record_error(session_id, "", std::string(NAME), why);
        tell({.kind = SessionEvent::Kind::result, .session_id = session_id, .agent = std::string(NAME), .text = why});
    }

    _tally->set_waiting(session_id);
    ActiveSession* active = find_active(session_id);
    if (!active) co_return;
    active->working = false;
    if (!round_delegated_any(*session, active->round_start)) {
        // Nothing went out, so nothing will come back: answer with what there is.
        auto answering = _synthesize_and_respond(session_id);
        co_await std::move(answering);
        co_return;
    }
    auto completing = complete_when_due(session_id);
    co_await std::move(completing);
}

asio::awaitable<void> AsyncHelmsman::delegate_step(std::string session_id, std::string requester, Json step,
                                                   Json input, Json context)
{
    const std::string target = text_of(member(step, "agent"));
    if (const auto refusal = refusal_of(target, requester, hub().has_agent(target))) {
        // Under the name as shown: what names no agent can be megabytes, and the errors go into
        // the summary's prompt and, should that call fail, into the answer.
        const std::string shown = shown_name(target);
        _tally->record_error(session_id, "", shown, *refusal);
        tell({.kind = SessionEvent::Kind::result, .session_id = session_id, .agent = shown, .text = *refusal});
        co_return;
    }
    Json args = Json::object();
    args["target_agent"] = *member(step, "agent");
    args["task"] = member(step, "task") ? *member(step, "task") : Json("");
    args["input"] = std::move(input);
    args["context"] = std::move(context);
    args["priority"] = "high";
    args["session_id"] = session_id;
    auto delegating = invoke_skill("delegate_task", std::move(args));
    const std::string delegated = co_await std::move(delegating);
    log().debug("Helmsman: dispatched \u2192 {}: {}", shown_name(target), delegated);
    if (delegated.rfind("[Error", 0) != 0) {
        tell({.kind = SessionEvent::Kind::delegated, .session_id = session_id, .agent = target,
              .text = text_of(member(step, "task"))});
        co_return;
    }
    // Not sent: the skill has recorded the step's error when it got as far as the hub (which
    // refuses a task for a name it does not know); otherwise it is recorded here, and no answer
    // is awaited for the step either way.
    const SessionPtr session = _tally->get_session(session_id);
    if (!session) co_return;
    if (!session->errors.contains(target))
        _tally->record_error(session_id, "", target, delegated.substr(0, delegated.find('\n')));  // not its trace
    tell({.kind = SessionEvent::Kind::result, .session_id = session_id, .agent = target,
          .text = text_of(member(session->errors, target))});
}

// ---- results -------------------------------------------------------------------------------------

std::string AsyncHelmsman::round_task_agent(const Session& session, std::size_t round_start, const std::string& task_id)
{
    for (std::size_t i = round_start; i < session.history.size(); ++i) {
        const SessionEntry& entry = session.history[i];
        if (entry.action == "task_registered" && text_of(member(entry.data, "task_id")) == task_id) return entry.agent;
    }
    return "";
}

bool AsyncHelmsman::round_delegated_any(const Session& session, std::size_t round_start)
{
    for (std::size_t i = round_start; i < session.history.size(); ++i)
        if (session.history[i].action == "task_registered") return true;
    return false;
}

asio::awaitable<void> AsyncHelmsman::on_result(AsyncMessage message)
{
    const std::string session_id = message.session_id;
    ActiveSession* active = session_id.empty() ? nullptr : find_active(session_id);
    if (!active) co_return;
    const SessionPtr session = _tally->get_session(session_id);
    if (!session) co_return;

    // Only the answer of the agent that was given the task, once, in the current round.
    const std::string given_to = round_task_agent(*session, active->round_start, message.task_id);
    if (message.task_id.empty() || given_to != message.sender || active->collected.contains(message.task_id)) {
        log().debug("Helmsman: ignoring result {} from {} for session {}: not an open task of this round",
                    short_id(message.message_id), message.sender, short_id(session_id));
        co_return;
    }

    const Json* result_value = member(message.payload, "result");
    if (!result_value) result_value = member(message.payload, "input");
    const std::string result = text_of(result_value);
    const Json* error_value = member(message.payload, PAYLOAD_ERROR);
    if (truthy(error_value))
        _tally->record_error(session_id, message.task_id, message.sender, text_of(error_value));
    else
        _tally->record_result(session_id, message.task_id, message.sender, result);
    session->log(message.sender, "result_collected", Json{{"task_id", message.task_id}});
    active->collected.insert(message.task_id);
    restart_watchdog(session_id);
    tell({.kind = SessionEvent::Kind::result, .session_id = session_id, .agent = message.sender,
          .text = truthy(error_value) ? text_of(error_value) : result});

    if (!session->all_tasks_done()) {
        log().debug("Helmsman: session {} \u2014 {} tasks still pending", short_id(session_id),
                    session->pending_tasks.size());
        co_return;
    }
    auto completing = complete_when_due(session_id);
    co_await std::move(completing);
}

asio::awaitable<void> AsyncHelmsman::complete_when_due(std::string session_id)
{
    for (;;) {
        ActiveSession* active = find_active(session_id);
        if (!active || active->working) co_return;  // whoever works on it looks again when done
        const SessionPtr session = _tally->get_session(session_id);
        if (!session || !session->all_tasks_done()) co_return;
        active->working = true;
        try {
            auto completing = _handle_session_complete(session_id);
            co_await std::move(completing);
        } catch (...) {
            if (ActiveSession* still = find_active(session_id)) still->working = false;
            throw;
        }
        active = find_active(session_id);
        if (!active) co_return;
        active->working = false;
    }
}

// ---- decision loop -------------------------------------------------------------------------------

asio::awaitable<void> AsyncHelmsman::_handle_session_complete(std::string session_id)
{
    const SessionPtr session = _tally->get_session(session_id);
    if (!session || !find_active(session_id)) co_return;

    const bool go_on = _tally->increment_iteration(session_id);
    tell({.kind = SessionEvent::Kind::iteration, .session_id = session_id, .iteration = session->iteration});
    if (!go_on) {
        tell({.kind = SessionEvent::Kind::round_limit, .session_id = session_id, .iteration = session->max_iterations});
        auto answering = _synthesize_and_respond(session_id);
        co_await std::move(answering);
        co_return;
    }

    Json decision;
    {
        // The text goes with this block: a revision round can run long, and the decision's
        // feedback may be megabytes.
        auto deciding = invoke_skill("llm_decide", Json{{"session_id", session_id}});
        const std::string decision_text = co_await std::move(deciding);
        decision = parse_object(decision_text).value_or(Json{{"action", "approve"}});
    }
    if (!find_active(session_id)) co_return;  // answered meanwhile (watchdog)

    const Json* action_value = member(decision, "action");
    // A false value (missing, null, "", ...) counts as not given.
    const std::string action = truthy(action_value) ? text_of(action_value) : "approve";

    if (action == "terminate") {
        const Json* reason = member(decision, "reason");
        const std::string why = truthy(reason) ? text_of(reason) : "LLM decision";
        tell({.kind = SessionEvent::Kind::decision, .session_id = session_id, .text = action, .detail = why});
        _tally->terminate(session_id, why);
    } else if (action == "continue" || action == "revise") {
        const Json* feedback_value = member(decision, "feedback");
        std::string feedback = truthy(feedback_value) ? text_of(feedback_value) : "";
        tell({.kind = SessionEvent::Kind::decision, .session_id = session_id, .text = action, .detail = feedback});
        decision = nullptr;  // the feedback is all the revision needs of it
        auto revising = _redispatch(session_id, std::move(feedback));
        co_await std::move(revising);
        co_return;
    } else {
        tell({.kind = SessionEvent::Kind::decision, .session_id = session_id, .text = action,
              .detail = text_of(member(decision, "reason"))});
    }
    auto answering = _synthesize_and_respond(session_id);
    co_await std::move(answering);
}

asio::awaitable<void> AsyncHelmsman::_redispatch(std::string session_id, std::string feedback)
{
    const SessionPtr session = _tally->get_session(session_id);
    ActiveSession* active = find_active(session_id);
    if (!session || !active) co_return;
    if (session->results.empty()) {
        // Nobody produced anything to revise: answer with what there is (the errors).
        auto answering = _synthesize_and_respond(session_id);
        co_await std::move(answering);
        co_return;
    }

    // The new round starts before the first revision goes out; what arrives meanwhile belongs to it.
    const Json previous = std::exchange(session->results, Json::object());
    const std::int64_t iteration = session->iteration;
    session->errors = Json::object();
    active->round_start = session->history.size();
    active->collected.clear();

    const std::string task = std::string(REVISION_PREFIX) + feedback;
    std::string context = "Previous iteration: " + std::to_string(iteration) + ". Feedback: " + feedback;
    std::string().swap(feedback);  // held twice over in the two texts while the round goes out
    std::size_t left = previous.size();
    for (const auto& [agent, output] : previous.items()) {
        Json args = Json::object();
        args["target_agent"] = agent;
        args["task"] = task;  // kept: the observer is told of it
        args["input"] = output;
        // The last task takes the context itself: megabytes at times, which would otherwise stay
        // while the agents work on the round.
        args["context"] = --left == 0 ? std::move(context) : context;
        args["priority"] = "high";
        args["session_id"] = session_id;
        auto delegating = invoke_skill("delegate_task", std::move(args));
        co_await std::move(delegating);
        tell({.kind = SessionEvent::Kind::delegated, .session_id = session_id, .agent = agent, .text = task});
        if (!find_active(session_id)) co_return;
    }
    _tally->set_waiting(session_id);
}

// ---- answer ----------------------------------------------------------------------------------------

asio::awaitable<void> AsyncHelmsman::_synthesize_and_respond(std::string session_id)
{
    const SessionPtr session = _tally->get_session(session_id);
    auto node = _active_sessions.extract(session_id);
    if (!node.empty() && node.mapped().watchdog) node.mapped().watchdog->cancel();
    if (node.empty() || !session) co_return;
    const AsyncMessage request = std::move(node.mapped().request);

    Json outputs = session->results;
    for (const auto& [agent, error] : session->errors.items()) outputs[agent + " (error)"] = error;

    Json summary;
    if (outputs.empty()) {
        summary = std::string(NO_RESULTS);
    } else {
        Json args = Json::object();
        args["user_request"] = request_text(request.payload);
        args["agent_outputs"] = std::move(outputs);
        auto summarizing = invoke_skill("llm_summarize", std::move(args));
        summary = co_await std::move(summarizing);
    }

    auto answering = answer(request, summary, session_id);
    co_await std::move(answering);
    _tally->complete(session_id);
    tell({.kind = SessionEvent::Kind::answered, .session_id = session_id, .text = text_of(&summary),
          .iteration = session->iteration});
}

// ---- watchdog --------------------------------------------------------------------------------------

void AsyncHelmsman::restart_watchdog(const std::string& session_id)
{
    ActiveSession* active = find_active(session_id);
    if (!active) return;
    if (active->watchdog) active->watchdog->cancel();
    auto timer = std::make_shared<asio::steady_timer>(
        hub().executor(), std::chrono::ceil<asio::steady_timer::duration>(
                              std::chrono::duration<double>(_options.session_timeout_seconds)));
    active->watchdog = timer;
    asio::co_spawn(hub().executor(), watch(session_id, std::move(timer)), asio::detached);
}

asio::awaitable<void> AsyncHelmsman::watch(std::string session_id, std::shared_ptr<asio::steady_timer> timer)
{
    std::error_code waited;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, waited));
    ActiveSession* active = find_active(session_id);
    if (waited || !active || active->watchdog != timer) co_return;  // restarted, or answered
    try {
        log().debug("Helmsman: session {} timed out waiting for results", short_id(session_id));
        tell({.kind = SessionEvent::Kind::timed_out, .session_id = session_id});
        _tally->terminate(session_id, std::string(TIMED_OUT));
        auto answering = _synthesize_and_respond(session_id);
        co_await std::move(answering);
    } catch (const std::exception& error) {
        log().error("Helmsman: answering timed-out session {} failed: {}", short_id(session_id),
                    support::describe_exception(error));
    }
}

}  // namespace quorix::agents::async_core::agents
