/*
 * Shows a blackboard's projects in one window: a strip of agent tiles, a project chooser with
 * counts, a progress bar, a task table, and tabs for task detail, artifacts, the project log and
 * cross-project activity. Construction builds the widgets, connects the blackboard's signals and
 * then lists the projects, which selects one and loads it. The current project id is the shared
 * state: each live-update slot compares the signal's project with it and patches or rereads only
 * the project shown. Tiles are kept by agent name, and a tile for an agent not seen before is
 * added on its first status. Every slot body runs through guarded, so a failure is logged instead
 * of escaping into Qt.
 */
#include "quorix/ui/slatescope.h"

#include <algorithm>
#include <utility>

#include <QBoxLayout>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "quorix/agents/blackboard.h"
#include "quorix/host/app_context.h"
#include "quorix/support/json_text.h"
#include "quorix/support/text.h"
#include "quorix/ui/agent_tile.h"
#include "quorix/ui/view_text.h"

namespace quorix::ui {

namespace {

using detail::qtext;
using detail::text_of;

// A slot's body, its errors logged under this module's logger.
template <class Body>
void guarded(const char* where, Body&& body) noexcept
{
    // Every slot here passes a phrase naming its action, so a failure is reported under this
    // module's logger with that phrase.
    detail::guarded("quorix.ui.slatescope", where, std::forward<Body>(body));
}

// The strip's group box is found again by this title when a tile for a new agent is added; a box
// under any other title would leave such tiles hidden.
constexpr const char* AGENT_GROUP_TITLE = "Agent Status";
constexpr const char* ERROR_COLOR = "#f44336";
constexpr const char* UNKNOWN_STATUS_COLOR = "#ccc";

// The table's entry for key, or the fallback when key is absent, so an unknown status gets an
// empty icon or the default colour.
QString lookup(const std::map<std::string, const char*>& table, const std::string& key, const char* fallback)
{
    auto it = table.find(key);
    return it != table.end() ? QString(it->second) : QString(fallback);
}

// Icon, a space, then the status as stored; a status missing from STATUS_ICON shows as a leading
// space and the status.
QString status_cell_text(const std::string& status)
{
    return lookup(Slatescope::STATUS_ICON, status, "") + " " + qtext(status);
}

QColor status_cell_color(const std::string& status)
{
    return QColor(lookup(Slatescope::STATUS_COLOR, status, UNKNOWN_STATUS_COLOR));
}

// A stored ISO-8601 time as "date time" to the second, in UTC as stored.
QString stored_stamp(const std::string& iso)
{
    // 19 code points cover YYYY-MM-DDTHH:MM:SS, dropping any fraction and offset after it; a
    // shorter text is kept whole, and every T within the kept part becomes a space.
    std::string stamp = support::cut_code_points(iso, 19);
    std::replace(stamp.begin(), stamp.end(), 'T', ' ');
    return qtext(stamp);
}

QString log_line(const QString& stamp, const QString& agent, const QString& event)
{
    return "[" + stamp + "] " + agent + ": " + event;
}

// A record that is not a map, a missing key or a value that is not an array all give an empty
// array, so callers loop without checks; a match comes back as a copy.
Json list_of(const Json& record, const char* key)
{
    if (!record.is_object()) return Json::array();
    auto it = record.find(key);
    return it != record.end() && it->is_array() ? *it : Json::array();
}

// Read-only fixed-pitch pane used for the task detail, both logs and the artifact dialog; the
// placeholder is set only when one is given.
QPlainTextEdit* text_pane(const QString& placeholder = {})
{
    auto* pane = new QPlainTextEdit();
    pane->setReadOnly(true);
    pane->setFont(QFont("Courier New", 9));
    if (!placeholder.isEmpty()) pane->setPlaceholderText(placeholder);
    return pane;
}

// Scrolls to the bottom after each line, so the newest entry stays in view even if the user had
// scrolled up.
void append_and_follow(QPlainTextEdit* pane, const QString& line)
{
    pane->appendPlainText(line);
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
}

}  // namespace

// A null board means the process-wide instance. _refresh_projects runs last because it selects a
// project and fills the widgets _setup_ui creates.
Slatescope::Slatescope(host::AppContext* context, QWidget* parent, agents::Blackboard* board)
    : QWidget(parent), app_context(context), _bb(board ? board : agents::Blackboard::instance())
{
    setWindowTitle(WINDOW_TITLE);
    _setup_ui();
    _connect_signals();
    _refresh_projects();
}

// _event_bus is set only after a subscription succeeded, so a window built without a context, or
// whose subscribe threw, unsubscribes nothing.
Slatescope::~Slatescope()
{
    // The bus may outlive the window: no heartbeat may reach it once it is gone.
    if (_event_bus && _heartbeat_subscription) _event_bus->unsubscribe(_heartbeat_subscription);
}

// Builds the layout top to bottom: agent strip, project row, progress bar, then a vertical
// splitter with the task table above the tabs.
void Slatescope::_setup_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    // Object names let tests and style sheets find the widgets.
    auto* agent_group = new QGroupBox(AGENT_GROUP_TITLE);
    agent_group->setMaximumHeight(90);
    auto* agent_flow = new QHBoxLayout(agent_group);
    agent_flow->setContentsMargins(4, 2, 4, 2);
    agent_flow->setSpacing(6);
    // One tile per default agent up front; the stretch added after them keeps the tiles packed to
    // the left, and later tiles are inserted before it.
    for (const auto& name : DEFAULT_AGENTS) {
        auto* tile = new detail::AgentTile(name);
        _agent_tiles[name] = tile;
        agent_flow->addWidget(tile);
    }
    agent_flow->addStretch();
    layout->addWidget(agent_group);

    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel("<b>Project:</b>"));
    _project_combo = new QComboBox();
    _project_combo->setObjectName("project_combo");
    _project_combo->setMinimumWidth(220);
    // Wide enough for the longest label (60 code points and the mark), so no title is cut.
    _project_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // This slot does not fire while _refresh_projects refills the list, since it blocks the
    // combo's signals there.
    connect(_project_combo, &QComboBox::currentIndexChanged, this,
            [this](int index) { guarded("Slatescope: selecting a project", [&] { _on_project_changed(index); }); });
    top->addWidget(_project_combo);
    top->addStretch();
    _active_label = new QLabel();
    _active_label->setObjectName("active_label");
    _active_label->setTextFormat(Qt::PlainText);
    _active_label->setStyleSheet("font-size: 10px; color: #aaa;");
    top->addWidget(_active_label);
    auto* refresh_btn = new QPushButton("↻");
    refresh_btn->setToolTip("Refresh");
    refresh_btn->setFixedWidth(28);
    connect(refresh_btn, &QPushButton::clicked, this,
            [this] { guarded("Slatescope: refreshing the projects", [&] { _refresh_projects(); }); });
    top->addWidget(refresh_btn);
    layout->addLayout(top);

    _progress_bar = new QProgressBar();
    _progress_bar->setObjectName("progress_bar");
    // Zero out of one until a project is loaded; _update_stats sets the range to the task count.
    _progress_bar->setRange(0, 1);
    _progress_bar->setValue(0);
    _progress_bar->setFormat("Tasks: %v / %m  (%p%)");
    _progress_bar->setFixedHeight(18);
    layout->addWidget(_progress_bar);

    auto* splitter = new QSplitter(Qt::Vertical);
    auto* task_panel = new QWidget();
    auto* task_layout = new QVBoxLayout(task_panel);
    task_layout->setContentsMargins(0, 0, 0, 0);
    // Six columns, matching the six texts built by _append_task_row and the COL_ indexes used to
    // find cells.
    _task_table = new QTableWidget(0, 6);
    _task_table->setObjectName("task_table");
    _task_table->setHorizontalHeaderLabels({"Task ID", "Owner", "Status", "Title", "Error/Info", "Updated"});
    _task_table->horizontalHeader()->setStretchLastSection(true);
    _task_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _task_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _task_table->setAlternatingRowColors(true);
    _task_table->verticalHeader()->setVisible(false);
    connect(_task_table, &QTableWidget::itemSelectionChanged, this,
            [this] { guarded("Slatescope: showing a task", [&] { _on_task_selected(); }); });
    task_layout->addWidget(_task_table);
    _stats_label = new QLabel();
    _stats_label->setObjectName("stats_label");
    _stats_label->setTextFormat(Qt::PlainText);
    _stats_label->setStyleSheet("color: gray; font-size: 11px;");
    task_layout->addWidget(_stats_label);
    splitter->addWidget(task_panel);

    auto* bottom_tabs = new QTabWidget();
    _detail_text = text_pane("Select a task to see its details…");
    _detail_text->setObjectName("detail_text");
    bottom_tabs->addTab(_detail_text, "Task Detail");
    _artifact_list = new QListWidget();
    _artifact_list->setObjectName("artifact_list");
    connect(_artifact_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        guarded("Slatescope: opening an artifact", [&] { _on_artifact_clicked(item); });
    });
    bottom_tabs->addTab(_artifact_list, "Artifacts");
    _log_text = text_pane();
    _log_text->setObjectName("log_text");
    bottom_tabs->addTab(_log_text, "Project Log");
    _global_log_text = text_pane("Cross-project activity feed…");
    _global_log_text->setObjectName("global_log_text");
    bottom_tabs->addTab(_global_log_text, "Global Activity");
    splitter->addWidget(bottom_tabs);
    splitter->setSizes({300, 200});
    layout->addWidget(splitter, 1);
}

