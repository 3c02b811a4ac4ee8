#pragma once
// CoderAgent, the worker "coder": writes, fixes and explains code. The planning prompt of the main
// orchestrator offers a "coder", but no built-in agent of the signal-driven stack answers to that
// name, so the quorix program brings its own: a plain worker with its role and prompt extension.

#include <string>

#include "quorix/agents/workbench.h"

namespace quorix::app {

class CoderAgent : public agents::WorkerAgent {
    Q_OBJECT

public:
    static constexpr const char* AGENT_NAME = "coder";

    explicit CoderAgent(host::AppContext* app_context = nullptr, QObject* parent = nullptr);

    std::string role() const override;
    std::string system_prompt_extra() const override;
};

}  // namespace quorix::app
