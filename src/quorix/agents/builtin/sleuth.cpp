/*
 * Gives the analysis worker its identity: the constructor passes the name (by default "analysis")
 * unchanged to WorkerAgent, role() answers "Analyst", and system_prompt_extra() answers a fixed
 * brief on data analysis, research and reasoning.
 */
#include "quorix/agents/builtin/sleuth.h"

#include <utility>

namespace quorix::agents::builtin {

Sleuth::Sleuth(std::string name, host::AppContext* app_context, QObject* parent)
    : WorkerAgent(std::move(name), app_context, parent)
{
}

std::string Sleuth::role() const
{
    return "Analyst";
}

std::string Sleuth::system_prompt_extra() const
{
    // One text built at compile time from adjacent literals; each line ends in \n except the last,
    // so nothing trails the final rule.
    return "You are an expert data analyst and researcher.\n"
           "Specialise in:\n"
           "  - Analysing datasets and identifying patterns\n"
           "  - Research synthesis and literature review\n"
           "  - Statistical reasoning and hypothesis testing\n"
           "  - Critical thinking and logical argumentation\n"
           "\n"
           "Always:\n"
           "  - Support claims with evidence or reasoning\n"
           "  - Acknowledge uncertainty and limitations\n"
           "  - Present findings in a structured, readable format\n"
           "  - Highlight key insights and actionable conclusions";
}

}  // namespace quorix::agents::builtin
