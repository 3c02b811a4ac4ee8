#pragma once
// Wirescope: the message hub viewer, a window of the host that lists the hub's traffic as it is
// routed. It filters the rows by agent, type and status, shows the selected message as JSON,
// sends a message again, empties the hub's log and shows the hub's per-agent counters.
//
// The host builds it on the GUI thread, shows it and then calls populate_from_log() to list what
// the hub logged before. The viewer keeps no message records: a row holds its cell texts and the
// message's full id, by which the message is read from the hub again when its row is selected.
//
// Rows that arrive while the event loop is busy are gathered and inserted together on the next
// turn of the loop (at most FLUSH_SLICE's worth per turn), so a hub routing thousands of messages
// a second never holds up the window; the status label counts them from the moment they arrive.

#include <chrono>
#include <deque>
#include <string>

#include <QString>
#include <QWidget>

#include "quorix/agents/switchyard.h"
#include "quorix/support/json.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace quorix::host {
class AppContext;
}

namespace quorix::ui {

class Wirescope : public QWidget {
    Q_OBJECT

public:
    // Follows the process-wide hub (Switchyard::instance(), which creates it on first use).
    explicit Wirescope(host::AppContext* app_context, QWidget* parent = nullptr);
    // Follows the given hub, which must outlive the viewer.
    Wirescope(host::AppContext* app_context, agents::Switchyard& hub, QWidget* parent = nullptr);

    // Empties the message table and lists the hub's newest 500 logged messages, oldest first.
    void populate_from_log();

    // The host's context, stored for the host; the viewer itself never reads it.
    host::AppContext* app_context() const { return _app_context; }

private slots:
    void _on_message_arrived(const quorix::agents::AgentMessagePtr& msg);
    void _update_status_label();
    void _on_stats_updated(const quorix::Json& stats);
    void _apply_filter();
    void _on_row_selected();
    void _on_replay();
    void _on_clear();
    void _on_reset_stats();

private:
    // Message table columns.
    static constexpr int COL_ID = 0;
    static constexpr int COL_SENDER = 1;
    static constexpr int COL_RECEIVER = 2;
    static constexpr int COL_TYPE = 3;
    static constexpr int COL_STATUS = 4;
    static constexpr int COL_TIMESTAMP = 5;
    static constexpr int COLUMN_COUNT = 6;
    // The newest logged messages that the table loads and that a selection is looked up in.
    static constexpr int LOG_WINDOW = 500;
    // Longest stretch one turn of the event loop spends inserting gathered rows, and how many
    // rows go in between two looks at the clock.
    static constexpr std::chrono::milliseconds FLUSH_SLICE{10};
    static constexpr std::size_t FLUSH_CHUNK = 256;

    // One message row: its six cell texts and the message's full id.
    struct Row {
        QString cells[COLUMN_COUNT];
        QString full_id;
    };

    void _setup_ui();
    void _connect_hub();
    void _append_row(const agents::AgentMessage& msg);
    // Puts the gathered rows (all of them, or as many as the slice allows and the rest on the
    // next turn) and the newest counters into their tables.
    void _flush(bool all = false);
    void _schedule_flush();
    void _insert_rows(std::size_t count);
    void _write_status_label();
    void _clear_rows();
    void _show_stats(const Json& stats);

    host::AppContext* _app_context;
    agents::Switchyard& _hub;

    QLineEdit* _filter_agent = nullptr;
    QComboBox* _filter_type = nullptr;
    QComboBox* _filter_status = nullptr;
    QPushButton* _replay_btn = nullptr;
    QTableWidget* _stats_table = nullptr;
    QTableWidget* _table = nullptr;
    QPlainTextEdit* _detail = nullptr;
    QLabel* _status_label = nullptr;

    std::deque<Row> _pending_rows;   // appended, not yet in the table
    Json _pending_stats;             // the newest counters not yet shown, or null
    bool _flush_scheduled = false;
    int _hidden_rows = 0;            // rows that the filter hid
};

}  // namespace quorix::ui