void Slatescope::_connect_signals()
{
    using agents::Blackboard;
    // Blackboard signals go straight to member slots; each of those slots wraps its own body in
    // guarded.
    connect(_bb, &Blackboard::project_created, this, &Slatescope::_on_project_created);
    connect(_bb, &Blackboard::task_added, this, &Slatescope::_on_task_added);
    connect(_bb, &Blackboard::task_updated, this, &Slatescope::_on_task_updated);
    connect(_bb, &Blackboard::artifact_added, this, &Slatescope::_on_artifact_added);
    connect(_bb, &Blackboard::project_changed, this, &Slatescope::_on_project_data_changed);
    connect(_bb, &Blackboard::log_event_added, this, &Slatescope::_on_log_event_added);
    connect(_bb, &Blackboard::agent_status_updated, this, &Slatescope::_on_agent_heartbeat);
    connect(_bb, &Blackboard::global_log_added, this, &Slatescope::_on_global_log_added);

    // Without a context, tiles follow the blackboard alone; a failing bus never fails the window.
    if (!app_context) return;
    try {
        host::EventBus& bus = app_context->event_bus();
        // The bus drops the subscription with its context (this window), and the guard below
        // covers a delivery already under way while the window goes.
        QPointer<Slatescope> self(this);
        _heartbeat_subscription = bus.subscribe(
            "agents_heartbeat",
            [self](const Json& data) {
                if (self) self->_on_agents_heartbeat_legacy(data);
            },
            this);
        _event_bus = &bus;
    } catch (const std::exception&) {
        // Zero marks no subscription, which the destructor checks; _event_bus stays null as well.
        _heartbeat_subscription = 0;
    }
}

