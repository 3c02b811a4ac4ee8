// The blackboard viewer driven by real blackboard operations on a temporary directory, from the
// GUI thread and from another thread, and by the host's "agents_heartbeat" event.

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "quorix/agents/blackboard.h"
#include "quorix/host/app_context.h"
#include "quorix/support/json_text.h"
#include "quorix/ui/agent_tile.h"
#include "quorix/ui/slatescope.h"

namespace {

using quorix::Json;
using quorix::agents::Blackboard;
using quorix::host::AppContext;
using quorix::tests::TempDir;
using quorix::ui::Slatescope;
using quorix::ui::detail::AgentTile;

// Converts to std::string so gtest's EXPECT_EQ compares byte strings and prints readable values on
// failure; every text check below goes through it.
std::string str(const QString& text)
{
    return text.toStdString();
}

// What a person reads in a tooltip, whether Qt takes it for rich text or plain.
std::string shown_tooltip(const QString& tooltip)
{
    // Qt::mightBeRichText only guesses, so plain text is returned untouched and anything it takes
    // for markup is parsed by a QTextDocument and flattened, giving the text a person would
    // actually see.
    if (!Qt::mightBeRichText(tooltip)) return str(tooltip);
    QTextDocument document;
    document.setHtml(tooltip);
    return str(document.toPlainText());
}

// Concatenates piece the given number of times; zero or a negative count gives an empty string.
// For example, repeat("ab", 29) is 58 characters.
std::string repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Fixture: a temporary directory, a Blackboard stored under its "blackboard" subfolder, an
// AppContext, and a Slatescope built on both. The widget pointers are looked up by object name
// after each build.
class SlatescopeTest : public ::testing::Test {
protected:
    // ProjectShownTest overrides this and calls make_view itself after filling the board, so its
    // window opens with data already stored.
    void SetUp() override { make_view(); }

    void make_view()
    {
        // Reassigning the unique_ptr deletes any earlier window, which is why every widget pointer
        // is looked up again below.
        view = std::make_unique<Slatescope>(&context, nullptr, &board);
        combo = view->findChild<QComboBox*>("project_combo");
        active = view->findChild<QLabel*>("active_label");
        progress = view->findChild<QProgressBar*>("progress_bar");
        table = view->findChild<QTableWidget*>("task_table");
        stats = view->findChild<QLabel*>("stats_label");
        detail_text = view->findChild<QPlainTextEdit*>("detail_text");
        artifacts = view->findChild<QListWidget*>("artifact_list");
        log_text = view->findChild<QPlainTextEdit*>("log_text");
        global_log = view->findChild<QPlainTextEdit*>("global_log_text");
        // A fatal failure here returns only from make_view, but it still marks the test failed, so
        // a renamed object name is reported before any test dereferences a null pointer.
        ASSERT_TRUE(combo && active && progress && table && stats && detail_text && artifacts && log_text && global_log);
    }

    // Dereferences the item without a check, so callers assert the row count first.
    std::string cell(int row, int column) const { return str(table->item(row, column)->text()); }

    std::vector<std::string> lines(const QPlainTextEdit* pane) const
    {
        std::vector<std::string> out;
        // An empty pane yields no lines; without this check, QString::split would return one empty
        // element.
        if (pane->toPlainText().isEmpty()) return out;
        for (const auto& line : pane->toPlainText().split('\n')) out.push_back(str(line));
        return out;
    }

    // Returns nullptr when no group is titled "Agent Status", as in
    // TileWithoutTheStripIsOwnedByTheWindow. qobject_cast also gives nullptr if that group's
    // layout is not a box layout.
    QBoxLayout* agent_flow() const
    {
        for (auto* group : view->findChildren<QGroupBox*>())
            if (group->title() == "Agent Status") return qobject_cast<QBoxLayout*>(group->layout());
        return nullptr;
    }

    // The agent names of the strip's tiles in order; "|" for the trailing stretch.
    std::vector<std::string> strip() const
    {
        std::vector<std::string> names;
        // flow is used unchecked, so strip() is only called while the "Agent Status" group exists.
        QBoxLayout* flow = agent_flow();
        for (int i = 0; i < flow->count(); ++i) {
            // Items that are neither an AgentTile nor a spacer are skipped; qobject_cast of a null
            // widget is null, so pure layout items fall through to the spacer test.
            if (auto* tile = qobject_cast<AgentTile*>(flow->itemAt(i)->widget())) names.push_back(tile->agent_name);
            else if (flow->itemAt(i)->spacerItem()) names.push_back("|");
        }
        return names;
    }

