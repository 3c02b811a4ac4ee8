#pragma once
// AsyncArtisan: the async core's coding specialist, the agent "coder". The host builds it with the
// base's arguments and starts it; AsyncSpecialist does the rest. Logs to
// "quorix.agents.async_core.agents.artisan".

#include <memory>
#include <string_view>

#include "quorix/agents/async_core/agents/specialist.h"

namespace quorix::agents::async_core::agents {

class AsyncArtisan : public AsyncSpecialist {
public:
    static constexpr std::string_view NAME = "coder";
    static constexpr std::string_view ROLE = "Coding specialist \u2014 writes, debugs, and analyzes code";
    static constexpr std::string_view IDENTITY =
        "You are an expert programmer. Write clean, well-documented, production-quality code. Follow best "
        "practices for the language and framework in use. Include error handling where appropriate.";

    AsyncArtisan(std::shared_ptr<host::AsyncSwitchyard> hub, std::shared_ptr<Tally> tally,
                 std::shared_ptr<AsyncCatalog> catalog, std::shared_ptr<Arbiter> arbiter,
                 host::WorkbenchOptions options = {});
};

}  // namespace quorix::agents::async_core::agents
