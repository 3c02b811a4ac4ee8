/*
 * Shows the Switchyard hub's routed messages as a filterable table, with per-agent sent and
 * received counters above it and the selected message's JSON below. Hub signals never touch the
 * table directly: each message becomes a Row in _pending_rows and each stats update replaces
 * _pending_stats, and a single queued _flush per loop turn inserts rows in time-limited chunks and
 * rescheduling itself while rows remain. Filters hide table rows in place and keep _hidden_rows,
 * from which the status label derives its "visible of total" text. Each cell carries the message's
 * full id under Qt::UserRole, which is what selection and replay use to find the message in the
 * hub.
 */
#include "quorix/ui/wirescope.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QAbstractItemView>
#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include "quorix/support/text.h"
#include "quorix/ui/view_text.h"

namespace quorix::ui {

namespace {

using agents::AgentMessage;
using agents::AgentMessagePtr;
using detail::qtext;
using detail::text_of;

// A slot's body, its errors logged under this module's logger.
template <class Body>
void guarded(const char* where, Body&& body) noexcept
{
    // Every slot of this window logs its failures under the one module logger name given here.
    detail::guarded("quorix.ui.wirescope", where, std::forward<Body>(body));
}

// Plain pointers, so the colour tables below can be constexpr arrays without building any QString
// at startup.
struct ColorEntry {
    const char* key;
    const char* color;
};

// Text colours of the Type and Status cells; a value without an entry is drawn in FALLBACK_COLOR.
constexpr ColorEntry TYPE_COLORS[] = {
    {"task", "#5c9cf5"},
    {"response", "#4caf50"},
    {"event", "#ff9800"},
    {"error", "#f44336"},
};
// Keys match the status filter's entries, just as TYPE_COLORS matches the type filter's.
constexpr ColorEntry STATUS_COLORS[] = {
    {"pending", "#aaa"},
    {"processing", "#ff9800"},
    {"done", "#4caf50"},
    {"failed", "#f44336"},
};
constexpr const char* FALLBACK_COLOR = "#ccc";

// Linear search with a case-sensitive match: "done" gives #4caf50, while "Done" or "running" falls
// through to FALLBACK_COLOR.
template <std::size_t N>
QColor color_of(const ColorEntry (&table)[N], const QString& value)
{
    for (const ColorEntry& entry : table)
        if (value == QLatin1String(entry.key)) return QColor(QString::fromLatin1(entry.color));
    return QColor(QString::fromLatin1(FALLBACK_COLOR));
}

}  // namespace

// Delegates to the constructor below with the process-wide hub.
Wirescope::Wirescope(host::AppContext* app_context, QWidget* parent)
    : Wirescope(app_context, agents::Switchyard::instance(), parent)
{
}

// The hub is held by reference and used in every slot, so it has to outlive this widget.
Wirescope::Wirescope(host::AppContext* app_context, agents::Switchyard& hub, QWidget* parent)
    : QWidget(parent), _app_context(app_context), _hub(hub)
{
    setWindowTitle(QStringLiteral("Message Hub Viewer"));
    // The widgets come first because the hub slots connected next dereference _table, _stats_table
    // and _status_label.
    _setup_ui();
    _connect_hub();
}

void Wirescope::_setup_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    auto* toolbar = new QHBoxLayout();
    toolbar->addWidget(new QLabel(QStringLiteral("Filter:"), this));

    _filter_agent = new QLineEdit(this);
    _filter_agent->setObjectName(QStringLiteral("filter_agent"));
    _filter_agent->setPlaceholderText(QStringLiteral("Agent name\u2026"));
    _filter_agent->setMaximumWidth(130);
    // Fires on every keystroke; each call flushes all waiting rows before filtering.
    connect(_filter_agent, &QLineEdit::textChanged, this, &Wirescope::_apply_filter);
    toolbar->addWidget(_filter_agent);

