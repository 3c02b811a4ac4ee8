#pragma once
// Sleuth, the worker agent "analysis": data, research and reasoning. The main orchestrator also
// sends it every plan entry for a worker it does not know.
// It is a plain worker with its own role and system-prompt extension; the host builds it (a second
// instance may take another name) and the orchestrators reach it by name through the message hub.

#include <string>

#include "quorix/agents/workbench.h"

namespace quorix::agents::builtin {

class Sleuth : public WorkerAgent {
    Q_OBJECT

public:
    static constexpr const char* AGENT_NAME = "analysis";

    explicit Sleuth(std::string name = AGENT_NAME, host::AppContext* app_context = nullptr, QObject* parent = nullptr);

    std::string role() const override;
    std::string system_prompt_extra() const override;
};

}  // namespace quorix::agents::builtin
