#include "quorix/agents/async_core/arbiter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "quorix/agents/async_core/phrasebook.h"
#include "quorix/support/errors.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/text.h"

namespace quorix::agents::async_core {
namespace {

const char* const LOGGER = "quorix.agents.async_core.arbiter";

using Clock = std::chrono::steady_clock;
using Values = std::map<std::string, TemplateValue, std::less<>>;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- JSON extraction -------------------------------------------------------------------------

// The value of an answer that is JSON as a whole, or nothing for text that is no JSON. JSON past a
// bound of the parser is no prose either: it is refused with its size and the bound, and none of
// its content, since the whole of it could be megabytes on a line.
std::optional<Json> parse_whole_or_nothing(std::string_view text, std::size_t answer_size)
{
    try {
        return support::parse_json(text, support::MAX_ANSWER_VALUES);
    } catch (const Json::parse_error& error) {
        switch (support::bound_refusal(error)) {
        case support::BoundRefusal::none: return std::nullopt;
        case support::BoundRefusal::too_many_values:
            throw AnswerBeyondBoundError(fmt::format("the answer was too large to read ({} bytes, more than the {} "
                                                     "JSON values an answer may hold)",
                                                     answer_size, support::MAX_ANSWER_VALUES));
        case support::BoundRefusal::too_deep:
            throw AnswerBeyondBoundError(fmt::format("the answer was nested too deeply to read ({} bytes, deeper "
                                                     "than the {} levels an answer may hold)",
                                                     answer_size, support::MAX_JSON_DEPTH));
        case support::BoundRefusal::number_out_of_range:
            throw AnswerBeyondBoundError(fmt::format("the answer held a number too large to read ({} bytes, a "
                                                     "number beyond a double's range)",
                                                     answer_size));
        }
        throw;
    }
}

// The value of a block found in prose, or nothing. Such a block is an example the answer shows
// (a number no double holds, data nested deep), not an answer in JSON: when a bound refuses it,
// the prose around it is still the answer.
std::optional<Json> parse_block_or_nothing(std::string_view block)
{
    try {
        return support::parse_json(block, support::MAX_ANSWER_VALUES);
    } catch (const Json::parse_error&) {
        return std::nullopt;
    }
}

// The JSON an answer holds, null included, and whether it is the whole answer or a block found in
// prose around it.
struct FoundJson {
    Json value;
    bool whole;
};

std::optional<FoundJson> find_json(std::string_view text)
{
    std::string stripped;
    const std::string_view body = support::answer_body(text, stripped);

    if (std::optional<Json> whole = parse_whole_or_nothing(body, text.size()))
        return FoundJson{std::move(*whole), true};
    const std::size_t start = body.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t depth = 0;
    for (std::size_t i = start; i < body.size(); ++i) {
        if (body[i] == '{') {
            ++depth;
        } else if (body[i] == '}' && --depth == 0) {
            std::optional<Json> block = parse_block_or_nothing(body.substr(start, i - start + 1));
            if (!block) return std::nullopt;
            return FoundJson{std::move(*block), false};
        }
    }
    return std::nullopt;
}

// --- prompt values ---------------------------------------------------------------------------

// A value as it goes into a prompt: a text as it stands, a whole number in decimal, anything
// else in its single-line JSON form.
TemplateValue prompt_value(const Json& value)
{
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer() && !(value.is_number_unsigned() &&
                                       value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()))
        return value.get<std::int64_t>();
    return support::dump_line(value);
}

std::string prompt_text(const Json& value)
{
    TemplateValue v = prompt_value(value);
    if (auto* text = std::get_if<std::string>(&v)) return std::move(*text);
    return std::to_string(std::get<std::int64_t>(v));
}

// The value under `key`, or `fallback` when the key is absent (a present key wins, whatever it
// holds).
const Json& value_or(const Json& map, const char* key, const Json& fallback)
{
    const auto found = map.find(key);
    return found == map.end() ? fallback : *found;
}

// prompt_value of the value under `key` (of `fallback` when the key is absent), a text moved out
// of the map rather than copied: a task or its context can be megabytes.
TemplateValue take_prompt_value(Json& map, const char* key, const Json& fallback)
{
    const auto found = map.find(key);
    if (found == map.end()) return prompt_value(fallback);
    if (found->is_string()) return std::move(found->get_ref<std::string&>());
    return prompt_value(*found);
}

void require_object(const Json& value, const std::string& what)
{
    if (!value.is_object())
        throw InvalidValueError(what + " must be a map, not " + std::string(value.type_name()));
}

// The LLM's answer as a decision map: absent keys are added behind the LLM's own, in order.
Json complete_decision(Json parsed, std::initializer_list<std::pair<const char*, Json>> defaults)
{
    if (!parsed.is_object())
        throw InvalidValueError("the LLM answered with a JSON " + std::string(parsed.type_name()) +
                                ", not an object");
    for (const auto& [key, value] : defaults)
        if (!parsed.contains(key)) parsed[key] = value;
    return parsed;
}

// The text of an ordinary error; nothing for a cancellation, which the caller lets pass.
std::optional<std::string> ordinary_error_text(std::exception_ptr error)
{
    if (is_cancellation(error)) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown error");
    }
}