    _filter_type = new QComboBox(this);
    _filter_type->setObjectName(QStringLiteral("filter_type"));
    // The first entry means no filter; _apply_filter recognises it by this exact text, so a rename
    // must be made in both places.
    _filter_type->addItems({QStringLiteral("All types"), QStringLiteral("task"), QStringLiteral("response"),
                            QStringLiteral("event"), QStringLiteral("error")});
    connect(_filter_type, &QComboBox::currentIndexChanged, this, &Wirescope::_apply_filter);
    toolbar->addWidget(_filter_type);

    _filter_status = new QComboBox(this);
    _filter_status->setObjectName(QStringLiteral("filter_status"));
    _filter_status->addItems({QStringLiteral("All statuses"), QStringLiteral("pending"), QStringLiteral("processing"),
                              QStringLiteral("done"), QStringLiteral("failed")});
    connect(_filter_status, &QComboBox::currentIndexChanged, this, &Wirescope::_apply_filter);
    toolbar->addWidget(_filter_status);

    toolbar->addStretch();

    _replay_btn = new QPushButton(QStringLiteral("\u21bb Replay"), this);
    _replay_btn->setObjectName(QStringLiteral("replay_btn"));
    _replay_btn->setToolTip(QStringLiteral("Re-enqueue the selected message"));
    // It stays disabled until a selected row is found in the hub's log.
    _replay_btn->setEnabled(false);
    connect(_replay_btn, &QPushButton::clicked, this, &Wirescope::_on_replay);
    toolbar->addWidget(_replay_btn);

    auto* clear_btn = new QPushButton(QStringLiteral("Clear Log"), this);
    clear_btn->setObjectName(QStringLiteral("clear_btn"));
    connect(clear_btn, &QPushButton::clicked, this, &Wirescope::_on_clear);
    toolbar->addWidget(clear_btn);

    layout->addLayout(toolbar);

    auto* stats_group = new QGroupBox(QString(), this);
    stats_group->setMaximumHeight(110);
    auto* stats_layout = new QVBoxLayout(stats_group);
    stats_layout->setContentsMargins(4, 4, 4, 4);
    stats_layout->setSpacing(2);

    // Rebuilt from scratch by _show_stats on every counters update, with rows sorted by agent
    // name.
    _stats_table = new QTableWidget(0, 3, stats_group);
    _stats_table->setObjectName(QStringLiteral("stats_table"));
    _stats_table->setHorizontalHeaderLabels({QStringLiteral("Agent"), QStringLiteral("Sent"), QStringLiteral("Received")});
    _stats_table->horizontalHeader()->setStretchLastSection(true);
    _stats_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _stats_table->setSelectionMode(QAbstractItemView::NoSelection);
    _stats_table->verticalHeader()->setVisible(false);
    _stats_table->setAlternatingRowColors(true);
    stats_layout->addWidget(_stats_table);

    auto* reset_stats_btn = new QPushButton(QStringLiteral("Reset Stats"), stats_group);
    reset_stats_btn->setObjectName(QStringLiteral("reset_stats_btn"));
    reset_stats_btn->setFixedHeight(20);
    connect(reset_stats_btn, &QPushButton::clicked, this, &Wirescope::_on_reset_stats);
    stats_layout->addWidget(reset_stats_btn);

    layout->addWidget(stats_group);

    auto* splitter = new QSplitter(Qt::Vertical, this);

    _table = new QTableWidget(0, COLUMN_COUNT, splitter);
    _table->setObjectName(QStringLiteral("table"));
    // The labels must follow the COL_* order that _append_row and _insert_rows index by.
    _table->setHorizontalHeaderLabels({QStringLiteral("ID (short)"), QStringLiteral("Sender"), QStringLiteral("Receiver"),
                                       QStringLiteral("Type"), QStringLiteral("Status"), QStringLiteral("Timestamp")});
    _table->horizontalHeader()->setStretchLastSection(true);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setAlternatingRowColors(true);
    _table->verticalHeader()->setVisible(false);
    connect(_table, &QTableWidget::itemSelectionChanged, this, &Wirescope::_on_row_selected);
    splitter->addWidget(_table);