// ---- agent tiles ----

void Slatescope::_on_agent_heartbeat(const QString& agent_name, const Json& status_info)
{
    guarded("Slatescope: showing an agent's status", [&] {
        // A status that is not a map reaches the tile as an empty map.
        const Json info = status_info.is_object() ? status_info : Json::object();
        const std::string name = agent_name.toStdString();
        if (auto it = _agent_tiles.find(name); it != _agent_tiles.end()) {
            it->second->update_status(info);
            return;
        }
        // Owned by the window from the start, so it is freed with it even if no strip takes it.
        auto* tile = new detail::AgentTile(name, this);
        // Hidden until the strip takes it, so a tile owned by the window but held by no layout
        // does not show loose over the window.
        tile->hide();
        tile->update_status(info);
        _agent_tiles[name] = tile;

        // The strip is found by title among the window's group boxes; only the first match gets
        // the tile.
        for (QGroupBox* group : findChildren<QGroupBox*>()) {
            if (group->title() != AGENT_GROUP_TITLE) continue;
            if (auto* flow = qobject_cast<QBoxLayout*>(group->layout())) {
                // Before the trailing stretch, after every tile already there.
                flow->insertWidget(std::max(0, flow->count() - 1), tile);
                tile->show();
            }
            group->setMaximumHeight(90);
            break;
        }
    });
}

