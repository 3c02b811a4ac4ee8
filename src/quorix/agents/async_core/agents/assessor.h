#pragma once
// AsyncAssessor: the async core's code review specialist, the agent "code_reviewer". The host
// builds it with the base's arguments and starts it; AsyncSpecialist does the rest. Logs to
// "quorix.agents.async_core.agents.assessor".

#include <memory>
#include <string_view>

#include "quorix/agents/async_core/agents/specialist.h"

namespace quorix::agents::async_core::agents {

class AsyncAssessor : public AsyncSpecialist {
public:
    static constexpr std::string_view NAME = "code_reviewer";
    static constexpr std::string_view ROLE =
        "Code review specialist \u2014 reviews code quality, security, and best practices";
    static constexpr std::string_view IDENTITY =
        "You are a senior code reviewer. Analyze code for:\n"
        "- Correctness and logic errors\n"
        "- Security vulnerabilities (OWASP Top 10)\n"
        "- Performance issues\n"
        "- Code style and readability\n"
        "- Best practices adherence\n"
        "- Test coverage gaps\n"
        "\n"
        "Provide structured feedback with specific line references. Rate the overall code quality on a scale of "
        "1-10. Clearly indicate whether the code is approved or needs revision.";

    AsyncAssessor(std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
                  std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter,
                  host::WorkbenchOptions options = {});
};

}  // namespace quorix::agents::async_core::agents