    // Declaration order matters: dir is built before board uses its path, and members are
    // destroyed in reverse, so view goes first, before the context and board it points to.
    TempDir dir;
    Blackboard board{dir.path() / "blackboard"};
    AppContext context;
    std::unique_ptr<Slatescope> view;
    QComboBox* combo = nullptr;
    QLabel* active = nullptr;
    QProgressBar* progress = nullptr;
    QTableWidget* table = nullptr;
    QLabel* stats = nullptr;
    QPlainTextEdit* detail_text = nullptr;
    QListWidget* artifacts = nullptr;
    QPlainTextEdit* log_text = nullptr;
    QPlainTextEdit* global_log = nullptr;
};

TEST_F(SlatescopeTest, EmptyBlackboardShowsTheBareWindow)
{
    EXPECT_EQ(str(view->windowTitle()), "Blackboard — Task Progress & Agent Status");
    // Five fixed agents appear in this order, then the stretch, before any status record arrives.
    EXPECT_EQ(strip(), (std::vector<std::string>{"main", "coder", "code_reviewer", "writer", "analysis", "|"}));
    EXPECT_EQ(combo->count(), 0);
    EXPECT_EQ(str(active->text()), "0 project(s), 0 active");
    // With no tasks the denominator reads 1, not 0;
    // HandEditedProjectWithoutTasksShowsItsStatusAsStored checks the bar's maximum is 1.
    EXPECT_EQ(str(progress->text()), "Tasks: 0 / 1  (0%)");
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_FALSE(table->verticalHeader()->isVisible());
    const std::vector<std::string> headers = {"Task ID", "Owner", "Status", "Title", "Error/Info", "Updated"};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(str(table->horizontalHeaderItem(c)->text()), headers[c]);
    // Pinned because other tests address the error column through this constant, and it must match
    // the fifth header, "Error/Info".
    EXPECT_EQ(Slatescope::COL_ERROR, 4);
    EXPECT_EQ(str(detail_text->placeholderText()), "Select a task to see its details…");
    EXPECT_EQ(str(global_log->placeholderText()), "Cross-project activity feed…");
    EXPECT_FALSE(view->current_project_id().has_value());

    // A fresh tile: grey dot, "idle", zero counters, no tooltip.
    AgentTile* tile = view->agent_tiles().at("main");
    // The tests index the tile's labels by position: 0 the dot, 1 the bold name, 2 the task or
    // status text, 3 the counters.
    auto labels = tile->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 4);
    EXPECT_EQ(str(labels[0]->styleSheet()), "color: #666; font-size: 10px;");
    EXPECT_EQ(str(labels[1]->text()), "<b>main</b>");
    EXPECT_EQ(str(labels[1]->styleSheet()), "font-size: 10px;");
    EXPECT_EQ(str(labels[2]->text()), "idle");
    EXPECT_EQ(str(labels[3]->text()), "Q:0  ✓:0  ✗:0");
    EXPECT_TRUE(tile->toolTip().isEmpty());
}

TEST_F(SlatescopeTest, NullContextAndNoDisplayOfStoredStatusStillBuild)
{
    // This record is written before the window exists, to show it is not read back at
    // construction.
    board.update_agent_status("main", {{"status", "error"}});
    // A null AppContext still builds a full window with all five tiles.
    Slatescope bare(nullptr, nullptr, &board);
    EXPECT_EQ(bare.agent_tiles().size(), 5u);
    // Stored records are not loaded: tiles show only what arrives after the window was built.
    auto labels = bare.agent_tiles().at("main")->findChildren<QLabel*>();
    EXPECT_EQ(str(labels[2]->text()), "idle");
    // The same record written again after construction arrives through the board's signal, so now
    // the tile shows it.
    board.update_agent_status("main", {{"status", "error"}});
    EXPECT_EQ(str(labels[2]->text()), "error");
}

// One status record, with the dot colour, task label text and style, counters line and plain-text
// tooltip it should produce.
struct TileCase {
    const char* what;
    Json record;
    const char* dot_color;
    std::string task_text;
    const char* task_style;
    const char* counters;
    std::string tooltip;
};