// Takes the bus's heartbeat record, a map under "statuses" from agent name to status map. Only
// agents that already have a tile are updated; unknown names and non-map entries are skipped, and
// no tile is added here.
void Slatescope::_on_agents_heartbeat_legacy(const Json& data)
{
    guarded("Slatescope: showing the agents' heartbeat", [&] {
        if (!data.is_object()) return;
        auto statuses = data.find("statuses");
        if (statuses == data.end()) return;
        if (!statuses->is_object()) return;
        for (const auto& [name, entry] : statuses->items()) {
            if (!entry.is_object()) continue;
            if (auto it = _agent_tiles.find(name); it != _agent_tiles.end()) it->second->update_status(entry);
        }
    });
}

// ---- project list, task table and statistics ----

void Slatescope::_refresh_projects()
{
    // Mark put before each project's label by its status; any other status gets no mark.
    static const std::map<std::string, const char*> project_marks = {
        {"active", "▶"}, {"done", "✓"}, {"failed", "✗"}};

    const std::vector<std::string> ids = _bb->list_projects();
    // Kept so the same project can be chosen again once the list is rebuilt.
    const std::optional<std::string> current = _current_project_id;

    // Signals are off while the combo is cleared and refilled, so _on_project_changed does not run
    // for each passing index.
    _project_combo->blockSignals(true);
    _project_combo->clear();
    for (const auto& id : ids) {
        QString mark;
        QString label = qtext(id);
        const auto project = _bb->get_project(id);
        // A missing, non-map or empty project is labelled by its id with no mark; otherwise its
        // title, cut to PROJECT_LABEL_CUT code points, is shown while the id stays as the item's
        // data.
        if (project && project->is_object() && !project->empty()) {
            mark = lookup(project_marks, text_of(*project, "status"), "");
            label = qtext(support::cut_code_points(text_of(*project, "title", id), PROJECT_LABEL_CUT));
        }
        _project_combo->addItem(mark + " " + label, qtext(id));
    }
    _project_combo->blockSignals(false);

    std::size_t active = 0;
    // A second pass reads each project again to count the active ones for the label.
    for (const auto& id : ids) {
        const auto project = _bb->get_project(id);
        if (project && text_of(*project, "status") == "active") ++active;
    }
    _active_label->setText(QString("%1 project(s), %2 active").arg(ids.size()).arg(active));

    // With signals back on, setCurrentIndex reaches _on_project_changed only when the index
    // actually moves.
    if (current && !current->empty()) {
        const int index = _project_combo->findData(qtext(*current));
        if (index >= 0) {
            _project_combo->setCurrentIndex(index);
            return;
        }
    }
    // The first project is loaded by a direct call, since the refill has already left index 0
    // current and setCurrentIndex(0) then emits nothing; an empty list leaves every view as it
    // was.
    if (_project_combo->count() > 0) {
        _project_combo->setCurrentIndex(0);
        _on_project_changed(0);
    }
}

