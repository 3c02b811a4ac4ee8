#include <sys/stat.h>

#include <fstream>

#include <QElapsedTimer>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "quorix/agents/switchyard.h"
#include "quorix/host/app_context.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "harness/temp_dir.h"
#include "progress_text.h"
#include "quorix/support/text.h"
#include "stored_hub_log.h"
#include "viewers.h"

using namespace quorix;
using namespace quorix::agents;

namespace {

std::string line_of(const std::string& sender, const std::string& receiver, const std::string& task)
{
    return AgentMessage::create({.sender = sender, .receiver = receiver, .msg_type = "task", .task = task})->to_line();
}

void write_lines(const std::filesystem::path& file, const std::vector<std::string>& lines)
{
    support::make_dirs(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
}

}  // namespace

// A progress line of a text of megabytes is made from a window at its start: it must be the line
// the whole text gives, whatever the window's end cuts through.
TEST(ProgressText, ALongTextShowsWhatTheWholeTextWould)
{
    const std::string filler(std::size_t{1} << 20, 'z');
    struct Case {
        const char* name;
        std::string text;
    };
    std::string emoji, accents, controls;
    for (int i = 0; i < 300; ++i) emoji += "\U0001F600";
    for (int i = 0; i < 300; ++i) accents += "a\u00e9";
    for (int i = 0; i < 300; ++i) controls += "\x1b[31m\n\t\r\xff";
    const Case cases[] = {
        {"plain", "Write the parser " + filler},
        {"leading blanks", std::string(10000, ' ') + "\n\t" + filler},
        {"four-byte characters", emoji + filler},
        {"two-byte characters", accents + filler},
        {"controls and bytes that are not UTF-8", controls + filler},
        {"blanks up to a short end", std::string(2000, ' ') + "end" + std::string(std::size_t{1} << 20, ' ')},
        {"blanks inside", "a" + std::string(5000, ' ') + "b" + filler},
    };
    for (const Case& c : cases) {
        for (const std::size_t cut : {1u, 2u, 40u, 100u}) {
            const std::string whole = app::one_line(c.text);  // uncut: the whole text made flat
            const std::string expected =
                support::code_points(whole) <= cut ? whole : support::cut_code_points(whole, cut - 1) + "…";
            EXPECT_EQ(app::one_line(c.text, cut), expected) << c.name << ", cut " << cut;
        }
    }
}

TEST(StoredHubLog, KeepsTheMessagesOfTheNewestLinesAndSkipsDamagedOnes)
{
    tests::TempDir dir;
    const auto file = dir.path() / "messages.ndjson";
    EXPECT_TRUE(app::read_stored_hub_log(file, 10).empty());  // no file
    const auto pipe = dir.path() / "pipe.ndjson";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_TRUE(app::read_stored_hub_log(pipe, 10).empty());  // a named pipe, not waited on

    std::string bad_utf8 = line_of("writer", "main", "caf\xc3\xa9");
    bad_utf8.replace(bad_utf8.find("caf\xc3\xa9"), 5, "caf\xff");
    write_lines(file, {line_of("user", "main", "oldest"), "{not json", "", R"({"id": "x", "sender": "a"})",
                       "[1, 2]", bad_utf8, line_of("main", "writer", "newest")});

    const auto all = app::read_stored_hub_log(file, 100);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->payload_text("task"), "oldest");
    EXPECT_EQ(all[1]->payload_text("task"), "caf\xef\xbf\xbd");  // repaired where it came in
    EXPECT_EQ(all[2]->payload_text("task"), "newest");
    EXPECT_EQ(all[2]->status(), "pending");

    const auto newest = app::read_stored_hub_log(file, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[1]->payload_text("task"), "newest");
}

TEST(StoredHubLog, ReloadEndsWhenTheHubHasAnnouncedEveryMessage)
{
    // The routing thread routes the first messages while the later ones are still being sent;
    // the reload must see their announcements too rather than wait for its time limit.
    tests::TempDir dir;
    Switchyard hub(dir.path());
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) lines.push_back(line_of("user", "main", "task " + std::to_string(i)));
    write_lines(hub.log_file(), lines);
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(app::reload_hub_log(hub, std::chrono::seconds(30)), 500u);
    EXPECT_LT(took.elapsed(), 15000);
}

// What `quorix view` does: the stored hub log goes through the process's hub again, then the
// windows open and the message hub viewer lists it.
TEST(ViewerWindows, MessageHubViewerListsTheStoredHubLog)
{
    Switchyard& hub = Switchyard::instance();  // under the fresh HOME of the test program
    std::vector<std::string> lines;
    for (int i = 0; i < 520; ++i) lines.push_back(line_of(i % 2 ? "writer" : "user", "main", "task " + std::to_string(i)));
    write_lines(hub.log_file(), lines);

    EXPECT_EQ(app::reload_hub_log(hub), 520u);
    EXPECT_FALSE(hub.persistent_log_enabled());
    EXPECT_EQ(support::read_file(hub.log_file())->size(), [&] {
        std::size_t size = 0;
        for (const auto& line : lines) size += line.size() + 1;
        return size;
    }());

    host::AppContext context;
    app::ViewerWindows viewers(&context);
    viewers.open();
    QWidget* wirescope = nullptr;
    for (const auto& [name, window] : viewers.windows())
        if (name == "wirescope") wirescope = window;
    ASSERT_NE(wirescope, nullptr);
    EXPECT_EQ(wirescope->windowTitle(), "Message Hub Viewer");
    auto* table = wirescope->findChild<QTableWidget*>("table");
    ASSERT_EQ(table->rowCount(), 500);
    EXPECT_EQ(table->item(0, 1)->text(), "user");          // line 20 is the oldest of the newest 500
    EXPECT_EQ(table->item(499, 4)->text(), "done");        // routed again, to nobody
    EXPECT_EQ(wirescope->findChild<QLabel*>("status_label")->text(), "500 messages");
    viewers.close_all();
}