    _detail = new QPlainTextEdit(splitter);
    _detail->setObjectName(QStringLiteral("detail"));
    _detail->setReadOnly(true);
    QFont mono(QStringLiteral("Courier New"), 9);
    mono.setStyleHint(QFont::Monospace);  // where Courier New is missing, another fixed-width font
    _detail->setFont(mono);
    _detail->setPlaceholderText(QStringLiteral("Click a message to inspect its JSON payload\u2026"));
    _detail->setMinimumHeight(100);
    _detail->setMaximumHeight(220);
    splitter->addWidget(_detail);

    // Initial heights in pixels; the detail pane's maximum of 220 still caps its share.
    splitter->setSizes({400, 160});
    layout->addWidget(splitter);

    _status_label = new QLabel(QStringLiteral("0 messages"), this);
    _status_label->setObjectName(QStringLiteral("status_label"));
    _status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(_status_label);
}

void Wirescope::_connect_hub()
{
    // message_routed queues a row, log_updated only rewrites the label, and stats updates wait for
    // the next flush.
    connect(&_hub, &agents::Switchyard::message_routed, this, &Wirescope::_on_message_arrived);
    connect(&_hub, &agents::Switchyard::log_updated, this, &Wirescope::_update_status_label);
    connect(&_hub, &agents::Switchyard::message_stats_updated, this, &Wirescope::_on_stats_updated);
}

// ---------------------------------------------------------------------------------------------
// Message list

void Wirescope::_on_message_arrived(const AgentMessagePtr& msg)
{
    guarded("Wirescope._on_message_arrived", [&] {
        // A null message is dropped without a row.
        if (msg) _append_row(*msg);
    });
}

void Wirescope::_append_row(const AgentMessage& msg)
{
    // The full id goes into every cell's UserRole, while the ID column shows only its first 8 code
    // points, so a 36-character id displays as its first 8 characters.
    const std::string full_id = msg.get_text("id");
    Row row;
    row.full_id = qtext(full_id);
    row.cells[COL_ID] = qtext(support::cut_code_points(full_id, 8));
    row.cells[COL_SENDER] = qtext(msg.get_text("sender"));
    row.cells[COL_RECEIVER] = qtext(msg.get_text("receiver"));
    row.cells[COL_TYPE] = qtext(msg.get_text("type"));
    row.cells[COL_STATUS] = qtext(msg.get_text("status"));
    row.cells[COL_TIMESTAMP] = qtext(msg.get_text("timestamp"));
    _pending_rows.push_back(std::move(row));
    _schedule_flush();  // which scrolls to the new rows and writes the status label
}

void Wirescope::_schedule_flush()
{
    // Coalesces work: any number of messages arriving in one turn of the event loop cost a single
    // queued flush.
    if (_flush_scheduled) return;
    _flush_scheduled = true;
    QMetaObject::invokeMethod(
        this, [this] { guarded("Wirescope._flush", [this] { _flush(); }); }, Qt::QueuedConnection);
}

// With `all` the whole queue is drained; otherwise at least one chunk is inserted and more only
// while FLUSH_SLICE has not run out, so a burst cannot freeze the GUI.
void Wirescope::_flush(bool all)
{
    // Cleared first so that the reschedule below, and any appends made during this flush, can
    // queue a new flush.
    _flush_scheduled = false;
    if (!_pending_rows.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + FLUSH_SLICE;
        do {
            // With 250 rows pending and a chunk of 100, a slice that expires after the first pass
            // inserts 100 rows and leaves 150 for the next turn.
            _insert_rows(std::min(FLUSH_CHUNK, _pending_rows.size()));
        } while (!_pending_rows.empty() && (all || std::chrono::steady_clock::now() < deadline));
        _table->scrollToBottom();
        if (!_pending_rows.empty()) _schedule_flush();
    }
    if (!_pending_stats.is_null()) {
        // Taken out and reset to null before it is shown, so a later flush does not show the same
        // counters again.
        const Json stats = std::exchange(_pending_stats, nullptr);
        _show_stats(stats);
    }
    // Written on every flush, even when only the counters changed.
    _write_status_label();
}