TEST_F(SlatescopeTest, TilesShowTheBlackboardsStatusRecords)
{
    // 10 ASCII letters plus 50 emoji make 60 code points. The expected label keeps 10 + 40 = 50
    // code points with no ellipsis, so the cut counts code points, keeping each four-byte emoji
    // whole.
    const std::string long_task = repeat("t", 10) + repeat("😀", 50);  // 60 code points, emoji beyond the cut
    // 140 letters plus a tag. The expected tooltip ends after 100 letters, so the last error is
    // cut at 100 and the tag never shows.
    const std::string long_error = repeat("e", 140) + "<b>x</b>";
    // Worked values: uptime 3725 s is 62 × 60 + 5, giving "62m 5s", and 59 s gives "0m 59s". The
    // model reads "provider/model", with "?" for each missing part. A processing agent with a task
    // uses #ddd for the task text; every other case colours it like the dot.
    const std::vector<TileCase> cases = {
        {"busy agent",
         {{"status", "processing"}, {"current_task", long_task}, {"queue_depth", 2}, {"tasks_completed", 5},
          {"tasks_failed", 1}, {"model", "m1"}, {"provider", "replay"}, {"uptime_seconds", 3725}, {"last_error", ""}},
         "#ff9800", repeat("t", 10) + repeat("😀", 40), "font-size: 9px; color: #ddd;", "Q:2  ✓:5  ✗:1",
         "main\nStatus: processing\nModel: replay/m1\nQueue: 2 | Done: 5 | Failed: 1\nUptime: 62m 5s"},
        {"idle agent", {{"status", "idle"}, {"uptime_seconds", 60}}, "#4caf50", "idle",
         "font-size: 9px; color: #4caf50;", "Q:0  ✓:0  ✗:0",
         "main\nStatus: idle\nModel: ?/?\nQueue: 0 | Done: 0 | Failed: 0\nUptime: 1m 0s"},
        {"unknown status", {{"status", "dreaming"}, {"uptime_seconds", 59}}, "#666", "dreaming",
         "font-size: 9px; color: #666;", "Q:0  ✓:0  ✗:0",
         "main\nStatus: dreaming\nModel: ?/?\nQueue: 0 | Done: 0 | Failed: 0\nUptime: 0m 59s"},
        {"last error, markup shown as typed", {{"status", "error"}, {"last_error", long_error}}, "#f44336", "error",
         "font-size: 9px; color: #f44336;", "Q:0  ✓:0  ✗:0",
         "main\nStatus: error\nModel: ?/?\nQueue: 0 | Done: 0 | Failed: 0\nUptime: 0m 0s\nLast error: " +
             repeat("e", 100)},
        {"empty record", Json::object(), "#666", "offline", "font-size: 9px; color: #666;", "Q:0  ✓:0  ✗:0",
         "main\nStatus: offline\nModel: ?/?\nQueue: 0 | Done: 0 | Failed: 0\nUptime: 0m 0s"},
    };
    AgentTile* tile = view->agent_tiles().at("main");
    auto labels = tile->findChildren<QLabel*>();
    // All cases go to the same tile in turn, so each record replaces the last one whole: the idle
    // case shows zero counters and no model even though the busy case set them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.update_agent_status("main", c.record);
        EXPECT_EQ(str(labels[0]->styleSheet()), std::string("color: ") + c.dot_color + "; font-size: 10px;");
        EXPECT_EQ(str(labels[2]->text()), c.task_text);
        EXPECT_EQ(str(labels[2]->styleSheet()), c.task_style);
        EXPECT_EQ(str(labels[3]->text()), c.counters);
        // Text without markup is the tooltip itself.
        EXPECT_EQ(str(tile->toolTip()), c.tooltip);
    }
    // Updates for a known agent never add tiles: still five tiles and the stretch.
    EXPECT_EQ(strip().size(), 6u);

    // Outside text is never taken for markup.
    board.update_agent_status("main", {{"status", "idle"}, {"current_task", "<b>bold</b> & <i>it</i>"}});
    EXPECT_EQ(str(labels[2]->text()), "<b>bold</b> & <i>it</i>");
    // The label is set to PlainText, so the tags appear literally instead of being rendered.
    EXPECT_EQ(labels[2]->textFormat(), Qt::PlainText);
    // The same when a record that is not a map arrives.
    emit board.agent_status_updated("main", Json(42));
    // The number 42 is treated like the empty record and shows "offline".
    EXPECT_EQ(str(labels[2]->text()), "offline");
}

