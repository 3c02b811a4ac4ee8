#pragma once
// How the "openai" provider reads a server's response bodies, apart from the transfer, so the
// parsers of this outside input can be tested and fuzzed on their own. Only the provider calls them.

#include <string>

#include "quorix/host/llm_service.h"

namespace quorix::host::detail {

// The answer of a successful response (the first choice's message content, "" when it is null),
// or the failure that names what is wrong with the body. Never throws for any body.
LlmResult answer_from(const std::string& body, const std::string& api_key);

// The message a server put in an error body ({"error": {"message"}}, {"error": "..."},
// {"message"} or {"detail"}), else the body itself; one line, cut, the key redacted.
std::string server_message(const std::string& body, const std::string& api_key);

}  // namespace quorix::host::detail