// An index without data, such as -1 once the combo is empty, clears the current project, and
// _load_project then does nothing.
void Slatescope::_on_project_changed(int index)
{
    const QVariant data = _project_combo->itemData(index);
    if (data.isValid()) _current_project_id = data.toString().toStdString();
    else _current_project_id.reset();
    _load_project(_current_project_id);
}

// Table, artifacts, log and statistics all come from one read of the project; an empty id or a
// missing, non-map or empty project leaves the views as they were.
void Slatescope::_load_project(const std::optional<std::string>& project_id)
{
    if (!project_id || project_id->empty()) return;
    const auto project = _bb->get_project(*project_id);
    if (!project || !project->is_object() || project->empty()) return;
    _populate_tasks(*project);
    _populate_artifacts(*project);
    _populate_log(*project);
    _update_stats(*project);
}

// Rebuilt from scratch, rows in the order of the project's task list.
void Slatescope::_populate_tasks(const Json& project)
{
    _task_table->setRowCount(0);
    for (const auto& task : list_of(project, "tasks")) _append_task_row(task);
    _task_table->resizeColumnsToContents();
    // Sizing to contents fixes the last column too; setting the stretch afresh lets it take the
    // rest of the width again (setting it while it is on changes nothing).
    _task_table->horizontalHeader()->setStretchLastSection(false);
    _task_table->horizontalHeader()->setStretchLastSection(true);
}

int Slatescope::_append_task_row(const Json& task)
{
    // Appends at the end and returns the new row's index.
    const int row = _task_table->rowCount();
    _task_table->insertRow(row);

    const std::string task_id = text_of(task, "task_id");
    const std::string status = text_of(task, "status", "pending");
    const std::string error = text_of(task, "error");
    // In header order. The id column shows 8 code points, but every cell of the row carries the
    // full id under UserRole, so any cell leads back to the task.
    const QString texts[6] = {
        qtext(support::cut_code_points(task_id, 8)),
        qtext(text_of(task, "owner")),
        status_cell_text(status),
        qtext(text_of(task, "title")),
        qtext(detail::cut_with_ellipsis(error, ERROR_CUT)),
        stored_stamp(text_of(task, "updated")),
    };
    for (int column = 0; column < 6; ++column) {
        auto* item = new QTableWidgetItem(texts[column]);
        item->setData(Qt::UserRole, qtext(task_id));
        // Status colour goes on the status cell alone; the error cell turns red, with the whole
        // error as its tooltip, only when the task has an error.
        if (column == COL_STATUS) item->setForeground(status_cell_color(status));
        if (column == COL_ERROR && !error.empty()) {
            item->setForeground(QColor(ERROR_COLOR));
            item->setToolTip(detail::plain_tooltip(qtext(error)));
        }
        _task_table->setItem(row, column, item);
    }
    return row;
}

// Linear scan of the id column comparing full ids; -1 when the task has no row.
int Slatescope::_find_task_row(const QString& task_id) const
{
    for (int row = 0; row < _task_table->rowCount(); ++row) {
        const QTableWidgetItem* item = _task_table->item(row, COL_TASK_ID);
        if (item && item->data(Qt::UserRole).toString() == task_id) return row;
    }
    return -1;
}

// Rewrites the error cell from the stored task, and only when that task has an error; a missing
// task, empty error or missing cell changes nothing.
void Slatescope::_update_task_row_error(int row, const std::string& project_id, const std::string& task_id)
{
    const auto task = _bb->get_task(project_id, task_id);
    if (!task) return;
    const std::string error = text_of(*task, "error");
    if (error.empty()) return;
    QTableWidgetItem* item = _task_table->item(row, COL_ERROR);
    if (!item) return;
    item->setText(qtext(detail::cut_with_ellipsis(error, ERROR_CUT)));
    item->setForeground(QColor(ERROR_COLOR));
    item->setToolTip(detail::plain_tooltip(qtext(error)));
}