TEST_F(SlatescopeTest, AnAgentReportingFirstGetsOneTileBeforeTheStretch)
{
    board.update_agent_status("<b>planner</b>", {{"status", "busy"}, {"current_task", "Plan"}});
    // The new tile is inserted before the trailing stretch, after the five fixed agents.
    EXPECT_EQ(strip(), (std::vector<std::string>{"main", "coder", "code_reviewer", "writer", "analysis",
                                                 "<b>planner</b>", "|"}));
    AgentTile* tile = view->agent_tiles().at("<b>planner</b>");
    // The name in bold, shown as typed; the tooltip too.
    QTextDocument shown_name;
    // The name label is rich text. Parsing it gives back the literal name, so the name's own tags
    // are escaped inside an outer <b>, whose presence is checked next.
    shown_name.setHtml(tile->findChildren<QLabel*>()[1]->text());
    EXPECT_EQ(str(shown_name.toPlainText()), "<b>planner</b>");
    EXPECT_EQ(str(tile->findChildren<QLabel*>()[1]->text()).rfind("<b>", 0), 0u);
    // Only the first 30 rendered characters are compared, covering the name, the status line and
    // the start of the model line.
    EXPECT_EQ(shown_tooltip(tile->toolTip()).substr(0, 30), "<b>planner</b>\nStatus: busy\nMo");
    EXPECT_EQ(str(tile->findChildren<QLabel*>()[2]->text()), "Plan");

    // A second record from another thread updates the same tile; none is added.
    std::thread other([&] { board.update_agent_status("<b>planner</b>", {{"status", "idle"}}); });
    other.join();
    // qWaitFor processes events until the queued update lands, giving up after 5000 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile->findChildren<QLabel*>()[2]->text() == "idle"; }, 5000));
    EXPECT_EQ(strip().size(), 7u);
    // Six tiles in the map; the strip has seven items because it counts the stretch.
    EXPECT_EQ(view->agent_tiles().size(), 6u);
}

TEST_F(SlatescopeTest, TileWithoutTheStripIsOwnedByTheWindow)
{
    // A window whose strip was retitled has nowhere to put a new tile.
    for (auto* group : view->findChildren<QGroupBox*>()) group->setTitle("elsewhere");
    // An unknown agent reports while no group carries the "Agent Status" title.
    board.update_agent_status("late", {{"status", "idle"}});
    QPointer<AgentTile> tile = view->agent_tiles().at("late");
    ASSERT_TRUE(tile);
    // The orphan tile is parented to the window and stays hidden, so destroying the window frees
    // it; the QPointer going null after the reset proves it.
    EXPECT_EQ(tile->parent(), view.get());
    EXPECT_FALSE(tile->isVisibleTo(view.get()));
    view.reset();
    EXPECT_TRUE(tile.isNull());
}

TEST_F(SlatescopeTest, HostHeartbeatUpdatesOnlyTilesThatExist)
{
    // map::at throws for a missing name, which is why the unknown agent is checked with count
    // instead.
    auto status_of = [&](const char* name) { return str(view->agent_tiles().at(name)->findChildren<QLabel*>()[2]->text()); };
    // One heartbeat mixes a known agent with a task, an unknown agent, a non-object entry and a
    // known agent with only a status.
    context.event_bus().publish("agents_heartbeat",
                                {{"statuses",
                                  {{"main", {{"status", "processing"}, {"current_task", "Plan it"}}},
                                   {"ghost", {{"status", "idle"}}},
                                   {"writer", 5},
                                   {"coder", {{"status", "error"}}}}}});
    // Given a current_task, the label shows the task rather than the status.
    EXPECT_EQ(status_of("main"), "Plan it");
    EXPECT_EQ(status_of("coder"), "error");
    // The non-object entry is skipped and the fresh "idle" stays. A non-map record from the
    // board's own signal gives "offline" instead.
    EXPECT_EQ(status_of("writer"), "idle");
    // A heartbeat only updates existing tiles; unlike a board status record, it never creates one.
    EXPECT_EQ(view->agent_tiles().count("ghost"), 0u);

    // A non-object payload, an empty object, null statuses or a missing "statuses" key all leave
    // the tiles unchanged.
    for (const Json& odd : {Json(3), Json::object(), Json{{"statuses", nullptr}}, Json{{"other", 1}}})
        context.event_bus().publish("agents_heartbeat", odd);
    EXPECT_EQ(status_of("main"), "Plan it");

    // Published from another thread, delivered on the GUI thread.
    std::thread other([&] {
        context.event_bus().publish("agents_heartbeat", {{"statuses", {{"main", {{"status", "idle"}}}}}});
    });
    other.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status_of("main") == "idle"; }, 5000));

    // A heartbeat after the window is gone reaches nothing.
    view.reset();
    // Destroying the window removes its subscription, so the publish that follows reaches no freed
    // object.
    EXPECT_EQ(context.event_bus().subscriber_count("agents_heartbeat"), 0u);
    context.event_bus().publish("agents_heartbeat", {{"statuses", {{"main", {{"status", "idle"}}}}}});
}

