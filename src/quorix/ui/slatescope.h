#pragma once
// Slatescope: the live window on the blackboard. It shows the projects with their tasks, progress,
// artifacts and event log, a feed of activity across projects and one status tile per agent, and
// follows the blackboard's signals and the host's "agents_heartbeat" event to stay current. It only
// reads the blackboard. The host builds it on the GUI thread with its application context.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "quorix/agents/qt_json.h"
#include "quorix/host/event_bus.h"
#include "quorix/support/json.h"

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QProgressBar;
class QTableWidget;

namespace quorix::agents {
class Blackboard;
}
namespace quorix::host {
class AppContext;
}

namespace quorix::ui {

namespace detail {
class AgentTile;
}

class Slatescope : public QWidget {
    Q_OBJECT

public:
    // Task status -> icon before the status text, and -> colour of the status cell.
    static inline const std::map<std::string, const char*> STATUS_ICON = {
        {"pending", "⏳"}, {"ready", "🟢"}, {"dispatched", "📤"}, {"running", "▶"}, {"done", "✓"}, {"failed", "✗"}};
    static inline const std::map<std::string, const char*> STATUS_COLOR = {
        {"pending", "#aaa"}, {"ready", "#03a9f4"}, {"dispatched", "#2196f3"},
        {"running", "#ff9800"}, {"done", "#4caf50"}, {"failed", "#f44336"}};
    // Agent status -> colour of a tile's dot.
    static inline const std::map<std::string, const char*> AGENT_STATUS_COLOR = {
        {"idle", "#4caf50"}, {"processing", "#ff9800"}, {"waiting_retry", "#ffeb3b"}, {"error", "#f44336"},
        {"offline", "#666"}, {"online", "#4caf50"}, {"busy", "#ff9800"}};

    // Columns of the task table.
    static constexpr int COL_TASK_ID = 0;
    static constexpr int COL_OWNER = 1;
    static constexpr int COL_STATUS = 2;
    static constexpr int COL_TITLE = 3;
    static constexpr int COL_ERROR = 4;
    static constexpr int COL_UPDATED = 5;

    // The agents that have a tile from the start, in this order.
    static inline const std::vector<std::string> DEFAULT_AGENTS = {"main", "coder", "code_reviewer", "writer",
                                                                   "analysis"};

    // Code points of a project title in the selector and of an error in the task table.
    static constexpr std::size_t PROJECT_LABEL_CUT = 60;
    static constexpr std::size_t ERROR_CUT = 60;

    static inline const char* const WINDOW_TITLE = "Blackboard — Task Progress & Agent Status";

    // `app_context` may be null (then tiles follow the blackboard alone). `board` is the blackboard
    // to show, the process-wide one when null; tests pass their own.
    explicit Slatescope(host::AppContext* app_context, QWidget* parent = nullptr,
                        agents::Blackboard* board = nullptr);
    ~Slatescope() override;

    host::AppContext* const app_context;

    // The project whose tasks are shown: the id of the last selected entry, if any.
    const std::optional<std::string>& current_project_id() const { return _current_project_id; }
    // The tile of each agent shown, by agent name.
    const std::map<std::string, detail::AgentTile*>& agent_tiles() const { return _agent_tiles; }

    // Rebuilds the project selector and the project count and keeps the selection when it can.
    void _refresh_projects();

public slots:
    void _on_agent_heartbeat(const QString& agent_name, const quorix::Json& status_info);
    // The host's "agents_heartbeat": updates the tiles that exist, adds none.
    void _on_agents_heartbeat_legacy(const quorix::Json& data);
    void _on_log_event_added(const QString& project_id, const QString& agent, const QString& event);
    void _on_project_created(const QString& project_id);
    void _on_task_added(const QString& project_id, const QString& task_id);
    void _on_task_updated(const QString& project_id, const QString& task_id, const QString& status);
    void _on_artifact_added(const QString& project_id, const QString& artifact_id);
    void _on_project_data_changed(const QString& project_id);
    void _on_global_log_added(const QString& agent, const QString& event);

private:
    void _setup_ui();
    void _connect_signals();

    void _on_project_changed(int index);
    void _load_project(const std::optional<std::string>& project_id);
    void _populate_tasks(const Json& project);
    int _append_task_row(const Json& task);
    int _find_task_row(const QString& task_id) const;
    void _update_task_row_error(int row, const std::string& project_id, const std::string& task_id);
    void _update_stats(const Json& project);
    void _on_task_selected();
    void _populate_artifacts(const Json& project);
    void _on_artifact_clicked(QListWidgetItem* item);
    void _populate_log(const Json& project);

    // The project, when `project_id` is the one shown and it can be read.
    std::optional<Json> _shown_project(const QString& project_id) const;

    agents::Blackboard* _bb;
    std::optional<std::string> _current_project_id;
    std::map<std::string, detail::AgentTile*> _agent_tiles;
    QComboBox* _project_combo = nullptr;
    QLabel* _active_label = nullptr;
    QProgressBar* _progress_bar = nullptr;
    QTableWidget* _task_table = nullptr;
    QLabel* _stats_label = nullptr;
    QPlainTextEdit* _detail_text = nullptr;
    QListWidget* _artifact_list = nullptr;
    QPlainTextEdit* _log_text = nullptr;
    QPlainTextEdit* _global_log_text = nullptr;

    // The heartbeat subscription, ended with the window; the bus may go first.
    QPointer<host::EventBus> _event_bus;
    host::EventBus::SubscriptionId _heartbeat_subscription = 0;
};

}  // namespace quorix::ui