// Tallies tasks by status, with "dispatched" counted as pending. For four tasks done, running,
// dispatched and paused: Done 1, Running 1, Pending 1, Failed 0, Total 4.
void Slatescope::_update_stats(const Json& project)
{
    const Json tasks = list_of(project, "tasks");
    int done = 0, running = 0, pending = 0, failed = 0;
    for (const auto& task : tasks) {
        // No default here: a task without a status counts in the total alone.
        const std::string status = text_of(task, "status");
        if (status == "done") ++done;
        else if (status == "running") ++running;
        else if (status == "pending" || status == "dispatched") ++pending;
        else if (status == "failed") ++failed;
    }
    const int total = static_cast<int>(tasks.size());
    // Joined, not filled in with arg(): a stored status holding "%2" must not take a number's place.
    _stats_label->setText("Project: " + qtext(text_of(project, "status", "?")) +
                          QString("  |  Total: %1  |  Done: %2  |  Running: %3  |  Pending: %4  |  Failed: %5")
                              .arg(total)
                              .arg(done)
                              .arg(running)
                              .arg(pending)
                              .arg(failed));
    // A maximum of at least 1 keeps an empty project at 0 of 1 instead of Qt's busy bar; with 4
    // tasks and 1 done the bar reads 25%.
    _progress_bar->setRange(0, std::max(total, 1));
    _progress_bar->setValue(done);
}

// ---- live updates ----

std::optional<Json> Slatescope::_shown_project(const QString& project_id) const
{
    // Reads the project afresh only when the signal concerns the one shown; unlike _load_project,
    // an empty map passes here.
    if (!_current_project_id || project_id.toStdString() != *_current_project_id) return std::nullopt;
    auto project = _bb->get_project(*_current_project_id);
    if (!project || !project->is_object()) return std::nullopt;
    return project;
}

void Slatescope::_on_project_created(const QString&)
{
    // Any new project rebuilds the chooser; the shown project stays selected while it is still
    // listed.
    guarded("Slatescope: listing a new project", [&] { _refresh_projects(); });
}

// A new task rebuilds the table, the log and the statistics of the shown project; the artifact
// list is left as it is.
void Slatescope::_on_task_added(const QString& project_id, const QString&)
{
    guarded("Slatescope: showing a new task", [&] {
        const auto project = _shown_project(project_id);
        if (!project) return;
        _populate_tasks(*project);
        _populate_log(*project);
        _update_stats(*project);
    });
}

void Slatescope::_on_task_updated(const QString& project_id, const QString& task_id, const QString& status)
{
    guarded("Slatescope: showing a task update", [&] {
        if (!_current_project_id || project_id.toStdString() != *_current_project_id) return;
        // A task with a row is patched in place: status text and colour from the signal, error
        // from the store, then the statistics. A task with no row yet rebuilds the whole table
        // instead.
        const int row = _find_task_row(task_id);
        if (row >= 0) {
            if (QTableWidgetItem* item = _task_table->item(row, COL_STATUS)) {
                const std::string new_status = status.toStdString();
                item->setText(status_cell_text(new_status));
                item->setForeground(status_cell_color(new_status));
            }
            _update_task_row_error(row, *_current_project_id, task_id.toStdString());
            if (const auto project = _shown_project(project_id)) _update_stats(*project);
            return;
        }
        if (const auto project = _shown_project(project_id)) {
            _populate_tasks(*project);
            _update_stats(*project);
        }
    });
}

void Slatescope::_on_artifact_added(const QString& project_id, const QString&)
{
    guarded("Slatescope: showing a new artifact", [&] {
        if (const auto project = _shown_project(project_id)) _populate_artifacts(*project);
    });
}

void Slatescope::_on_project_data_changed(const QString& project_id)
{
    // A general change reloads every view of the shown project.
    guarded("Slatescope: reloading the project", [&] {
        if (_current_project_id && project_id.toStdString() == *_current_project_id) _load_project(_current_project_id);
    });
}