TEST_F(SlatescopeTest, ProjectSelectorMarksCutsAndCounts)
{
    // 58 letters, 2 emoji and 10 letters make 70 code points. The expected entry keeps the first
    // 60, emoji included, with no ellipsis.
    const std::string long_title = repeat("ab", 29) + "😀🎉" + repeat("x", 10);  // 70 code points
    const std::string active_id = board.create_project(long_title);
    const std::string done_id = board.create_project("Done one");
    board.update_project_status(done_id, "done");
    const std::string failed_id = board.create_project("<i>Failed</i>");
    board.update_project_status(failed_id, "failed");
    // This file is not valid JSON, yet it is listed under its file stem "broken", with no status
    // marker in front.
    std::ofstream(board.data_dir() / "broken.json") << "{ not json";
    // Called directly so the hand-written file is read without waiting on any board signal.
    view->_refresh_projects();

    // The selector must list projects in the order list_projects returns them.
    const auto ids = board.list_projects();
    ASSERT_EQ(combo->count(), 4);
    for (int i = 0; i < 4; ++i) {
        const std::string id = ids[i];
        SCOPED_TRACE(id);
        EXPECT_EQ(str(combo->itemData(i).toString()), id);
        const std::string text = str(combo->itemText(i));
        // The markers are ▶ for active, ✓ for done and ✗ for failed; titles keep their markup as
        // typed.
        const std::string expected = id == active_id   ? "▶ " + repeat("ab", 29) + "😀🎉"
                                     : id == done_id   ? "✓ Done one"
                                     : id == failed_id ? "✗ <i>Failed</i>"
                                                       : " broken";
        EXPECT_EQ(text, expected);
    }
    // Four entries are counted, but only the long-titled project is active; the broken, done and
    // failed entries are not.
    EXPECT_EQ(str(active->text()), "4 project(s), 1 active");
    // The project shown first stays selected through every refresh.
    EXPECT_EQ(view->current_project_id(), active_id);
    EXPECT_EQ(str(combo->currentData().toString()), active_id);
}

class ProjectShownTest : public SlatescopeTest {
protected:
    void SetUp() override
    {
        // The second task depends on the first, and all three exist before make_view, so the
        // window opens on this project.
        project = board.create_project("Release notes", "for 2.0");
        first = *board.add_task(project, "writer", "Draft <b>notes</b> — ünïcode");
        second = *board.add_task(project, "analysis", "Check facts", "", {first});
        third = *board.add_task(project, "code_reviewer", "Review");
        make_view();
        ASSERT_EQ(view->current_project_id(), project);
    }

    std::string project, first, second, third;
};

TEST_F(ProjectShownTest, TaskRowsCarryTheirCellsAndTheFullId)
{
    // 59 letters plus one emoji is exactly 60 code points and is shown unchanged.
    const std::string error60 = repeat("e", 59) + "😀";
    // 61 code points: the cell keeps the first 60 and appends "…", dropping the "<", while the
    // tooltip keeps the full text.
    const std::string error61 = repeat("f", 59) + "😀<";
    board.update_task(project, first, {.status = "done"});
    board.update_task(project, second, {.status = "failed", .error = error61});
    board.update_task(project, third, {.status = "running", .error = error60});

    ASSERT_EQ(table->rowCount(), 3);
    const std::vector<std::string> ids = {first, second, third};
    // Every cell carries the full task id under Qt::UserRole; the id column itself shows only the
    // first 8 characters.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 6; ++column)
            EXPECT_EQ(str(table->item(row, column)->data(Qt::UserRole).toString()), ids[row]);

    EXPECT_EQ(cell(0, Slatescope::COL_TASK_ID), first.substr(0, 8));
    EXPECT_EQ(cell(0, Slatescope::COL_OWNER), "writer");
    EXPECT_EQ(cell(0, Slatescope::COL_STATUS), "✓ done");
    EXPECT_EQ(table->item(0, Slatescope::COL_STATUS)->foreground().color(), QColor("#4caf50"));
    EXPECT_EQ(cell(0, Slatescope::COL_TITLE), "Draft <b>notes</b> — ünïcode");
    EXPECT_EQ(cell(0, Slatescope::COL_ERROR), "");
    EXPECT_TRUE(table->item(0, Slatescope::COL_ERROR)->toolTip().isEmpty());
    const auto stored = board.get_task(project, first);
    // The cell shows the stored ISO timestamp cut to 19 characters, with the 'T' separator at
    // index 10 replaced by a space.
    std::string updated = (*stored)["updated"].get<std::string>().substr(0, 19);
    updated[10] = ' ';
    EXPECT_EQ(cell(0, Slatescope::COL_UPDATED), updated);

    EXPECT_EQ(cell(1, Slatescope::COL_STATUS), "✗ failed");
    EXPECT_EQ(cell(1, Slatescope::COL_ERROR), repeat("f", 59) + "😀…");
    EXPECT_EQ(table->item(1, Slatescope::COL_ERROR)->foreground().color(), QColor("#f44336"));
    EXPECT_EQ(str(table->item(1, Slatescope::COL_ERROR)->toolTip()), error61);
    EXPECT_EQ(cell(2, Slatescope::COL_STATUS), "▶ running");
    EXPECT_EQ(cell(2, Slatescope::COL_ERROR), error60);

    // Done 1, running 1 and failed 1 of 3 give 1 / 3, and 33% is the truncated 33.3.
    EXPECT_EQ(str(stats->text()), "Project: active  |  Total: 3  |  Done: 1  |  Running: 1  |  Pending: 0  |  Failed: 1");
    EXPECT_EQ(str(progress->text()), "Tasks: 1 / 3  (33%)");

    // "ready" counts in the total alone.
    board.update_task(project, third, {.status = "ready"});
    EXPECT_EQ(cell(2, Slatescope::COL_STATUS), "🟢 ready");
    // "ready" is counted as neither running nor pending, so Running drops to 0 while Pending stays
    // 0.
    EXPECT_EQ(str(stats->text()), "Project: active  |  Total: 3  |  Done: 1  |  Running: 0  |  Pending: 0  |  Failed: 1");
}

