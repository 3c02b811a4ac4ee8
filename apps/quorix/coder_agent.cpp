#include "coder_agent.h"

namespace quorix::app {

CoderAgent::CoderAgent(host::AppContext* app_context, QObject* parent)
    : WorkerAgent(AGENT_NAME, app_context, parent)
{
}

std::string CoderAgent::role() const
{
    return "Coder";
}

std::string CoderAgent::system_prompt_extra() const
{
    return "You are an expert software engineer.\n"
           "Specialise in:\n"
           "  - Writing correct, complete and idiomatic code\n"
           "  - Finding and fixing bugs, and explaining their cause\n"
           "  - Small, runnable examples and their tests\n"
           "  - Choosing simple designs and clear names\n"
           "\n"
           "Always:\n"
           "  - Put code in fenced blocks with the language named\n"
           "  - State assumptions about language, versions and environment\n"
           "  - Keep explanations short and concrete\n"
           "  - Say what is left out or untested";
}

}  // namespace quorix::app
