#pragma once
// The host's LLM service, Qt-free: one chat request in, one answer text or one error text out.
// Both agent stacks reach it through `complete_chat`, which looks the service up through a
// replaceable factory at every call, so a test or a host can put its own service in place. All of
// it is thread-safe: the signal-driven agents call it from their LLM threads, the async core from
// its thread pool.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "quorix/support/json.h"

namespace quorix::host {

// One entry of the chat list: "role" is "system", "user" or "assistant".
struct ChatMessage {
    std::string role;
    std::string content;

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// {"role": ..., "content": ...}; reading takes missing keys as "".
void to_json(Json& json, const ChatMessage& message);
void from_json(const Json& json, ChatMessage& message);

// Everything one LLM call needs. The API key is a secret: nothing here ever writes it to a log,
// an error text or a file.
struct LlmRequest {
    std::string provider = "openai";
    std::string api_key;
    std::string model;
    std::vector<ChatMessage> messages;
    double temperature = 0.7;
    int max_tokens = 4096;
    std::string base_url;
    // Stopped by a caller that abandons the call (its time-out passed, it was cancelled, the
    // program is ending): the service then ends the call at once with CANCELLED_ERROR instead of
    // holding its thread until the server answers or its own time-out passes.
    std::stop_token cancel;
};

// The error text of a call ended by its request's `cancel`.
inline constexpr const char* CANCELLED_ERROR = "LLM request cancelled";

// The outcome of one call: an answer, or an error text. An empty error text counts as no error,
// as the agents read it.
struct LlmResult {
    std::string text;
    std::string error;

    bool ok() const noexcept { return error.empty(); }

    static LlmResult answer(std::string text);
    static LlmResult failure(std::string error);
};

// One way of reaching an LLM. `complete` reports every failure as an error text and should never
// throw; `complete_chat` still guards against services that do. A service that can wait long
// watches the request's `cancel`.
class LlmService {
public:
    virtual ~LlmService() = default;
    virtual LlmResult complete(const LlmRequest& request) = 0;
};

using LlmServicePtr = std::shared_ptr<LlmService>;

// Builds the service for a request; may return nullptr ("no service"). Called once per call.
using LlmServiceFactory = std::function<LlmServicePtr(const LlmRequest&)>;

// Installs the factory every later call uses; an empty function restores the default one.
void set_llm_service_factory(LlmServiceFactory factory);

// The service the installed factory builds for this request (nullptr when it builds none).
// Throws whatever the factory throws.
LlmServicePtr llm_service_for(const LlmRequest& request);

// The built-in choice by provider name (case-insensitive): "openai" -> OpenAiProvider with its
// default time-outs, "replay" -> ReplayProvider; any other name gets a service that answers every
// call with the error "LLM provider not found: '<name>' ...".
LlmServicePtr default_llm_service_for(const LlmRequest& request);

// The whole guarded call that every caller uses: looks the service up, runs it, and never throws.
// A request cancelled before it starts -> CANCELLED_ERROR, no service contacted. No service ->
// "LLM service not found"; a service (or factory) that throws -> "LLM service
// error: " and its message. Error texts have the API key and any Authorization header value
// redacted; an answer has the key redacted when the key is long enough to be told from ordinary
// words (MIN_REDACTED_ANSWER_KEY characters). Invalid UTF-8 is replaced by U+FFFD in both.
inline constexpr std::size_t MIN_REDACTED_ANSWER_KEY = 8;
LlmResult complete_chat(const LlmRequest& request) noexcept;

// A service made of one function, for hosts and tests that script the LLM.
LlmServicePtr make_llm_service(std::function<LlmResult(const LlmRequest&)> answer);

// Installs a factory for the life of the guard and puts the previous one back afterwards.
class ScopedLlmServiceFactory {
public:
    explicit ScopedLlmServiceFactory(LlmServiceFactory factory);
    // Shortcut: every call goes to this one service.
    explicit ScopedLlmServiceFactory(LlmServicePtr service);
    ~ScopedLlmServiceFactory();
    ScopedLlmServiceFactory(const ScopedLlmServiceFactory&) = delete;
    ScopedLlmServiceFactory& operator=(const ScopedLlmServiceFactory&) = delete;

private:
    LlmServiceFactory _previous;
};

// The text with every occurrence of `secret` and every "Bearer <token>" / "Authorization: <value>"
// replaced by "[redacted]". An empty secret redacts only the header forms.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace quorix::host
