#pragma once
// detail::AgentTile: the small framed tile of the blackboard viewer that shows one agent's live
// state (status dot, name, task line, queue / done / failed counters, details in the tooltip).
// Slatescope builds one per agent and feeds it every status record that arrives for that agent.

#include <string>

#include <QFrame>

#include "quorix/support/json.h"

class QLabel;

namespace quorix::ui::detail {

class AgentTile : public QFrame {
    Q_OBJECT

public:
    // Code points of the current task on the task line and of the last error in the tooltip.
    static constexpr std::size_t TASK_CUT = 50;
    static constexpr std::size_t LAST_ERROR_CUT = 100;

    explicit AgentTile(std::string agent_name, QWidget* parent = nullptr);

    // Redraws the dot, the task line and the counters and replaces the tooltip, all from `info`
    // (an agent status record; anything but a map counts as an empty one).
    void update_status(const Json& info);

    const std::string agent_name;

private:
    QLabel* _dot;
    QLabel* _name_label;
    QLabel* _task_label;
    QLabel* _stats_label;
};

}  // namespace quorix::ui::detail
