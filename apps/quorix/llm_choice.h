#pragma once
// Which LLM the team talks to, from the command line and the environment. Without --provider the
// program runs on the embedded default: the "replay" provider with the script shipped in the
// repository, so a fresh checkout answers a request offline.

#include <string>

#include "options.h"

namespace quorix::app {

struct LlmChoice {
    std::string provider;
    std::string api_key;  // secret: never printed, logged or written anywhere
    std::string model;
    std::string base_url;  // for "replay": the script's path
    double temperature = 0.7;
    int max_tokens = 4096;
    std::string banner;  // the program's first output line: what answers the request
};

// The script used when no provider is given: $QUORIX_REPLAY_SCRIPT, else the one shipped in
// config/replay/ of the source tree (for the async core, its own).
std::string default_replay_script(bool async_core = false);

// The API key: $QUORIX_API_KEY, else $OPENAI_API_KEY, else none. Never from the command line.
std::string api_key_from_environment();

// Resolves the options into the settings every agent gets. A replay script is read and checked
// here, so an unreadable or malformed one is refused (UsageError) before the team is built.
LlmChoice choose_llm(const AskOptions& options);

}  // namespace quorix::app
