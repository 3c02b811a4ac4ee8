/*
 * Builds the personal-assistant agent on the shared PA_AGENT_NAME and makes the loaded "AGENTS.md"
 * identity text its prompt extension.
 */
#include "quorix/agents/builtin/concierge.h"

namespace quorix::agents::builtin {

Concierge::Concierge(host::AppContext* app_context, QObject* parent)
    : Workbench(PA_AGENT_NAME, app_context, parent)
{
}

std::string Concierge::role() const
{
    return "personal_assistant";
}

std::string Concierge::system_prompt_extra() const
{
    return get_identity_text("AGENTS.md");
}

}  // namespace quorix::agents::builtin
