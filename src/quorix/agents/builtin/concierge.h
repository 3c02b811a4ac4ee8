#pragma once
// Concierge, the user's personal assistant "personal_assistant". A plain worker whose prompt
// extension is its own team file: the "AGENTS.md" text loaded at construction (so that text stands
// twice in its system prompt, under the team heading and again at the end).

#include <string>

#include "quorix/agents/workbench.h"

namespace quorix::agents::builtin {

inline constexpr const char* PA_AGENT_NAME = "personal_assistant";

class Concierge : public Workbench {
    Q_OBJECT

public:
    explicit Concierge(host::AppContext* app_context = nullptr, QObject* parent = nullptr);

    std::string role() const override;
    std::string system_prompt_extra() const override;
};

}  // namespace quorix::agents::builtin
