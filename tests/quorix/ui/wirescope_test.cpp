/*
 * Exercises the Wirescope message viewer against a real Switchyard hub rooted in a temporary
 * directory. Each fixture builds one hub with a 20 ms poll interval and one viewer bound to it. It
 * then looks up the viewer's child widgets by object name. Messages reach the viewer in one of two
 * ways. route() sends one live and waits until the viewer shows it. Alternatively, hub.send after
 * shutdown() only logs messages, and populate_from_log() then loads them. Assertions read table
 * cells, hidden rows, the status label, the counter table and captured log records.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "quorix/agents/switchyard.h"
#include "quorix/support/logging.h"
#include "quorix/ui/wirescope.h"

using namespace quorix;
using namespace quorix::agents;
using namespace std::chrono_literals;
using quorix::ui::Wirescope;

namespace {

// Column indexes of the message table in header order, so calls to cell() and item() name the
// column instead of using a bare number.
enum Column { ID, SENDER, RECEIVER, TYPE, STATUS, TIMESTAMP };

// Builds a message with only sender, receiver, type and task set; type defaults to "task" and task
// to an empty string.
AgentMessagePtr message(const std::string& sender, const std::string& receiver, const std::string& type = "task",
                        const std::string& task = "")
{
    return AgentMessage::create({.sender = sender, .receiver = receiver, .msg_type = type, .task = task});
}

// Converts a UTF-8 std::string to QString so that expected values compare directly with cell and
// label text.
QString text(const std::string& s) { return QString::fromStdString(s); }

// Members initialise in declaration order, so dir exists before hub takes its path and hub exists
// before view binds to it. The widget pointers below are looked up only once view is built.
class WirescopeTest : public ::testing::Test {
protected:
    tests::TempDir dir;
    // The short poll interval keeps the waits for routed messages brief.
    Switchyard hub{dir.path(), SwitchyardSettings{.poll_interval = 20ms}};
    Wirescope view{nullptr, hub};
    // Collects log records so tests can check that failing slots log an error instead of throwing.
    support::LogCapture logs;

    // findChild returns null when no child has that object name; SetUp checks every pointer before
    // any test uses them.
    QTableWidget* table = view.findChild<QTableWidget*>("table");
    QTableWidget* stats = view.findChild<QTableWidget*>("stats_table");
    QPlainTextEdit* detail = view.findChild<QPlainTextEdit*>("detail");
    QLabel* label = view.findChild<QLabel*>("status_label");
    QLineEdit* agent_filter = view.findChild<QLineEdit*>("filter_agent");
    QComboBox* type_filter = view.findChild<QComboBox*>("filter_type");
    QComboBox* status_filter = view.findChild<QComboBox*>("filter_status");
    QPushButton* replay = view.findChild<QPushButton*>("replay_btn");
    QPushButton* clear = view.findChild<QPushButton*>("clear_btn");
    QPushButton* reset = view.findChild<QPushButton*>("reset_stats_btn");

    void SetUp() override
    {
        // An ASSERT in SetUp stops the test here, so a renamed widget fails cleanly rather than
        // dereferencing null later.
        ASSERT_TRUE(table && stats && detail && label && agent_filter && type_filter && status_filter && replay &&
                    clear && reset);
    }

    // Sends and waits until the viewer shows the routed message's row and the counters after it.
    AgentMessagePtr route(AgentMessagePtr msg)
    {
        // The row count is taken before sending, so the wait below is met only when exactly one
        // new row has appeared.
        const int rows = table->rowCount();
        hub.send(msg);
        // qWaitFor keeps processing events while it polls, which delivers the queued cross-thread
        // signals. It also requires at least one counter row. On a 5 s timeout the EXPECT records
        // a failure, but msg is still returned.
        EXPECT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == rows + 1 && stats->rowCount() > 0; }, 5000));
        // One more event pass drains anything still queued when the condition first held.
        QCoreApplication::processEvents();
        return msg;
    }

    QString cell(int row, int col) const
    {
        const QTableWidgetItem* item = table->item(row, col);
        return item ? item->text() : QStringLiteral("<none>");
    }

    // Indexes of the rows that no filter hides, in ascending order, ready to compare with the
    // expected lists in the filter cases.
    std::vector<int> visible_rows() const
    {
        std::vector<int> rows;
        for (int row = 0; row < table->rowCount(); ++row)
            if (!table->isRowHidden(row)) rows.push_back(row);
        return rows;
    }

    // Each counter row as agent, sent and received texts; every row must have all three items.
    std::vector<std::vector<QString>> stats_rows() const
    {
        std::vector<std::vector<QString>> rows;
        for (int row = 0; row < stats->rowCount(); ++row)
            rows.push_back({stats->item(row, 0)->text(), stats->item(row, 1)->text(), stats->item(row, 2)->text()});
        return rows;
    }
};

}  // namespace

TEST_F(WirescopeTest, FreshViewerIsEmptyAndLoadsNothing)
{
    // Both tables are emptied after this routing. The route() calls below must then see a fresh
    // counter update, and the new viewer is expected to start empty even though the hub already
    // logged a message.
    route(message("writer", "main"));  // before the viewer asks for anything: it reads nothing itself
    table->setRowCount(0);
    stats->setRowCount(0);

    // Built with a null parent like the fixture's viewer; its app context is expected to be null.
    Wirescope fresh(nullptr, hub);
    EXPECT_EQ(fresh.windowTitle(), "Message Hub Viewer");
    EXPECT_EQ(fresh.app_context(), nullptr);
    auto* fresh_table = fresh.findChild<QTableWidget*>("table");
    auto* fresh_stats = fresh.findChild<QTableWidget*>("stats_table");
    QStringList headers, stat_headers;
    for (int col = 0; col < fresh_table->columnCount(); ++col) headers << fresh_table->horizontalHeaderItem(col)->text();
    for (int col = 0; col < fresh_stats->columnCount(); ++col) stat_headers << fresh_stats->horizontalHeaderItem(col)->text();
    EXPECT_EQ(headers, QStringList({"ID (short)", "Sender", "Receiver", "Type", "Status", "Timestamp"}));
    EXPECT_EQ(stat_headers, QStringList({"Agent", "Sent", "Received"}));
    EXPECT_EQ(fresh_table->rowCount(), 0);
    EXPECT_EQ(fresh_stats->rowCount(), 0);
    EXPECT_EQ(fresh.findChild<QLabel*>("status_label")->text(), "0 messages");
    auto* fresh_replay = fresh.findChild<QPushButton*>("replay_btn");
    EXPECT_EQ(fresh_replay->text(), QString::fromUtf8("\u21bb Replay"));
    EXPECT_FALSE(fresh_replay->isEnabled());
    EXPECT_EQ(fresh.findChild<QLineEdit*>("filter_agent")->placeholderText(), QString::fromUtf8("Agent name\u2026"));
    QStringList types;
    auto* fresh_types = fresh.findChild<QComboBox*>("filter_type");
    for (int i = 0; i < fresh_types->count(); ++i) types << fresh_types->itemText(i);
    // The type filter offers a catch-all first and then four types; "status" is not among them,
    // which the filter test relies on.
    EXPECT_EQ(types, QStringList({"All types", "task", "response", "event", "error"}));

    // Both viewers follow the same hub.
    route(message("writer", "main"));
    // The fresh viewer missed the earlier message, so it holds one row and two counter rows
    // (writer and main).
    EXPECT_TRUE(QTest::qWaitFor([&] { return fresh_table->rowCount() == 1 && fresh_stats->rowCount() == 2; }, 2000));
}

TEST_F(WirescopeTest, RoutedMessagesBecomeRowsFromAnyThread)
{
    const auto local = route(message("writer", "main", "task"));
    ASSERT_EQ(table->rowCount(), 1);
    // The ID column shows the first 8 characters, while every column stores the full id under
    // Qt::UserRole.
    EXPECT_EQ(cell(0, ID), text(local->msg_id().substr(0, 8)));
    EXPECT_EQ(cell(0, SENDER), "writer");
    EXPECT_EQ(cell(0, RECEIVER), "main");
    EXPECT_EQ(cell(0, TYPE), "task");
    EXPECT_EQ(cell(0, STATUS), "done");
    EXPECT_EQ(cell(0, TIMESTAMP), text(local->get_text("timestamp")));
    for (int col = 0; col < table->columnCount(); ++col)
        EXPECT_EQ(table->item(0, col)->data(Qt::UserRole).toString(), text(local->msg_id())) << col;
    // Type and status each get a foreground colour; here task is blue and done is green.
    EXPECT_EQ(table->item(0, TYPE)->foreground().color(), QColor("#5c9cf5"));
    EXPECT_EQ(table->item(0, STATUS)->foreground().color(), QColor("#4caf50"));
    EXPECT_EQ(label->text(), "1 messages");

    // Sent from another thread: the hub announces it on its own thread, the row is added there.
    AgentMessagePtr remote;
    // The sender name looks like HTML and the receiver uses non-ASCII text, to check that cells
    // show text literally and keep UTF-8 intact.
    std::thread sender([&] {
        remote = message("<b>analysis</b>", "Ünïcode 😀", "status");
        hub.send(remote);
    });
    sender.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 2; }, 5000));
    EXPECT_EQ(cell(1, ID), text(remote->msg_id().substr(0, 8)));
    EXPECT_EQ(cell(1, SENDER), "<b>analysis</b>");
    EXPECT_EQ(cell(1, RECEIVER), QString::fromUtf8("Ünïcode 😀"));
    // A type with no assigned colour falls back to the default grey.
    EXPECT_EQ(table->item(1, TYPE)->foreground().color(), QColor("#ccc"));  // "status" has no colour
    EXPECT_EQ(label->text(), "2 messages");

    // Each new row scrolls the table to its bottom, also while the user looks at older rows.
    view.resize(700, 500);
    // Showing the resized window gives the table a real viewport, so 62 rows produce a scroll bar
    // with a positive maximum.
    view.show();
    for (int i = 0; i < 60; ++i) hub.send(message("writer", "main"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 62; }, 5000));
    QCoreApplication::processEvents();
    QScrollBar* bar = table->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // Scrolling to the top imitates a user reading old rows; the next routed row must still pull
    // the view to the bottom.
    bar->setValue(0);
    route(message("writer", "main"));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(WirescopeTest, ABurstArrivesWholeAndInRoutingOrder)
{
    constexpr int count = 3000;  // more than one turn's worth of rows
    std::vector<std::string> ids(count);
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            const auto msg = message("writer", "main");
            ids[i] = msg->msg_id();
            hub.send(msg);
        }
    });
    sender.join();
    // Every message must arrive, so the wait allows 10 s for the burst to drain.
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == count; }, 10000));
    QCoreApplication::processEvents();
    // ASSERT stops at the first out-of-order row, so a failure yields one line instead of
    // thousands.
    for (int row = 0; row < count; ++row)
        ASSERT_EQ(table->item(row, ID)->data(Qt::UserRole).toString(), text(ids[row])) << row;
    EXPECT_EQ(label->text(), "3000 messages");
    // Counter rows are sorted by agent name, so main comes before writer.
    EXPECT_EQ(stats_rows(), (std::vector<std::vector<QString>>{{"main", "0", "3000"}, {"writer", "3000", "0"}}));
}

TEST_F(WirescopeTest, PopulateFromLogShowsTheNewest500)
{
    hub.shutdown();  // logged, never routed: only the load lists them
    std::vector<AgentMessagePtr> sent;
    // The receiver alternates between analysis for even i and main for odd i; the type is response
    // when i is divisible by 3.
    for (int i = 0; i < 1200; ++i) {
        sent.push_back(message("writer", i % 2 ? "main" : "analysis", i % 3 ? "task" : "response"));
        hub.send(sent.back());
    }
    type_filter->setCurrentText("response");  // the load ignores the filter
    view.populate_from_log();

    // Only the newest 500 of the 1200 logged messages are loaded, oldest first: 1200 − 500 = 700,
    // so row 0 is sent[700] and row 499 is sent[1199].
    ASSERT_EQ(table->rowCount(), 500);
    EXPECT_EQ(table->item(0, ID)->data(Qt::UserRole).toString(), text(sent[700]->msg_id()));
    EXPECT_EQ(table->item(499, ID)->data(Qt::UserRole).toString(), text(sent[1199]->msg_id()));
    // Loaded rows show "pending" in grey, since they were logged but never routed.
    EXPECT_EQ(cell(0, STATUS), "pending");
    EXPECT_EQ(table->item(0, STATUS)->foreground().color(), QColor("#aaa"));
    // All 500 rows stay visible even though the type filter says "response".
    EXPECT_EQ(visible_rows().size(), 500u);
    EXPECT_EQ(label->text(), "500 messages");

    // A second load replaces the rows.
    hub.clear_log();
    // After clear_log only this message is in the log, and loading again replaces the 500 rows
    // rather than appending to them.
    hub.send(message("writer", "main"));
    view.populate_from_log();
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_EQ(label->text(), "1 messages");
}

TEST_F(WirescopeTest, FiltersHideRowsAndTheLabelCountsThem)
{
    // The hub is shut down, so rows come only from the load, in send order, matching the numbers
    // in the trailing comments.
    hub.shutdown();
    hub.send(message("writer", "main", "task"));          // 0
    hub.send(message("Main", "analysis", "response"));    // 1
    hub.send(message("analysis", "coder", "task"));       // 2
    hub.send(message("coder", "broadcast", "status"));    // 3
    hub.send(message("writer", "code_reviewer", "error"));// 4
    view.populate_from_log();
    // Marking row 2 done gives the status filter something to tell apart.
    table->item(2, STATUS)->setText("done");  // the load shows "pending" for all

    struct Case {
        const char* agent;
        const char* type;
        const char* status;
        std::vector<int> visible;
        const char* label;
    };
    const Case cases[] = {
        {"", "All types", "All statuses", {0, 1, 2, 3, 4}, "5 messages"},
        {"main", "All types", "All statuses", {0, 1}, "2 of 5 messages"},
        {"  MAIN \t", "All types", "All statuses", {0, 1}, "2 of 5 messages"},  // trimmed, case-folded
        {"   ", "All types", "All statuses", {0, 1, 2, 3, 4}, "5 messages"},     // blanks filter nothing
        {"code", "All types", "All statuses", {2, 3, 4}, "3 of 5 messages"},     // substring of either side
        {"", "task", "All statuses", {0, 2}, "2 of 5 messages"},
        {"", "task", "done", {2}, "1 of 5 messages"},
        {"writer", "error", "pending", {4}, "1 of 5 messages"},
        {"nobody", "All types", "All statuses", {}, "0 of 5 messages"},
    };
    // Each case sets all three filters, so no setting leaks from one case to the next. The checks
    // follow without processing events, so each change refilters at once. The label reads "N
    // messages" when all rows are visible and "V of N messages" otherwise.
    for (const Case& c : cases) {
        agent_filter->setText(c.agent);
        type_filter->setCurrentText(c.type);
        status_filter->setCurrentText(c.status);
        EXPECT_EQ(visible_rows(), c.visible) << c.agent << " / " << c.type << " / " << c.status;
        EXPECT_EQ(label->text(), c.label) << c.agent << " / " << c.type << " / " << c.status;
    }

    // A status message shows only under "All types".
    type_filter->setCurrentText("All types");
    agent_filter->setText("");
    status_filter->setCurrentText("All statuses");
    // Starting at index 1 skips "All types"; row 3's type "status" matches none of the four listed
    // types.
    for (int i = 1; i < type_filter->count(); ++i) {
        type_filter->setCurrentIndex(i);
        EXPECT_TRUE(table->isRowHidden(3)) << type_filter->currentText().toStdString();
    }

    // A live row is added visible whatever the filter; the next filter change hides it.
    Switchyard live_hub(dir.path(), SwitchyardSettings{.poll_interval = 20ms});
    Wirescope live(nullptr, live_hub);
    auto* live_table = live.findChild<QTableWidget*>("table");
    live.findChild<QLineEdit*>("filter_agent")->setText("main");
    live_hub.send(message("writer", "main"));
    live_hub.send(message("coder", "analysis"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return live_table->rowCount() == 2; }, 5000));
    QCoreApplication::processEvents();
    // The agent filter "main" was already set, yet coder→analysis is added visible and the label
    // counts both rows.
    EXPECT_FALSE(live_table->isRowHidden(1));
    EXPECT_EQ(live.findChild<QLabel*>("status_label")->text(), "2 messages");
    // Any filter change reapplies all filters, so the earlier agent filter now hides row 1.
    live.findChild<QComboBox*>("filter_type")->setCurrentText("task");
    EXPECT_TRUE(live_table->isRowHidden(1));
    EXPECT_EQ(live.findChild<QLabel*>("status_label")->text(), "1 of 2 messages");
    // Rows that arrive after a filter change count as visible.
    live_hub.send(message("coder", "analysis"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return live_table->rowCount() == 3; }, 5000));
    QCoreApplication::processEvents();
    // The new row is visible and counted, giving 2 visible of 3.
    EXPECT_EQ(live.findChild<QLabel*>("status_label")->text(), "2 of 3 messages");
}

TEST_F(WirescopeTest, SelectionShowsTheJsonAndEnablesReplay)
{
    // The task holds HTML-like text and an emoji, so the detail pane must show the JSON exactly as
    // plain text.
    const auto first = route(message("writer", "main", "task", "<i>Résumé</i> 😀"));
    const auto second = route(message("analysis", "main", "response"));

    table->selectRow(0);
    EXPECT_EQ(detail->toPlainText(), text(first->to_json()));
    EXPECT_TRUE(replay->isEnabled());
    table->selectRow(1);
    EXPECT_EQ(detail->toPlainText(), text(second->to_json()));

    // No current row: Replay is disabled and the JSON stays.
    table->setCurrentCell(-1, -1);
    table->clearSelection();
    EXPECT_FALSE(replay->isEnabled());
    EXPECT_EQ(detail->toPlainText(), text(second->to_json()));

    // A message the hub no longer holds leaves the view as it was.
    hub.clear_log();
    table->selectRow(0);
    EXPECT_EQ(detail->toPlainText(), text(second->to_json()));
    EXPECT_FALSE(replay->isEnabled());

    // A message that cannot be written as JSON leaves the view as it was, and nothing escapes.
    const auto broken = std::make_shared<AgentMessage>(first->to_dict());
    broken->set("id", "0badc0de-0000-4000-8000-000000000000");
    broken->set_payload_value("task", std::string("\xff\xfe"));
    route(broken);
    table->selectRow(table->rowCount() - 1);
    EXPECT_EQ(detail->toPlainText(), text(second->to_json()));
    EXPECT_FALSE(replay->isEnabled());
    // The failure is logged at error level, naming the slot, on the quorix.ui.wirescope logger.
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Wirescope._on_row_selected"));
    const auto records = logs.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const support::LogRecord& r) {
        return r.logger == "quorix.ui.wirescope" && r.level == spdlog::level::err;
    }));
}

TEST_F(WirescopeTest, ReplaySendsTheCurrentRowAgainAndCountsIt)
{
    // Forcing the button on with no current row must still send nothing; the 50 ms wait gives any
    // stray send time to surface.
    replay->setEnabled(true);  // no current row: nothing happens
    replay->click();
    QTest::qWait(50);
    EXPECT_EQ(hub.get_messages().size(), 0u);

    const auto original = route(message("writer", "analysis", "event"));
    route(message("main", "coder"));
    // Each agent gets a counter row even when one of its counts is zero.
    EXPECT_EQ(stats_rows(), (std::vector<std::vector<QString>>{
                                {"analysis", "0", "1"}, {"coder", "0", "1"}, {"main", "1", "0"}, {"writer", "1", "0"}}));

    table->selectRow(0);
    ASSERT_TRUE(replay->isEnabled());
    // Replay sends a new message with a new id (row 2) that copies sender, receiver and type; the
    // counters for writer and analysis rise to 2.
    replay->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 3; }, 5000));
    // The counters can update after the row appears, so the test waits for them separately.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stats_rows().size() == 4 && stats_rows()[3][1] == "2"; }, 2000));
    EXPECT_NE(cell(2, ID), cell(0, ID));
    EXPECT_EQ(cell(2, SENDER), "writer");
    EXPECT_EQ(cell(2, RECEIVER), "analysis");
    EXPECT_EQ(cell(2, TYPE), "event");
    EXPECT_EQ(cell(0, STATUS), "done");  // the replayed row itself stays as it was
    EXPECT_EQ(stats_rows(), (std::vector<std::vector<QString>>{
                                {"analysis", "0", "2"}, {"coder", "0", "1"}, {"main", "1", "0"}, {"writer", "2", "0"}}));

    // A logged message with a type outside the vocabulary cannot be sent again: nothing changes
    // and nothing escapes the button.
    Json bad = original->to_dict();
    bad["id"] = "bad00000-0000-4000-8000-000000000000";
    bad["type"] = "gossip";
    route(std::make_shared<AgentMessage>(bad));
    table->selectRow(3);
    ASSERT_TRUE(replay->isEnabled());
    replay->click();
    // The 100 ms wait gives any replayed row time to appear; none does, and the failure is logged
    // by the slot.
    QTest::qWait(100);
    EXPECT_EQ(table->rowCount(), 4);
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Wirescope._on_replay"));
}

TEST_F(WirescopeTest, ClearLogKeepsTheCounters)
{
    route(message("writer", "main"));
    route(message("main", "writer"));
    table->selectRow(0);
    ASSERT_FALSE(detail->toPlainText().isEmpty());
    const auto counters = stats_rows();
    ASSERT_EQ(counters.size(), 2u);

    // Clear empties the table, the hub's log, the detail pane and the label. It leaves the
    // counters untouched, both in the view after a 50 ms wait and in the hub's stats.
    clear->click();
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_TRUE(hub.get_messages().empty());
    EXPECT_TRUE(detail->toPlainText().isEmpty());
    EXPECT_EQ(label->text(), "0 messages");
    QTest::qWait(50);
    EXPECT_EQ(stats_rows(), counters);
    EXPECT_EQ(hub.get_stats()["writer"]["sent"], 1);

    replay->click();  // enabled from the earlier selection, but there is no row: nothing is sent
    QTest::qWait(50);
    EXPECT_TRUE(hub.get_messages().empty());

    // Rows hidden before the clear leave nothing behind: the next row is shown and counted so.
    route(message("writer", "main"));
    agent_filter->setText("nobody");
    ASSERT_EQ(label->text(), "0 of 1 messages");
    clear->click();
    route(message("writer", "main"));
    EXPECT_FALSE(table->isRowHidden(0));
    EXPECT_EQ(label->text(), "1 messages");
}

TEST_F(WirescopeTest, CountersAreSortedByCodePointAndResetEmptiesThem)
{
    // Some entries lack "sent" or "received" and one is empty; a missing count shows as "0".
    const Json counts = {{"writer", {{"sent", 3}, {"received", 1}}},
                         {"\xc3\xa9lan", {{"sent", 1}}},
                         {"main", {{"received", 7}}},
                         {"Zed", Json::object()},
                         {"analysis", {{"sent", 2}, {"received", 2}}}};
    // Emitting the hub's signal directly drives the counter table without routing any message.
    emit hub.message_stats_updated(counts);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stats->rowCount() == 5; }, 2000));
    // Sorted by code point: uppercase Zed before lowercase names, and élan last because é lies
    // above all ASCII.
    EXPECT_EQ(stats_rows(), (std::vector<std::vector<QString>>{{"Zed", "0", "0"},
                                                                {"analysis", "2", "2"},
                                                                {"main", "0", "7"},
                                                                {"writer", "3", "1"},
                                                                {QString::fromUtf8("élan"), "1", "0"}}));
    route(message("writer", "main"));
    ASSERT_FALSE(stats_rows().empty());
    // Reset empties the counter table and the hub's stats but keeps the message rows. The 50 ms
    // wait confirms that no delayed update refills the table.
    reset->click();
    EXPECT_EQ(stats->rowCount(), 0);
    EXPECT_EQ(hub.get_stats(), Json::object());
    EXPECT_EQ(table->rowCount(), 1);  // the messages stay
    QTest::qWait(50);
    EXPECT_EQ(stats->rowCount(), 0);

    // Counting starts again from zero after the reset.
    route(message("writer", "main"));
    EXPECT_EQ(stats_rows(), (std::vector<std::vector<QString>>{{"main", "0", "1"}, {"writer", "1", "0"}}));
}

TEST_F(WirescopeTest, LayoutBoundsHold)
{
    view.resize(800, 1200);
    view.show();
    QCoreApplication::processEvents();
    // findChild with no name returns the first splitter found; the layout is expected to have one.
    auto* splitter = view.findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    // Whichever way the splitter is pushed, the detail pane stays between 100 and 220 pixels high.
    // The stats pane stays at most 110 high, and the agent filter at most 130 wide.
    splitter->setSizes({100, 2000});
    QCoreApplication::processEvents();
    EXPECT_LE(detail->height(), 220);
    splitter->setSizes({2000, 10});
    QCoreApplication::processEvents();
    EXPECT_GE(detail->height(), 100);
    EXPECT_LE(stats->parentWidget()->height(), 110);
    EXPECT_LE(agent_filter->width(), 130);
}
TEST_F(WirescopeTest, CounterColumnsFitTheirTextsAndTheLastTakesTheRest)
{
    view.resize(900, 640);
    view.show();
    // The counter table gains rows for main and the three workers; code_reviewer is the longest
    // name.
    for (const char* worker : {"writer", "code_reviewer", "analysis"}) route(message("main", worker));
    QHeaderView* header = stats->horizontalHeader();
    EXPECT_GE(header->sectionSize(0), stats->fontMetrics().horizontalAdvance("code_reviewer"));
    // The last column stretches to end exactly at the viewport's right edge.
    EXPECT_EQ(header->sectionPosition(2) + header->sectionSize(2), stats->viewport()->width());

    // Reset Stats sizes the columns to the empty table at once.
    reset->click();
    EXPECT_EQ(stats->rowCount(), 0);
    EXPECT_LT(header->sectionSize(0), stats->fontMetrics().horizontalAdvance("code_reviewer"));
    EXPECT_EQ(header->sectionPosition(2) + header->sectionSize(2), stats->viewport()->width());
}