std::vector<ChatMessage> chat(std::string system, std::string user)
{
    // Not from a braced list, whose entries can only be copied: a prompt can be megabytes.
    std::vector<ChatMessage> messages;
    messages.reserve(2);
    messages.push_back(ChatMessage{"system", std::move(system)});
    messages.push_back(ChatMessage{"user", std::move(user)});
    return messages;
}

}  // namespace

// What a route and a loop decision have in common: an "action" from a vocabulary, one more text
// key, a "reason", and their own texts for an unreadable answer and for a failed call.
struct Arbiter::ActionDecision {
    const char* operation;
    const char* default_action;
    const char* second_key;
    std::vector<std::string> actions;
    const char* unparsed_reason;
    const char* error_prefix;
};

namespace {

const Arbiter::ActionDecision ROUTE_DECISION{"llm_route", "execute", "target_agent", {"execute", "delegate", "ignore"},
                                             "Could not parse routing response", "Routing error: "};
const Arbiter::ActionDecision LOOP_DECISION{"llm_decide", "approve", "feedback", {"continue", "revise", "approve", "terminate"},
                                            "Could not parse decision", "Decision error: "};

}  // namespace

// --- free functions --------------------------------------------------------------------------

std::string format_agents_list(const Json& agents)
{
    if (!agents.is_object() || agents.empty()) return "  (no agents registered)";
    std::string text;
    for (const auto& [name, role] : agents.items()) {
        if (!text.empty()) text += '\n';
        text += "  " + name + " \u2014 " + prompt_text(role);
    }
    return text;
}

std::optional<Json> extract_json(std::string_view text)
{
    std::optional<FoundJson> found = find_json(text);
    if (!found || found->value.is_null()) return std::nullopt;
    return std::move(found->value);
}

// --- Arbiter ---------------------------------------------------------------------------------

Arbiter::Arbiter(LLMCallable llm_call, Json available_agents, double default_temperature, Timeout timeout)
    : _llm_call(std::move(llm_call)),
      _available_agents(std::make_shared<const Json>(available_agents.is_object() && !available_agents.empty()
                                                         ? std::move(available_agents)
                                                         : Json::object())),
      _temperature(default_temperature),
      _timeout(timeout)
{
}

Arbiter::Arbiter(LLMCallable llm_call, std::shared_ptr<const Json> available_agents, double default_temperature,
                 Timeout timeout)
    : _llm_call(std::move(llm_call)),
      _available_agents(available_agents && !available_agents->empty() ? std::move(available_agents)
                                                                         : std::make_shared<const Json>(Json::object())),
      _temperature(default_temperature),
      _timeout(timeout)
{
}

void Arbiter::set_available_agents(const Json& agents)
{
    require_object(agents, "available agents");
    _available_agents = std::make_shared<const Json>(agents);
}

std::string Arbiter::format_agents_list() const
{
    return async_core::format_agents_list(*_available_agents);
}