// ---- task detail and artifacts ----

void Slatescope::_on_task_selected()
{
    // The current row decides, so selecting any cell shows that row's task; the full id comes from
    // UserRole, not from the shortened cell text.
    const int row = _task_table->currentRow();
    if (row < 0) return;
    const QTableWidgetItem* tid_item = _task_table->item(row, COL_TASK_ID);
    if (!tid_item) return;
    const std::string full_tid = tid_item->data(Qt::UserRole).toString().toStdString();
    if (!_current_project_id || _current_project_id->empty()) return;
    const auto task = _bb->get_task(*_current_project_id, full_tid);
    if (!task) return;
    // The whole stored task is shown as indented JSON text.
    _detail_text->setPlainText(qtext(support::dump_indented(*task, 2, false)));
}

void Slatescope::_populate_artifacts(const Json& project)
{
    _artifact_list->clear();
    for (const auto& artifact : list_of(project, "artifacts")) {
        const QString label = "[" + qtext(text_of(artifact, "type")) + "] " + qtext(text_of(artifact, "name", "?")) +
                              "  (by " + qtext(text_of(artifact, "created_by")) + ")";
        auto* item = new QListWidgetItem(label);
        // Each item keeps the whole artifact record, so a double click can show its content
        // without another blackboard lookup.
        item->setData(Qt::UserRole, QVariant::fromValue(artifact));
        _artifact_list->addItem(item);
    }
}

void Slatescope::_on_artifact_clicked(QListWidgetItem* item)
{
    if (!item) return;
    // A copy: the list may be rebuilt (and the item freed) while the dialog is open.
    const Json artifact = item->data(Qt::UserRole).value<Json>();
    // A null or empty record opens no dialog.
    if (artifact.is_null() || artifact.empty()) return;

    // Parented to the window so it cannot outlive it, and freed on close through WA_DeleteOnClose.
    auto* dlg = new QDialog(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle("Artifact: " + qtext(text_of(artifact, "name")));
    dlg->resize(700, 500);
    auto* dlg_layout = new QVBoxLayout(dlg);
    auto* view = text_pane();
    view->setPlainText(qtext(text_of(artifact, "content")));
    dlg_layout->addWidget(view);
    auto* close_btn = new QPushButton("Close");
    connect(close_btn, &QPushButton::clicked, dlg, &QDialog::accept);
    dlg_layout->addWidget(close_btn);
    // Modal, but without a nested event loop inside this slot: the window may be closed (and
    // destroyed) while the dialog is up, which must not return into a freed viewer.
    dlg->setWindowModality(Qt::ApplicationModal);
    dlg->show();
}

// ---- project log and global activity ----

void Slatescope::_populate_log(const Json& project)
{
    // Stored entries keep their stored UTC stamps, whereas events appended live carry the local
    // time they arrived.
    _log_text->clear();
    for (const auto& entry : list_of(project, "logs")) {
        _log_text->appendPlainText(log_line(stored_stamp(text_of(entry, "timestamp")), qtext(text_of(entry, "agent")),
                                            qtext(text_of(entry, "event"))));
    }
}

// Live event for the shown project only, stamped with the current local date and time to the
// second.
void Slatescope::_on_log_event_added(const QString& project_id, const QString& agent, const QString& event)
{
    guarded("Slatescope: showing a project event", [&] {
        if (!_current_project_id || project_id.toStdString() != *_current_project_id) return;
        const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss");
        append_and_follow(_log_text, log_line(stamp, agent, event));
    });
}

// Events of every project go to the global feed, stamped with the local time of day alone.
void Slatescope::_on_global_log_added(const QString& agent, const QString& event)
{
    guarded("Slatescope: showing activity", [&] {
        append_and_follow(_global_log_text, log_line(QDateTime::currentDateTime().toString("HH:mm:ss"), agent, event));
    });
}

}  // namespace quorix::ui
