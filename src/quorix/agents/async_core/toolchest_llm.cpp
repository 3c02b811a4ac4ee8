// The four LLM decision skills: the router's plan, route, decide and summarize operations as skills.

#include <utility>

#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/agents/async_core/toolchest.h"
#include "quorix/agents/async_core/toolchest_frame.h"

namespace quorix::agents::async_core {

using detail::arg_or;
using detail::json_text;
using detail::property;
using detail::required_arg;
using detail::schema;
using detail::text_arg;
using detail::text_arg_or;

namespace {

// Every skill here returns this as its result text instead of throwing. It checks the router
// before reading any argument, so a missing router is reported even when the arguments are also
// bad.
const char* const NO_ROUTER = "[Error] LLM Router not available.";

// What the router weighs for a session's next step. The agents are those with a result, then those
// of the pending tasks, repeats kept; errors are left out.
Json session_info(const Session& session)
{
    Json agents = Json::array();
    // The result keys come first, then the agent of each pending task. Example: results {"coder":
    // ...} and pending {"t1": "coder"} give ["coder", "coder"].
    for (const auto& [agent, result] : session.results.items()) agents.push_back(agent);
    for (const auto& [task_id, agent] : session.pending_tasks.items()) agents.push_back(agent);
    // A payload that is not a map or has no "task" gives "" below; a present task of any kind is
    // passed on as it is.
    const Json* task = detail::find_arg(session.origin_payload, "task");

    Json info = Json::object();
    info["iteration"] = session.iteration;
    info["max_iterations"] = session.max_iterations;
    info["agents"] = std::move(agents);
    info["task"] = task ? *task : Json("");
    // The whole results map is copied in, so the router sees every output, not only the agent
    // names.
    info["current_results"] = session.results;
    return info;
}

}  // namespace

// ---- llm_plan ----------------------------------------------------------------------------------

std::string LLMPlanSkill::name() const
{
    return "llm_plan";
}

std::string LLMPlanSkill::description() const
{
    return "Call the LLM to decompose a user request into a plan of sub-tasks for specialist agents.";
}

Json LLMPlanSkill::parameters() const
{
    Json properties = Json::object();
    properties["user_request"] = property("string", "The user's request to plan.");
    properties["context"] = property("string", "Additional context.");
    return schema(std::move(properties), Json::array({"user_request"}));
}

asio::awaitable<std::string> LLMPlanSkill::execute(Json args, SkillContext context)
{
    Arbiter* const arbiter = context.arbiter;
    if (!arbiter) co_return NO_ROUTER;

    std::string user_request = text_arg(args, "user_request");
    // Optional and empty by default, but a present value that is not a text throws WrongTypeError.
    std::string background = text_arg_or(args, "context", "");
    // The call is made with the moved arguments before the await, so the awaitable owns its inputs
    // while suspended.
    auto planning = arbiter->llm_plan(std::move(user_request), std::move(background));
    const Json plan = co_await std::move(planning);
    // The plan map comes back as indented JSON with non-ASCII characters escaped.
    co_return json_text(plan);
}

// ---- llm_route ---------------------------------------------------------------------------------

std::string LLMRouteSkill::name() const
{
    return "llm_route";
}

std::string LLMRouteSkill::description() const
{
    return "Call the LLM to decide whether to execute, delegate, or ignore an incoming message.";
}

Json LLMRouteSkill::parameters() const
{
    Json properties = Json::object();
    properties["agent_name"] = property("string", "Name of the agent.");
    properties["agent_role"] = property("string", "Role of the agent.");
    properties["message"] = property("object", "The incoming message dict.");
    return schema(std::move(properties), Json::array({"agent_name", "agent_role", "message"}));
}

asio::awaitable<std::string> LLMRouteSkill::execute(Json args, SkillContext context)
{
    Arbiter* const arbiter = context.arbiter;
    if (!arbiter) co_return NO_ROUTER;

    // The arguments are read in schema order, so the first missing or mistyped one is the one
    // reported.
    std::string agent_name = text_arg(args, "agent_name");
    std::string agent_role = text_arg(args, "agent_role");
    // Not checked against the wire form here. Any JSON value, including one that is not a map, is
    // passed to the router.
    Json message = detail::take_required_arg(args, "message");  // the message's wire form, as the caller gave it
    auto routing = arbiter->llm_route(std::move(agent_name), std::move(agent_role), std::move(message));
    const Json route = co_await std::move(routing);
    co_return json_text(route);
}

// ---- llm_decide --------------------------------------------------------------------------------

std::string LLMDecideSkill::name() const
{
    return "llm_decide";
}

std::string LLMDecideSkill::description() const
{
    return "Call the LLM to decide the next action in a multi-round session (continue, revise, approve, terminate).";
}

Json LLMDecideSkill::parameters() const
{
    Json properties = Json::object();
    properties["session_id"] = property("string", "Session ID to decide on.");
    return schema(std::move(properties), Json::array({"session_id"}));
}

asio::awaitable<std::string> LLMDecideSkill::execute(Json args, SkillContext context)
{
    Arbiter* const arbiter = context.arbiter;
    Tally* const tally = context.tally;
    if (!arbiter) co_return NO_ROUTER;
    // Checked after the router, so when both are missing the caller sees the router error.
    if (!tally) co_return "[Error] Session Manager not available.";

    // A missing key throws, but an id of another kind is not an error: it finds no session and
    // gives the not-found text.
    const Json& id = required_arg(args, "session_id");
    // Held for the whole call: the decision goes to this session even when the manager lets go of
    // it while the router thinks.
    const SessionPtr session = id.is_string() ? tally->get_session(id.get_ref<const std::string&>()) : nullptr;
    // The id is shown quoted when it is a text, so "abc" gives "[Error] Session 'abc' not found."
    // and 7 gives "Session 7 not found.".
    if (!session) co_return "[Error] Session " + detail::quoted_text(id) + " not found.";

    // The session info is built before the await, so the router decides on the session as it stood
    // when the skill was called.
    auto deciding = arbiter->llm_decide(session_info(*session));
    Json decision = co_await std::move(deciding);
    // Recorded only after the router answers. If the await throws, nothing is added to the
    // session.
    session->add_decision(decision);
    co_return json_text(decision);
}

// ---- llm_summarize -----------------------------------------------------------------------------

std::string LLMSummarizeSkill::name() const
{
    return "llm_summarize";
}

std::string LLMSummarizeSkill::description() const
{
    return "Call the LLM to synthesize multiple agent outputs into a final coherent answer.";
}

Json LLMSummarizeSkill::parameters() const
{
    Json properties = Json::object();
    properties["user_request"] = property("string", "Original user request.");
    properties["agent_outputs"] = property("object", "Dict of agent_name → output text.");
    return schema(std::move(properties), Json::array({"user_request", "agent_outputs"}));
}

asio::awaitable<std::string> LLMSummarizeSkill::execute(Json args, SkillContext context)
{
    Arbiter* const arbiter = context.arbiter;
    if (!arbiter) co_return NO_ROUTER;

    std::string user_request = text_arg(args, "user_request");
    // Optional and an empty map when absent. A present value of any kind is passed on unchecked,
    // despite the schema's "object".
    Json agent_outputs = arg_or(args, "agent_outputs", Json::object());
    auto summarizing = arbiter->llm_summarize(std::move(user_request), std::move(agent_outputs));
    // Unlike the other three skills, the router's answer is returned as it comes, not formatted
    // through json_text.
    co_return co_await std::move(summarizing);
}

}  // namespace quorix::agents::async_core
