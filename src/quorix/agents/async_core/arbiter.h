#pragma once
// Arbiter: the async core's one way to an LLM. It wraps the LLM callable the host injects, guards
// every call with a time-out, keeps call metrics, knows the agents that planning and routing
// prompts may name, and turns LLM answers into the four decisions of the core: a plan, a routing
// decision, a loop decision and a summary. A decision never fails because of the LLM: a failed,
// timed-out or unreadable answer gives its fail-safe result. Only the cancellation of the awaiting
// coroutine, and arguments of the wrong kind found before the call, reach the caller.
//
// Every operation runs on the loop thread of the AsyncRuntime (no locks inside); several calls
// may be in flight at once. The router must outlive the calls it has started.
//
// create_default_llm_callable builds the callable from the host's LLM settings: each call runs the
// host's LLM service on the runtime's thread pool and resumes on the loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorix/agents/async_core/runtime.h"
#include "quorix/host/llm_service.h"
#include "quorix/support/json.h"

namespace quorix::agents::async_core {

using host::ChatMessage;

// What a caller passes to an LLM callable besides the chat list.
struct LlmCallOptions {
    double temperature = 0.3;
    // When given, this call's token limit instead of the callable's own.
    std::optional<int> max_tokens;
    // Every further named option, unchanged; a callable uses those it knows.
    Json extra = Json::object();
};

// The LLM operation the router wraps: the chat list and the options in, the answer text out.
// A failure is reported by throwing, never by an answer text.
using LLMCallable = std::function<asio::awaitable<std::string>(std::vector<ChatMessage>, LlmCallOptions)>;

// The agent map as prompt lines: "  <name> — <role>" per entry in the map's order, joined by line
// feeds; "  (no agents registered)" for an empty map.
std::string format_agents_list(const Json& agents);

// An LLM answer that is JSON as a whole and goes past a bound of the parser: more values than
// support::MAX_ANSWER_VALUES, nesting deeper than support::MAX_JSON_DEPTH, or a number beyond a
// double's range. It is refused before it is read, and it is no answer in prose either.
class AnswerBeyondBoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The JSON value an LLM answer holds, or nothing. Code fences ("```", "```json") are dropped and
// the text trimmed; a text that is one JSON value gives that value (null gives nothing).
// Otherwise the block from the first "{" to the "}" that closes it, counting every brace (also
// those inside JSON strings), is read; if that block is no JSON, nothing. Text that is not JSON
// is taken for no JSON. An answer that is JSON as a whole (fences aside) and goes past a bound of
// the parser throws AnswerBeyondBoundError, whose text says which bound and gives the answer's
// size but none of its content; a block in prose that a bound refuses is an example the prose
// shows, and gives nothing.
std::optional<Json> extract_json(std::string_view text);

class Arbiter {
public:
    static constexpr double DEFAULT_TEMPERATURE = 0.3;
    static constexpr double DEFAULT_TIMEOUT = 60.0;

    // `available_agents` maps agent name to role text, in prompt order; the router keeps its own
    // copy. `timeout` is in seconds; none means no limit, zero or less fails every call at once.
    explicit Arbiter(LLMCallable llm_call, Json available_agents = Json::object(),
                     double default_temperature = DEFAULT_TEMPERATURE, Timeout timeout = DEFAULT_TIMEOUT);
    // The same with an agent map the caller keeps changing (on the loop thread): the router reads
    // the caller's map at each prompt. A null or empty map starts the router with a map of its own.
    Arbiter(LLMCallable llm_call, std::shared_ptr<const Json> available_agents,
            double default_temperature = DEFAULT_TEMPERATURE, Timeout timeout = DEFAULT_TIMEOUT);

    Arbiter(const Arbiter&) = delete;
    Arbiter& operator=(const Arbiter&) = delete;

    // Replaces the agent map with a copy of `agents` (an object; anything else throws
    // InvalidValueError and keeps the previous map).
    void set_available_agents(const Json& agents);
    const Json& available_agents() const { return *_available_agents; }
    std::string format_agents_list() const;

    double temperature() const { return _temperature; }
    Timeout timeout() const { return _timeout; }

    // One guarded LLM call: the callable gets the chat list, the router's temperature and the
    // further options in `further` ("max_tokens" as an integer goes to LlmCallOptions::max_tokens,
    // every other key to LlmCallOptions::extra; "temperature" there fails the call as a named
    // argument given twice). Counts the call; returns the answer unchanged (invalid UTF-8
    // repaired); a time-out throws TimeoutError with the text "LLM call timed out after 60.0s"
    // (the router's seconds), counted as an error and logged (a TimeoutError of the callable's own
    // keeps its text when it has one); any other failure is counted with its latency and thrown
    // unchanged. A cancellation of the caller passes through uncounted.
    asio::awaitable<std::string> call_llm(std::vector<ChatMessage> messages, Json further = Json::object());

    // {"total_calls", "total_errors", "total_latency_s", "avg_latency_s"}, built fresh.
    Json get_metrics() const;
    void reset_metrics();

    // A plan: {"requires_delegation", "plan", "direct_answer"} always present, behind the keys the
    // LLM wrote. An answer without JSON answers directly with the whole answer text, and so does
    // one whose JSON object holds none of the plan's keys (prose that shows a JSON example), unless
    // the answer is nothing but an empty object. An answer that is JSON but no object (null
    // included) or that goes past a bound of the parser is a planning error.
    asio::awaitable<Json> llm_plan(std::string user_request, std::string context = "");
    // What `agent_name` does with a task message in its wire form (an object with "from" or
    // "sender", "type" and a "payload" object): {"action", "target_agent", "reason"}, "action"
    // one of "execute", "delegate", "ignore".
    asio::awaitable<Json> llm_route(std::string agent_name, std::string agent_role, Json message);
    // The loop decision of a session ("iteration", "max_iterations", "agents", "task",
    // "current_results"): {"action", "feedback", "reason"}, "action" one of "continue", "revise",
    // "approve", "terminate".
    asio::awaitable<Json> llm_decide(Json session_info);
    // One final answer from the agents' outputs (label -> text, in order); after a failed call, or
    // an answer that says nothing (empty, blank or null) when there are outputs, the outputs
    // themselves, one "## <label>" block each.
    asio::awaitable<std::string> llm_summarize(std::string user_request, Json agent_outputs);

    // The shape of a route or a loop decision; its two constants live beside the code.
    struct ActionDecision;

private:
    LlmCallOptions call_options(Json further) const;
    // Asks for a route or loop decision and reads the answer; `kind` is one of two constants.
    asio::awaitable<Json> action_decision(std::vector<ChatMessage> messages, const ActionDecision* kind);

    LLMCallable _llm_call;
    std::shared_ptr<const Json> _available_agents;
    double _temperature;
    Timeout _timeout;
    std::int64_t _call_count = 0;
    double _total_latency = 0.0;
    std::int64_t _errors = 0;
};

// The host's LLM settings as an LLMCallable. Each call sends one request through the host's LLM
// service (looked up at the call, not before) on the thread pool of the runtime whose loop awaits
// it, with the call's temperature and its max_tokens when given (else `max_tokens`); other
// options are not used. A service error throws std::runtime_error with exactly its text (the API
// key is redacted from it by the service); no answer and no error is the empty answer. A call
// that is abandoned (the router's time-out, a cancellation, the runtime's stop) has its request
// cancelled, so the service ends it at once rather than holding a pool thread.
LLMCallable create_default_llm_callable(std::string provider, std::string api_key, std::string model,
                                        std::string base_url = "", int max_tokens = 4096);

}  // namespace quorix::agents::async_core