TEST_F(ProjectShownTest, HandEditedProjectWithoutTasksShowsItsStatusAsStored)
{
    // The file is rewritten by hand without a tasks key, and the signal is emitted directly to
    // reload it.
    std::ofstream(board._path(project), std::ios::trunc)
        << quorix::support::dump_indented(Json{{"project_id", project}, {"title", "hand-edited"}, {"status", "%2 of %1"}});
    emit board.project_changed(QString::fromStdString(project));
    EXPECT_EQ(table->rowCount(), 0);
    // The stored status appears literally, so %-placeholders in it are never filled in.
    EXPECT_EQ(str(stats->text()), "Project: %2 of %1  |  Total: 0  |  Done: 0  |  Running: 0  |  Pending: 0  |  Failed: 0");
    EXPECT_EQ(progress->maximum(), 1);
    EXPECT_EQ(progress->value(), 0);
}

TEST_F(ProjectShownTest, TaskUpdateIsWrittenInPlaceThenReloaded)
{
    // Only the error is set, so the second task's status stays as it was.
    board.update_task(project, second, {.error = "first failure"});
    ASSERT_EQ(cell(1, Slatescope::COL_ERROR), "first failure");

    // Between the in-place step and the reload: watched after the viewer's own slot ran.
    std::vector<std::string> seen;
    QTableWidgetItem* row_item = table->item(1, Slatescope::COL_TASK_ID);
    // Connected after the view's own slot, so Qt calls it after that slot for the same emission;
    // it records what the table holds before any later reload.
    auto connection = QObject::connect(&board, &Blackboard::task_updated, [&] {
        seen.push_back(cell(1, Slatescope::COL_STATUS));
        seen.push_back(cell(1, Slatescope::COL_ERROR));
        seen.push_back(table->item(1, Slatescope::COL_TASK_ID) == row_item ? "same row" : "rebuilt");
    });
    // The empty error clears the stored one.
    board.update_task(project, second, {.status = "running", .error = ""});
    QObject::disconnect(connection);

    // Inside the signal, the status cell is already patched in place from the signal's arguments,
    // in the same item, while the error column still holds the old text.
    EXPECT_EQ(seen, (std::vector<std::string>{"▶ running", "first failure", "same row"}));
    // After the reload the stored state is shown: the cleared error is gone.
    EXPECT_EQ(cell(1, Slatescope::COL_STATUS), "▶ running");
    EXPECT_EQ(cell(1, Slatescope::COL_ERROR), "");

    // An unknown status in a signal: a blank, the status, "#ccc".
    emit board.task_updated(QString::fromStdString(project), QString::fromStdString(first), "");
    EXPECT_EQ(cell(0, Slatescope::COL_STATUS), " ");
    EXPECT_EQ(table->item(0, Slatescope::COL_STATUS)->foreground().color(), QColor("#ccc"));
}