void Wirescope::_insert_rows(std::size_t count)
{
    const int first = _table->rowCount();
    // The row count is grown once for the whole batch and the cells are filled after that; the
    // caller passes at most _pending_rows.size().
    _table->setRowCount(first + static_cast<int>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const Row& row = _pending_rows[i];
        const int at = first + static_cast<int>(i);
        for (int col = 0; col < COLUMN_COUNT; ++col) {
            auto* item = new QTableWidgetItem(row.cells[col]);
            item->setData(Qt::UserRole, row.full_id);
            if (col == COL_TYPE) item->setForeground(QBrush(color_of(TYPE_COLORS, row.cells[col])));
            if (col == COL_STATUS) item->setForeground(QBrush(color_of(STATUS_COLORS, row.cells[col])));
            _table->setItem(at, col, item);
        }
    }
    // Removes the inserted rows from the front of the queue, so arrival order is kept across
    // flushes.
    _pending_rows.erase(_pending_rows.begin(), _pending_rows.begin() + static_cast<std::ptrdiff_t>(count));
}

void Wirescope::_clear_rows()
{
    _pending_rows.clear();
    // All rows are gone, so none can still be hidden.
    _hidden_rows = 0;
    _table->setRowCount(0);
}

void Wirescope::populate_from_log()
{
    guarded("Wirescope.populate_from_log", [this] {
        _clear_rows();
        // The rows go through the same queue as live messages and are then inserted at once by
        // _flush(true); the flush queued by the appends still runs later but finds nothing to
        // insert.
        for (const AgentMessagePtr& msg : _hub.get_messages({.limit = LOG_WINDOW}))
            if (msg) _append_row(*msg);
        _flush(true);
    });
}

void Wirescope::_apply_filter()
{
    guarded("Wirescope._apply_filter", [this] {
        _flush(true);  // rows that arrived before the change are filtered with the others
        // The agent filter is a case-insensitive substring test on sender or receiver; type and
        // status must match exactly.
        const QString agent = _filter_agent->text().trimmed().toLower();
        QString type = _filter_type->currentText();
        if (type == QStringLiteral("All types")) type.clear();
        QString status = _filter_status->currentText();
        if (status == QStringLiteral("All statuses")) status.clear();

        const auto cell = [this](int row, int col) {
            const QTableWidgetItem* item = _table->item(row, col);
            return item ? item->text() : QString();
        };
        int hidden = 0;
        for (int row = 0; row < _table->rowCount(); ++row) {
            // With agent "cod", a main→writer row is hidden and a main→coder row stays visible.
            const bool hide =
                (!agent.isEmpty() && !cell(row, COL_SENDER).toLower().contains(agent) &&
                 !cell(row, COL_RECEIVER).toLower().contains(agent)) ||
                (!type.isEmpty() && cell(row, COL_TYPE) != type) ||
                (!status.isEmpty() && cell(row, COL_STATUS) != status);
            _table->setRowHidden(row, hide);
            if (hide) ++hidden;
        }
        _hidden_rows = hidden;
        _update_status_label();
    });
}

void Wirescope::_update_status_label()
{
    // While rows wait for the next turn, the flush that inserts them writes the label once.
    if (_pending_rows.empty()) _write_status_label();
}

void Wirescope::_write_status_label()
{
    // Rows gathered for insertion count already: they are the table's newest rows, all visible.
    const qsizetype total = _table->rowCount() + static_cast<qsizetype>(_pending_rows.size());
    // With 10 rows in the table, 5 waiting and 3 hidden, total is 15 and visible is 12, so the
    // label reads "12 of 15 messages".
    const qsizetype visible = total - _hidden_rows;
    _status_label->setText(visible != total
                               ? QStringLiteral("%1 of %2 messages").arg(visible).arg(total)
                               : QStringLiteral("%1 messages").arg(total));
}

