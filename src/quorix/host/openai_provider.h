#pragma once
// The "openai" provider: OpenAI-compatible chat completions over libcurl. Any server that speaks
// the same protocol (llama.cpp server, Ollama, vLLM, ...) is reached by its base URL.
//
// POST {base_url}/chat/completions with {"model", "messages", "temperature", "max_tokens"};
// "Authorization: Bearer <key>" only when a key is set; the answer is the first choice's message
// content. An empty base URL means DEFAULT_BASE_URL. Only http and https URLs are followed, and
// redirects are not, so the key never travels to another host.
//
// Error texts are worded for the agents' retry rule: 400 "invalid request", 401 "unauthorized",
// 402 "payment required (HTTP 402)", 403 "forbidden", 404 "not found" (all permanent); time-outs,
// connection failures, 429, 5xx and malformed answers name none of the permanent phrases. The
// server's own message follows, cut to MAX_SERVER_MESSAGE code points; in the retried classes its
// runs of three or more digits are masked, so a request id or a number can never read as "402".
// Error texts never carry ports, timings or the key.
//
// A stop of the request's `cancel` ends the transfer at once with CANCELLED_ERROR: the transfer
// waits on the server through a multi handle that the stop wakes, so an abandoned call never
// holds its thread until the total time-out.

#include <chrono>
#include <cstddef>
#include <string>

#include "quorix/host/llm_service.h"

namespace quorix::host {

class OpenAiProvider : public LlmService {
public:
    static constexpr const char* DEFAULT_BASE_URL = "https://api.openai.com/v1";
    static constexpr std::size_t MAX_SERVER_MESSAGE = 300;

    explicit OpenAiProvider(std::chrono::milliseconds connect_timeout = std::chrono::seconds(10),
                            std::chrono::milliseconds total_timeout = std::chrono::seconds(300),
                            std::size_t max_response_bytes = 32 * 1024 * 1024);

    LlmResult complete(const LlmRequest& request) override;

    // The URL a request goes to: the base (trailing slashes dropped) + "/chat/completions".
    static std::string endpoint_for(const std::string& base_url);

    // The JSON text sent for a request: {"model", "messages", "temperature", "max_tokens"} in the
    // library's compact form, invalid UTF-8 in the chat replaced.
    static std::string request_body(const LlmRequest& request);

private:
    std::chrono::milliseconds _connect_timeout;
    std::chrono::milliseconds _total_timeout;
    std::size_t _max_response_bytes;
};

}  // namespace quorix::host