TEST_F(ProjectShownTest, OtherProjectsAndOtherThreads)
{
    // Creating another project does not change the selected one.
    const std::string other = board.create_project("Other");
    ASSERT_EQ(view->current_project_id(), project);
    board.add_task(other, "writer", "Elsewhere");
    board.log_event(other, "main", "elsewhere");
    EXPECT_EQ(table->rowCount(), 3);
    // The other project's log entry must not be the last line of this project's log.
    EXPECT_TRUE(lines(log_text).empty() || lines(log_text).back().find("elsewhere") == std::string::npos);

    // The writers of another thread reach the window through queued signals.
    std::string added;
    // All three writes come from one thread and their queued signals arrive in order, so once the
    // artifact shows up, the new task and the status change have been handled too.
    std::thread worker([&] {
        added = *board.add_task(project, "writer", "From a worker thread");
        board.update_task(project, first, {.status = "done"});
        board.add_artifact(project, "notes", "text", "body", "writer");
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return artifacts->count() == 1; }, 5000));
    EXPECT_EQ(table->rowCount(), 4);
    EXPECT_EQ(cell(3, Slatescope::COL_TITLE), "From a worker thread");
    EXPECT_EQ(cell(0, Slatescope::COL_STATUS), "✓ done");
    // One done out of four tasks gives 25%.
    EXPECT_EQ(str(progress->text()), "Tasks: 1 / 4  (25%)");
}

TEST_F(ProjectShownTest, UnreadableAndDeletedProjectsKeepTheViews)
{
    const std::string other = board.create_project("Other");
    board.add_task(other, "writer", "Only task");
    ASSERT_EQ(view->current_project_id(), project);

    // An entry that cannot be read: selected, but the views keep the previous project.
    std::ofstream(board.data_dir() / "broken.json") << "{ not json";
    view->_refresh_projects();
    combo->setCurrentIndex(combo->findData("broken"));
    // The selection reports the unreadable id while the table still holds the previous project's
    // three rows.
    EXPECT_EQ(view->current_project_id(), "broken");
    EXPECT_EQ(table->rowCount(), 3);
    // Removed so that later refreshes do not list it again.
    std::filesystem::remove(board.data_dir() / "broken.json");

    // The shown project deleted: a change signal for it changes nothing; a refresh moves to the
    // first project left and loads it.
    combo->setCurrentIndex(combo->findData(QString::fromStdString(project)));
    board.delete_project(project);
    emit board.project_changed(QString::fromStdString(project));
    // The deleted project cannot be read, so the old rows stay.
    EXPECT_EQ(table->rowCount(), 3);
    // The selected id is no longer listed, so the refresh selects the first project left, other,
    // and loads its one task.
    view->_refresh_projects();
    EXPECT_EQ(view->current_project_id(), other);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(cell(0, Slatescope::COL_TITLE), "Only task");

    // No project left: an empty selector, and the views keep the last project.
    board.delete_project(other);
    view->_refresh_projects();
    EXPECT_EQ(combo->count(), 0);
    EXPECT_EQ(str(active->text()), "0 project(s), 0 active");
    // With nothing to select, current_project_id still returns the last project instead of
    // becoming empty.
    EXPECT_EQ(view->current_project_id(), other);
    EXPECT_EQ(table->rowCount(), 1);
}

TEST_F(ProjectShownTest, SelectedTaskShowsItsRecordAsIndentedJson)
{
    board.update_task(project, second, {.result = "Ergebnis: grün"});
    table->selectRow(1);
    const auto task = board.get_task(project, second);
    // The detail must match the stored record dumped with an indent of 2.
    const std::string expected = quorix::support::dump_indented(*task, 2, false);
    EXPECT_EQ(str(detail_text->toPlainText()), expected);
    // 2 + 2 + 9 = 13 characters: "{" and a newline, two spaces of indent, then the nine characters
    // of "task_id" in quotes, so task_id is the first key.
    EXPECT_EQ(expected.substr(0, 2 + 2 + 9), "{\n  \"task_id\"");
    // Non-ASCII text appears as UTF-8 characters, not as escapes.
    EXPECT_NE(expected.find("\"result\": \"Ergebnis: grün\""), std::string::npos);
    // The dependency list holds the first task's id, one entry per line at indent 4.
    EXPECT_NE(expected.find("\"dependencies\": [\n    \"" + first + "\"\n  ],"), std::string::npos);

    // Rebuilds and another project's selection leave the detail as it is.
    board.update_task(project, third, {.status = "running"});
    EXPECT_EQ(str(detail_text->toPlainText()), expected);
    // Selecting another row does replace the detail, here with the first task, which has no
    // dependencies.
    table->selectRow(0);
    EXPECT_NE(str(detail_text->toPlainText()).find("\"dependencies\": []"), std::string::npos);
}

