/*
 * Gives the writer worker its identity: the constructor passes the name (by default "writer")
 * unchanged to WorkerAgent, role() answers "Writer", and system_prompt_extra() answers a fixed
 * brief on technical documentation and general prose.
 */
#include "quorix/agents/builtin/penman.h"

#include <utility>

namespace quorix::agents::builtin {

Penman::Penman(std::string name, host::AppContext* app_context, QObject* parent)
    : WorkerAgent(std::move(name), app_context, parent)
{
}

std::string Penman::role() const
{
    return "Writer";
}

std::string Penman::system_prompt_extra() const
{
    // Adjacent literals join into one text, its lines split by \n, with no newline after the last
    // line.
    return "You are an expert technical writer and content creator.\n"
           "Specialise in:\n"
           "  - Technical documentation and API references\n"
           "  - Blog posts, articles, and reports\n"
           "  - Clear and concise prose\n"
           "  - Structuring complex information for different audiences\n"
           "\n"
           "Always:\n"
           "  - Adapt tone to the target audience\n"
           "  - Use clear headings and logical flow\n"
           "  - Prefer active voice and concrete language\n"
           "  - Check for completeness and consistency";
}

}  // namespace quorix::agents::builtin
