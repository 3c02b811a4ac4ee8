#include "llm_choice.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "quorix/host/replay_provider.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"

#if !defined(QUORIX_DEFAULT_REPLAY_SCRIPT) || !defined(QUORIX_ASYNC_REPLAY_SCRIPT)
#error "QUORIX_DEFAULT_REPLAY_SCRIPT and QUORIX_ASYNC_REPLAY_SCRIPT must name the shipped replay scripts"
#endif

namespace quorix::app {

namespace {

std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The URL as shown to the person: user name and password (https://user:secret@host) left out.
std::string shown_url(const std::string& url)
{
    auto scheme = url.find("://");
    auto start = scheme == std::string::npos ? 0 : scheme + 3;
    auto end = url.find_first_of("/?#", start);
    auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

}  // namespace

std::string default_replay_script(bool async_core)
{
    std::string path = env_text("QUORIX_REPLAY_SCRIPT");
    if (!path.empty()) return path;
    return async_core ? std::string(QUORIX_ASYNC_REPLAY_SCRIPT) : std::string(QUORIX_DEFAULT_REPLAY_SCRIPT);
}

std::string api_key_from_environment()
{
    std::string key = env_text("QUORIX_API_KEY");
    return key.empty() ? env_text("OPENAI_API_KEY") : key;
}

LlmChoice choose_llm(const AskOptions& options)
{
    LlmChoice choice;
    choice.provider = options.provider.value_or("replay");
    if (options.temperature) choice.temperature = *options.temperature;
    if (options.max_tokens) choice.max_tokens = *options.max_tokens;

    // The names the host's LLM service knows (it compares them the same way). Any other name, or
    // a server without a model, would only fail every call once the team runs.
    const std::string provider = support::ascii_lower(support::trim(choice.provider));
    if (provider != "replay" && provider != "openai")
        throw UsageError("unknown provider " + support::repr(choice.provider) +
                         ": use openai (any OpenAI-compatible server) or replay");

    if (provider == "replay") {
        // The script's path travels in the base URL; an absolute path keeps the banner unambiguous.
        std::string script = options.base_url.value_or(default_replay_script(options.async_core));
        std::error_code ignored;
        auto absolute = std::filesystem::absolute(script, ignored);
        if (!absolute.empty()) script = absolute.lexically_normal().string();
        try {
            host::ReplayScript::load(script);
        } catch (const std::exception& error) {
            throw UsageError(error.what());
        }
        choice.base_url = script;
        // Agents refuse tasks without a model name; the replay provider does not read it.
        choice.model = options.model.value_or("replay");
        if (choice.model.empty()) choice.model = "replay";
        choice.banner = options.provider
                            ? "Answers are replayed from " + script + "."
                            : "Answers are replayed from " + script +
                                  " (no --provider given; see quorix --help to ask a real model).";
        return choice;
    }

    choice.api_key = api_key_from_environment();
    choice.model = options.model.value_or("");
    if (support::trim(choice.model).empty())
        throw UsageError("--provider " + choice.provider + " needs --model NAME: the model the server should run");
    choice.base_url = options.base_url.value_or("");
    choice.banner = "Asking model " + choice.model +
                    " through provider " + choice.provider + " at " +
                    (choice.base_url.empty() ? std::string("its default endpoint") : shown_url(choice.base_url)) +
                    (choice.api_key.empty() ? ", without an API key." : ".");
    return choice;
}

}  // namespace quorix::app
