/*
 * Builds the code review specialist by handing its fixed name, role, review instructions, log
 * prefix and logger name to AsyncSpecialist, which does all of its work.
 */
#include "quorix/agents/async_core/agents/assessor.h"

#include <utility>

namespace quorix::agents::async_core::agents {

// The hub, tally, catalog and arbiter handles are moved straight into the base, which holds them.
AsyncAssessor::AsyncAssessor(std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
                             std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter,
                             host::WorkbenchOptions options)
    : AsyncSpecialist({.name = std::string(NAME),
                       .role = std::string(ROLE),
                       .identity = std::string(IDENTITY),
                       .log_prefix = "Assessor",
                       .logger_name = "quorix.agents.async_core.agents.assessor"},
                      std::move(hub), std::move(tally), std::move(catalog), std::move(arbiter), options)
{
}

}  // namespace quorix::agents::async_core::agents