void Wirescope::_on_row_selected()
{
    guarded("Wirescope._on_row_selected", [this] {
        const int row = _table->currentRow();
        // currentRow is -1 when nothing is selected, and then replay has nothing to act on.
        if (row < 0) {
            _replay_btn->setEnabled(false);
            return;
        }
        const QTableWidgetItem* item = _table->item(row, COL_ID);
        if (!item) return;
        const std::string full_id = item->data(Qt::UserRole).toString().toStdString();
        // Looks up the full id among the hub's last LOG_WINDOW messages; when the message has left
        // that window or the log was cleared, the detail pane and the button keep their previous
        // state.
        for (const AgentMessagePtr& msg : _hub.get_messages({.limit = LOG_WINDOW})) {
            if (!msg || msg->get_text("id") != full_id) continue;
            // Written before anything changes, so a message that cannot be written leaves the view.
            const QString json = qtext(msg->to_json());
            _detail->setPlainText(json);
            _replay_btn->setEnabled(true);
            return;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Replay, clear and counters

void Wirescope::_on_replay()
{
    guarded("Wirescope._on_replay", [this] {
        const int row = _table->currentRow();
        if (row < 0) return;
        const QTableWidgetItem* item = _table->item(row, COL_ID);
        if (!item) return;
        // Only the full id is passed; what a replay re-enqueues is up to the hub.
        _hub.replay(item->data(Qt::UserRole).toString().toStdString());
    });
}

void Wirescope::_on_clear()
{
    guarded("Wirescope._on_clear", [this] {
        // The hub's log is cleared before the view, and the counters are left as they are.
        _hub.clear_log();
        _clear_rows();
        _detail->clear();
        _update_status_label();
    });
}

void Wirescope::_on_stats_updated(const Json& stats)
{
    guarded("Wirescope._on_stats_updated", [&] {
        // A non-object payload becomes an empty object, which is non-null and therefore still
        // counts as pending, so the flush empties the counters table.
        _pending_stats = stats.is_object() ? stats : Json::object();
        _schedule_flush();
    });
}

void Wirescope::_show_stats(const Json& stats)
{
    std::vector<std::pair<std::string, const Json*>> agents;
    agents.reserve(stats.size());
    // Each top-level key is an agent name whose value holds that agent's counts.
    for (auto it = stats.begin(); it != stats.end(); ++it) agents.emplace_back(it.key(), &it.value());
    // Byte order of UTF-8 texts is the order of their code points.
    std::sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    _stats_table->setRowCount(0);
    for (const auto& [name, counts] : agents) {
        const int row = _stats_table->rowCount();
        _stats_table->insertRow(row);
        _stats_table->setItem(row, 0, new QTableWidgetItem(qtext(name)));
        // Counts are shown as their JSON text, and a missing one as "0".
        _stats_table->setItem(row, 1, new QTableWidgetItem(qtext(text_of(*counts, "sent", "0"))));
        _stats_table->setItem(row, 2, new QTableWidgetItem(qtext(text_of(*counts, "received", "0"))));
    }
    _stats_table->resizeColumnsToContents();
    // Sizing to contents fixes the last column too; only a fresh stretch makes it fill the rest.
    _stats_table->horizontalHeader()->setStretchLastSection(false);
    _stats_table->horizontalHeader()->setStretchLastSection(true);
}

void Wirescope::_on_reset_stats()
{
    guarded("Wirescope._on_reset_stats", [this] {
        _hub.reset_stats();
        // The hub announces its emptied counters on this thread, during the call: shown at once,
        // columns sized to them, rather than on the next turn of the loop.
        if (!_pending_stats.is_null()) _show_stats(std::exchange(_pending_stats, nullptr));
        // Emptied whether or not the hub announced anything; column widths sized to the announced
        // counters remain.
        _stats_table->setRowCount(0);
    });
}

}  // namespace quorix::ui