LlmCallOptions Arbiter::call_options(Json further) const
{
    LlmCallOptions options;
    options.temperature = _temperature;
    if (!further.is_object()) require_object(further, "further LLM call options");
    for (auto& [key, value] : further.items()) {
        if (key == "temperature") throw std::invalid_argument("call_llm() got multiple values for keyword argument 'temperature'");
        if (key == "max_tokens") {
            if (!value.is_number_integer() || value.get<std::int64_t>() < std::numeric_limits<int>::min() ||
                value.get<std::int64_t>() > std::numeric_limits<int>::max())
                throw InvalidValueError("max_tokens must be a whole number");
            options.max_tokens = value.get<int>();
        } else {
            options.extra[key] = std::move(value);
        }
    }
    return options;
}

asio::awaitable<std::string> Arbiter::call_llm(std::vector<ChatMessage> messages, Json further)
{
    assert_on_loop_thread("Arbiter::call_llm");
    const Clock::time_point start = Clock::now();
    ++_call_count;

    std::string answer;
    std::exception_ptr failure;
    try {
        LlmCallOptions options = call_options(std::move(further));
        if (!_llm_call) throw std::bad_function_call();
        asio::awaitable<std::string> work = _llm_call(std::move(messages), std::move(options));
        // An empty awaitable has no coroutine behind it: awaiting it would crash the loop.
        if (!work.valid()) throw std::invalid_argument("the LLM callable returned nothing to await");
        answer = co_await with_timeout(std::move(work), _timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        ++_errors;
        std::optional<std::string> timed_out;  // the time-out's own text
        try {
            std::rethrow_exception(failure);
        } catch (const TimeoutError& error) {
            timed_out = error.what();
        } catch (...) {
        }
        if (!timed_out) {
            _total_latency += seconds_since(start);
            std::rethrow_exception(failure);
        }
        // Callers show the error's text after a prefix ("[Planning error: ...]"): a time-out
        // without one would read as an error with no cause.
        const std::string text = _timeout ? fmt::format("LLM call timed out after {:.1f}s", *_timeout)
                                          : std::string("LLM call timed out (no time-out set)");
        support::logger(LOGGER)->error("{}", text);
        if (timed_out->empty()) throw TimeoutError(text);
        std::rethrow_exception(failure);
    }
    _total_latency += seconds_since(start);
    support::repair_utf8_in_place(answer);
    co_return answer;
}

Json Arbiter::get_metrics() const
{
    const std::int64_t calls = _call_count;
    const std::int64_t errors = _errors;
    const double latency = _total_latency;
    return Json{{"total_calls", calls},
                {"total_errors", errors},
                {"total_latency_s", latency},
                {"avg_latency_s", calls > 0 ? latency / static_cast<double>(calls) : 0.0}};
}

void Arbiter::reset_metrics()
{
    _call_count = 0;
    _total_latency = 0.0;
    _errors = 0;
}

// --- decisions -------------------------------------------------------------------------------

asio::awaitable<Json> Arbiter::llm_plan(std::string user_request, std::string context)
{
    std::vector<ChatMessage> messages =
        chat(fill_template(PLAN_SYSTEM, Values{{"available_agents", format_agents_list()}}),
             fill_template(PLAN_USER, Values{{"user_request", std::move(user_request)}, {"context", std::move(context)}}));

    std::exception_ptr failure;
    try {
        std::string answer = co_await call_llm(std::move(messages));
        std::optional<FoundJson> found = find_json(answer);
        if (!found) {
            support::logger(LOGGER)->warn("llm_plan: could not parse JSON from LLM response");
            co_return Json{{"requires_delegation", false}, {"plan", Json::array()}, {"direct_answer", std::move(answer)}};
        }
        // An object that names nothing of a plan is an example the answer shows ("{} is an empty
        // object"), not a plan to carry out; only an answer that is an empty object and nothing
        // else is taken for an empty plan.
        const Json& value = found->value;
        const bool plan_like = !value.is_object() || (found->whole && value.empty()) ||
                               value.contains("requires_delegation") || value.contains("plan") ||
                               value.contains("direct_answer");
        if (!plan_like) {
            support::logger(LOGGER)->warn("llm_plan: the JSON in the LLM response names no plan key; answering with the whole response");
            co_return Json{{"requires_delegation", false}, {"plan", Json::array()}, {"direct_answer", std::move(answer)}};
        }
        // null, like any other value that is no object, is a planning error.
        co_return complete_decision(std::move(found->value), {{"requires_delegation", false},
                                                              {"plan", Json::array()},
                                                              {"direct_answer", ""}});
    } catch (...) {
        failure = std::current_exception();
    }
    const std::optional<std::string> error = ordinary_error_text(failure);
    if (!error) std::rethrow_exception(failure);
    support::logger(LOGGER)->error("llm_plan failed: {}", *error);
    co_return Json{{"requires_delegation", false},
                   {"plan", Json::array()},
                   {"direct_answer", "[Planning error: " + *error + "]"}};
}

asio::awaitable<Json> Arbiter::llm_route(std::string agent_name, std::string agent_role, Json message)
{
    require_object(message, "the routed message");
    static const Json empty_text = "";
    static const Json task_type = "task";
    Json payload = Json::object();
    if (const auto found = message.find("payload"); found != message.end()) {
        require_object(*found, "the routed message's payload");
        payload = std::move(*found);
    }
    const Json& sender = message.contains("from") ? message["from"] : value_or(message, "sender", empty_text);

    // The task's texts are moved into the values, never put in a braced list, whose entries can
    // only be copied; the prompt then holds what the LLM needs of the message for as long as the
    // call takes.
    Values values;
    values.emplace("sender", prompt_value(sender));
    values.emplace("msg_type", prompt_value(value_or(message, "type", task_type)));
    for (const char* key : {"task", "input", "context"}) values.emplace(key, take_prompt_value(payload, key, empty_text));
    message = nullptr;
    payload = nullptr;
    std::string user = fill_template(ROUTE_USER, values);
    values.clear();
    std::vector<ChatMessage> messages =
        chat(fill_template(ROUTE_SYSTEM, Values{{"agent_name", std::move(agent_name)},
                                                {"agent_role", std::move(agent_role)},
                                                {"available_agents", format_agents_list()}}),
             std::move(user));

    co_return co_await action_decision(std::move(messages), &ROUTE_DECISION);
}

asio::awaitable<Json> Arbiter::llm_decide(Json session_info)
{
    require_object(session_info, "the session info");
    static const Json empty_map = Json::object();
    static const Json empty_list = Json::array();
    static const Json empty_text = "";
    static const Json zero = 0;
    static const Json ten = 10;

    const Json& current_results = value_or(session_info, "current_results", empty_map);
    require_object(current_results, "the session info's \"current_results\"");
    std::string results;
    for (const auto& [agent, result] : current_results.items())
        results += "\n### " + agent + "\n" + prompt_text(result) + "\n";

    const Json& agents = value_or(session_info, "agents", empty_list);
    if (!agents.is_array()) throw InvalidValueError("the session info's \"agents\" must be a list of texts");
    std::string agent_names;
    for (const Json& agent : agents) {
        if (!agent.is_string()) throw InvalidValueError("the session info's \"agents\" must be a list of texts");
        if (!agent_names.empty()) agent_names += ", ";
        agent_names += agent.get<std::string>();
    }

    std::vector<ChatMessage> messages = chat(
        fill_template(DECIDE_SYSTEM,
                      Values{{"iteration", prompt_value(value_or(session_info, "iteration", zero))},
                             {"max_iterations", prompt_value(value_or(session_info, "max_iterations", ten))},
                             {"agents", std::move(agent_names)},
                             {"task", prompt_value(value_or(session_info, "task", empty_text))},
                             {"current_results", results.empty() ? std::string("(no results yet)") : std::move(results)}}),
        "What should we do next?");

    co_return co_await action_decision(std::move(messages), &LOOP_DECISION);
}

asio::awaitable<Json> Arbiter::action_decision(std::vector<ChatMessage> messages, const ActionDecision* kind)
{
    const auto fail_safe = [kind](std::string reason) {
        return Json{{"action", kind->default_action}, {kind->second_key, ""}, {"reason", std::move(reason)}};
    };
    std::exception_ptr failure;
    try {
        const std::string answer = co_await call_llm(std::move(messages));
        std::optional<Json> parsed = extract_json(answer);
        if (!parsed) co_return fail_safe(kind->unparsed_reason);
        Json decision = complete_decision(std::move(*parsed),
                                          {{"action", kind->default_action}, {kind->second_key, ""}, {"reason", ""}});
        Json& action = decision["action"];
        const bool known = action.is_string() && std::find(kind->actions.begin(), kind->actions.end(),
                                                            action.get_ref<const std::string&>()) != kind->actions.end();
        if (!known) action = kind->default_action;
        co_return decision;
    } catch (...) {
        failure = std::current_exception();
    }
    const std::optional<std::string> error = ordinary_error_text(failure);
    if (!error) std::rethrow_exception(failure);
    support::logger(LOGGER)->error("{} failed: {}", kind->operation, *error);
    co_return fail_safe(kind->error_prefix + *error);
}

asio::awaitable<std::string> Arbiter::llm_summarize(std::string user_request, Json agent_outputs)
{
    require_object(agent_outputs, "the agent outputs");
    std::string outputs;
    std::size_t number = 0;
    for (const auto& [agent, output] : agent_outputs.items())
        outputs += "\n### Agent " + std::to_string(++number) + " (" + agent + ")\n" + prompt_text(output) + "\n";

    std::vector<ChatMessage> messages =
        chat(std::string(SUMMARIZE_SYSTEM),
             fill_template(SUMMARIZE_USER, Values{{"user_request", std::move(user_request)},
                                                  {"agent_outputs", outputs.empty() ? std::string("(no outputs)")
                                                                                    : std::move(outputs)}}));

    // The outputs themselves, when the LLM gives no summary of them.
    const auto outputs_as_answer = [&agent_outputs] {
        std::string fallback;
        for (const auto& [agent, output] : agent_outputs.items()) {
            if (!fallback.empty()) fallback += "\n\n";
            fallback += "## " + agent + "\n" + prompt_text(output);
        }
        return fallback;
    };
    std::exception_ptr failure;
    try {
        std::string summary = co_await call_llm(std::move(messages));
        if (agent_outputs.empty() || !support::says_nothing(summary)) co_return summary;
        support::logger(LOGGER)->warn("llm_summarize: the LLM answered nothing; answering with the agents' outputs");
        co_return outputs_as_answer();
    } catch (...) {
        failure = std::current_exception();
    }
    const std::optional<std::string> error = ordinary_error_text(failure);
    if (!error) std::rethrow_exception(failure);
    support::logger(LOGGER)->error("llm_summarize failed: {}", *error);
    if (agent_outputs.empty()) co_return "[Summarization error: " + *error + "]";
    co_return outputs_as_answer();
}

// --- default LLM callable --------------------------------------------------------------------

namespace {

struct DefaultLlmSettings {
    std::string provider;
    std::string api_key;
    std::string model;
    std::string base_url;
    int max_tokens;
};

asio::awaitable<std::string> default_llm_call(std::shared_ptr<const DefaultLlmSettings> settings,
                                              std::vector<ChatMessage> messages, LlmCallOptions options)
{
    host::LlmRequest request;
    request.provider = settings->provider;
    request.api_key = settings->api_key;
    request.model = settings->model;
    request.messages = std::move(messages);
    request.temperature = options.temperature;
    request.max_tokens = options.max_tokens.value_or(settings->max_tokens);
    request.base_url = settings->base_url;

    // complete_chat never throws; an empty error text is no error. A call abandoned by the router's
    // time-out, a cancellation or the runtime's stop is cancelled, so its thread is free at once.
    auto send = [request = std::move(request)](std::stop_token abandoned) mutable {
        request.cancel = std::move(abandoned);
        return host::complete_chat(request);
    };
    host::LlmResult result = co_await run_blocking(std::move(send));
    if (!result.error.empty()) throw std::runtime_error(result.error);
    co_return std::move(result.text);
}

}  // namespace

LLMCallable create_default_llm_callable(std::string provider, std::string api_key, std::string model,
                                        std::string base_url, int max_tokens)
{
    auto settings = std::make_shared<const DefaultLlmSettings>(DefaultLlmSettings{
        std::move(provider), std::move(api_key), std::move(model), std::move(base_url), max_tokens});
    return [settings](std::vector<ChatMessage> messages, LlmCallOptions options) {
        return default_llm_call(settings, std::move(messages), std::move(options));
    };
}

}  // namespace quorix::agents::async_core