TEST_F(ProjectShownTest, ArtifactOpensInAFreedDialogThatSurvivesARebuild)
{
    board.add_artifact(project, "final_answer", "text", "The <b>answer</b>\nline two", "main");
    ASSERT_EQ(artifacts->count(), 1);
    // The entry reads "[type] name  (by author)", with two spaces before the parenthesis.
    EXPECT_EQ(str(artifacts->item(0)->text()), "[text] final_answer  (by main)");

    // The signal is emitted directly instead of simulating a double click.
    emit artifacts->itemDoubleClicked(artifacts->item(0));
    // The dialog is a child of the window, which is why it can be found here.
    auto dialogs = view->findChildren<QDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    QPointer<QDialog> dialog = dialogs[0];
    EXPECT_TRUE(dialog->isModal() || dialog->windowModality() != Qt::NonModal);
    EXPECT_EQ(str(dialog->windowTitle()), "Artifact: final_answer");
    EXPECT_EQ(dialog->size(), QSize(700, 500));
    auto* text = dialog->findChild<QPlainTextEdit*>();
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(str(text->toPlainText()), "The <b>answer</b>\nline two");

    // The list is rebuilt (its items freed) while the dialog is up.
    board.add_artifact(project, "second", "code", "x", "coder");
    ASSERT_EQ(artifacts->count(), 2);
    EXPECT_EQ(str(text->toPlainText()), "The <b>answer</b>\nline two");

    QTest::mouseClick(dialog->findChild<QPushButton*>(), Qt::LeftButton);
    // The dialog is gone only after deferred deletes are processed, so closing it schedules
    // deletion rather than keeping it as a child.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());

    // An artifact without name or content: "?" in the list, an empty title and text.
    std::ofstream(board._path(project), std::ios::trunc)
        << quorix::support::dump_indented(Json{{"project_id", project}, {"title", "hand-edited"}, {"status", "active"}, {"artifacts", {Json::object()}}});
    // Setting the status through the board makes the view reload the hand-written file, and the
    // list shows the lone artifact.
    board.update_project_status(project, "active");
    ASSERT_EQ(artifacts->count(), 1);
    // A missing type and author leave empty text; a missing name shows as "?".
    EXPECT_EQ(str(artifacts->item(0)->text()), "[] ?  (by )");
    emit artifacts->itemDoubleClicked(artifacts->item(0));
    // An empty record opens nothing.
    EXPECT_TRUE(view->findChildren<QDialog*>().empty());
}

TEST_F(ProjectShownTest, ProjectLogLiveLinesAndGlobalActivity)
{
    // Project log lines carry a full date and time, while the activity feed shows only the time.
    const std::regex stored(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] main: planned)");
    const std::regex live_local(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] writer: <b>drafting</b>)");
    const std::regex activity(R"(\[\d\d:\d\d:\d\d\] user: asked)");

    board.log_event(project, "main", "planned");
    ASSERT_FALSE(lines(log_text).empty());
    // Right after logging, the line starts with 19 characters in brackets.
    EXPECT_TRUE(std::regex_match(lines(log_text).back(), std::regex(R"(\[.{19}\] main: planned)")));

    board.add_global_log("user", "asked");
    ASSERT_EQ(lines(global_log).size(), 1u);
    EXPECT_TRUE(std::regex_match(lines(global_log)[0], activity));

    // A reload shows the stored stamps: UTC as stored, to the second.
    board.update_project_status(project, "done");
    const auto logs = (*board.get_project(project))["logs"];
    ASSERT_EQ(lines(log_text).size(), logs.size());
    // The stamp is cut to 19 characters and its 'T' replaced by a space, matching the reloaded
    // line.
    std::string stamp = logs.back()["timestamp"].get<std::string>().substr(0, 19);
    stamp[10] = ' ';
    EXPECT_EQ(lines(log_text).back(), "[" + stamp + "] main: planned");
    EXPECT_TRUE(std::regex_match(lines(log_text).back(), stored));

    // Live lines arrive from another thread too; the activity feed keeps its lines.
    std::thread worker([&] { board.log_event(project, "writer", "<b>drafting</b>"); });
    worker.join();
    // The live line keeps its markup as typed, and the wait ends once it becomes the last line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::regex_match(lines(log_text).back(), live_local); }, 5000));
    // Project log lines never enter the activity feed.
    EXPECT_EQ(lines(global_log).size(), 1u);
}

}  // namespace
