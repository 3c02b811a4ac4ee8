#pragma once
// The host's retrieval service: turns an agent's base system prompt into its final system prompt,
// given the current query and the application context. By default it adds nothing; a host with a
// knowledge base installs its own builder. Agents call it on their own thread before each LLM
// call and use the base prompt when it throws.

#include <functional>
#include <string>

namespace quorix::host {

class AppContext;

using SystemPromptBuilder = std::function<std::string(
    const std::string& base_prompt, const std::string& query, AppContext* app_context)>;

// Installs the builder every later call uses; an empty function restores the default.
void set_system_prompt_builder(SystemPromptBuilder builder);

// The final system prompt; throws whatever the installed builder throws.
std::string build_system_prompt(const std::string& base_prompt, const std::string& query,
                                AppContext* app_context);

}  // namespace quorix::host
