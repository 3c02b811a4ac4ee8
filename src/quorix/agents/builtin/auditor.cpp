/*
 * Defines the code-review worker agent. Construction only hands the name, context and parent to
 * WorkerAgent. The agent differs from its base only in its role label and a fixed prompt text that
 * sets the model's review duties and the form of its feedback.
 */
#include "quorix/agents/builtin/auditor.h"

#include <utility>

namespace quorix::agents::builtin {

Auditor::Auditor(std::string name, host::AppContext* app_context, QObject* parent)
    : WorkerAgent(std::move(name), app_context, parent)
{
}

std::string Auditor::role() const
{
    return "Code Reviewer";
}

std::string Auditor::system_prompt_extra() const
{
    // This wording is the only thing that shapes the model's reviews beyond the base worker's
    // prompt, so an edit here changes every review the agent writes.
    return "You are an expert code reviewer.\n"
           "Specialise in:\n"
           "  - Code quality, readability, and maintainability\n"
           "  - Security vulnerabilities and best practices\n"
           "  - Performance optimisation\n"
           "  - Design patterns and architecture\n"
           "  - Test coverage and testability\n"
           "\n"
           "Always:\n"
           "  - Provide specific, actionable feedback\n"
           "  - Explain the reason behind each suggestion\n"
           "  - Distinguish between must-fix issues and nice-to-haves\n"
           "  - Acknowledge good practices in the code";
}

}  // namespace quorix::agents::builtin
