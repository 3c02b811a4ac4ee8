/*
 * Builds the coding specialist by handing its fixed name, role, identity, log prefix and logger
 * name to AsyncSpecialist, which supplies all of its behaviour.
 */
#include "quorix/agents/async_core/agents/artisan.h"

#include <utility>

namespace quorix::agents::async_core::agents {

// The four shared handles are moved into the base, so this class keeps no copies of its own.
AsyncArtisan::AsyncArtisan(std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
                           std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter,
                           host::WorkbenchOptions options)
    : AsyncSpecialist({.name = std::string(NAME),
                       .role = std::string(ROLE),
                       .identity = std::string(IDENTITY),
                       .log_prefix = "Artisan",
                       .logger_name = "quorix.agents.async_core.agents.artisan"},
                      std::move(hub), std::move(tally), std::move(catalog), std::move(arbiter), options)
{
}

}  // namespace quorix::agents::async_core::agents
