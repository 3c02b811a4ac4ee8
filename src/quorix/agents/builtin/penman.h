#pragma once
// Penman, the worker agent "writer": documentation, articles, reports and other prose.
// It is a plain worker with its own role and system-prompt extension; the host builds it (a second
// instance may take another name) and the orchestrators reach it by name through the message hub.

#include <string>

#include "quorix/agents/workbench.h"

namespace quorix::agents::builtin {

class Penman : public WorkerAgent {
    Q_OBJECT

public:
    static constexpr const char* AGENT_NAME = "writer";

    explicit Penman(std::string name = AGENT_NAME, host::AppContext* app_context = nullptr, QObject* parent = nullptr);

    std::string role() const override;
    std::string system_prompt_extra() const override;
};

}  // namespace quorix::agents::builtin
