#pragma once
// The "replay" provider: answers from a JSON script file instead of an LLM, for offline runs, the
// demo and tests. The script's path is the request's base URL. The file is read at every call, so
// a script can be edited while the program runs.
//
// Script format: a JSON list of rules, tried in order; the first rule that matches the chat
// answers it.
//
//   [
//     {"system": "main orchestrator", "answer": {"tasks": []}},
//     {"user": "## Task\nWrite", "answer": "Here is the text."},
//     {"match": "flaky", "error": "rate limit reached"},
//     {"answer": "Fallback answer."}
//   ]
//
// - "system": a text that must occur in the system text (the contents of the "system" messages,
//   joined by line breaks); "user": likewise in the user text (every other message); "match": a
//   text that must occur in either. Every condition given must hold; a rule without any matches
//   every chat.
// - "answer": the answer text; any other JSON value is answered as its indented JSON text.
//   "error": the call fails with exactly this error text. A rule has exactly one of the two.
// - No rule matching is an error: "replay script '<path>': no rule matches the request".
// A missing or malformed script fails every call with an error text naming the file and the fault.

#include <optional>
#include <string>
#include <vector>

#include "quorix/host/llm_service.h"

namespace quorix::host {

// One rule of a replay script.
struct ReplayRule {
    std::optional<std::string> system;
    std::optional<std::string> user;
    std::optional<std::string> match;
    std::optional<std::string> answer;
    std::optional<std::string> error;
};

// A parsed replay script.
class ReplayScript {
public:
    // Reads and checks a script; throws InvalidValueError with the text a call would report
    // ("replay script '<path>': ..."), so a program can refuse a bad script before it starts.
    static ReplayScript load(const std::string& path);

    // Parses a script text; `path` only names it in error texts.
    static ReplayScript parse(const std::string& text, const std::string& path);

    // The first rule that matches the chat, or nullptr.
    const ReplayRule* find(const std::vector<ChatMessage>& messages) const;

    const std::vector<ReplayRule>& rules() const { return _rules; }

private:
    std::vector<ReplayRule> _rules;
};

class ReplayProvider : public LlmService {
public:
    LlmResult complete(const LlmRequest& request) override;
};

}  // namespace quorix::host
