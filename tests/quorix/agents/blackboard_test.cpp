/*
 * Exercises Blackboard, a Qt object that keeps each project as an indented JSON file in its data
 * directory, holds an agent status board and a global activity log, and announces every change
 * through signals. Each test gets a fresh temporary directory and its own board through
 * BlackboardTest; the fixture's helpers read and write the project files directly to stand for
 * edits made behind the board's back. SignalLog turns every signal into one text line, so tests
 * can compare the exact order of emissions. The cases cover file naming and unreadable files,
 * stale temporary files, the kept parses and their bounds, failed saves, tasks and dependency
 * promotion, locking across threads, the capped logs and the summary views.
 */
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "quorix/agents/blackboard.h"
#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/paths.h"

using namespace quorix;
using namespace quorix::agents;
namespace fs = std::filesystem;

namespace {

// The keys of a record in their stored order.
std::vector<std::string> keys_of(const Json& record)
{
    // Keeps the map's stored order, so tests can check the key order of records written by the
    // board.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    return keys;
}

// Every signal of a blackboard as one line each, in emission order.
struct SignalLog {
    // One line per signal received, in emission order; tests clear it to look at one step at a
    // time.
    std::vector<std::string> lines;

    // The connections have no receiver object, so they stay connected as long as the board lives
    // and hold this log's address; the log must exist whenever the board emits.
    explicit SignalLog(Blackboard& board)
    {
        auto add = [this](std::string line) { lines.push_back(std::move(line)); };
        // Turns a QString into std::string so that lines compare with plain texts.
        auto s = [](const QString& text) { return text.toStdString(); };
        QObject::connect(&board, &Blackboard::project_created,
                         [=](const QString& p) { add("project_created " + s(p)); });
        QObject::connect(&board, &Blackboard::task_added,
                         [=](const QString& p, const QString& t) { add("task_added " + s(p) + " " + s(t)); });
        QObject::connect(&board, &Blackboard::task_updated, [=](const QString& p, const QString& t, const QString& st) {
            add("task_updated " + s(p) + " " + s(t) + " " + s(st));
        });
        QObject::connect(&board, &Blackboard::artifact_added,
                         [=](const QString& p, const QString& a) { add("artifact_added " + s(p) + " " + s(a)); });
        QObject::connect(&board, &Blackboard::project_changed,
                         [=](const QString& p) { add("project_changed " + s(p)); });
        QObject::connect(&board, &Blackboard::log_event_added,
                         [=](const QString& p, const QString& a, const QString& e) {
                             add("log_event_added " + s(p) + " " + s(a) + " " + s(e));
                         });
        // The record is printed on one line with dump_line, so the line shows exactly the map the
        // signal carried.
        QObject::connect(&board, &Blackboard::agent_status_updated, [=](const QString& n, const Json& record) {
            add("agent_status_updated " + s(n) + " " + support::dump_line(record));
        });
        QObject::connect(&board, &Blackboard::global_log_added,
                         [=](const QString& a, const QString& e) { add("global_log_added " + s(a) + " " + s(e)); });
    }
};

// Members are built in declaration order: the temporary directory exists before the board is made
// inside it, and outlives the board on teardown.
class BlackboardTest : public ::testing::Test {
protected:
    tests::TempDir dir;
    Blackboard board{dir.path() / "blackboard"};

    // A path inside the board's data directory, for files a test writes or inspects directly.
    fs::path file(const std::string& name) const { return board.data_dir() / name; }

    // Goes through _path so the project id maps to a file name the same way the board maps it;
    // "<missing>" stands in for a file that cannot be read.
    std::string file_text(const std::string& project_id) const
    {
        return support::read_file(board._path(project_id)).value_or("<missing>");
    }

    void write_raw(const std::string& name, const std::string& bytes) const
    {
        // Binary mode writes the bytes exactly as given, including ones that are not valid UTF-8.
        std::ofstream(file(name), std::ios::binary) << bytes;
    }

    // A project file written by hand, for records the store itself never makes.
    void write_record(const std::string& name, const Json& record) const
    {
        // Written with the same indented form the board uses, so only the record's content differs
        // from a board-written file.
        write_raw(name + ".json", support::dump_indented(record));
    }

    std::string task_status(const std::string& project_id, const std::string& task_id) const
    {
        // value() throws std::bad_optional_access if the task is absent, which fails the test at
        // that point.
        return board.get_task(project_id, task_id).value()["status"].get<std::string>();
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Projects and their files

TEST_F(BlackboardTest, NewProjectFileHasTheExactTextForm)
{
    // Microsecond 890 shows in the file as .000890, with an explicit +00:00 offset.
    support::FixedClock clock(support::make_utc(2026, 3, 4, 5, 6, 7, 890));
    SignalLog emitted(board);
    // The title holds non-ASCII letters, an emoji and quotes; the description holds a newline,
    // control character 0x01 and a backslash, to check escaping.
    const std::string id = board.create_project("Plan ü 😀 \"q\"", "line1\nline2\x01\\");

    const std::string expected = "{\n"
                                 "  \"project_id\": \"" + id + "\",\n"
                                 "  \"title\": \"Plan ü 😀 \\\"q\\\"\",\n"
                                 "  \"description\": \"line1\\nline2\\u0001\\\\\",\n"
                                 "  \"status\": \"active\",\n"
                                 "  \"created\": \"2026-03-04T05:06:07.000890+00:00\",\n"
                                 "  \"updated\": \"2026-03-04T05:06:07.000890+00:00\",\n"
                                 "  \"tasks\": [],\n"
                                 "  \"artifacts\": [],\n"
                                 "  \"logs\": []\n"
                                 "}";
    EXPECT_EQ(file_text(id), expected);
    EXPECT_EQ(board._path(id).filename().string(), id + ".json");
    // Creating a project emits project_created alone, with no project_changed.
    EXPECT_EQ(emitted.lines, std::vector<std::string>{"project_created " + id});

    // The description defaults to an empty text, and the second project takes the same fixed time.
    const std::string bare = board.create_project("Only a title");
    EXPECT_EQ(board.get_project(bare).value()["description"], "");
    EXPECT_EQ(board.get_project(bare).value()["created"], "2026-03-04T05:06:07.000890+00:00");
}

// Only Unicode letters, decimal digits and the hyphen reach the file name; dots, slashes,
// underscores, whitespace and symbols are dropped, so every id names a file directly inside
// data_dir.
TEST_F(BlackboardTest, FileNameKeepsOnlyLettersDigitsAndHyphen)
{
    struct Case {
        const char* id;
        const char* file;
    };
    const Case cases[] = {
        {"../x", "x.json"},
        {"../../etc/passwd", "etcpasswd.json"},
        {"a/b", "ab.json"},
        {"ab_c.d/e", "abcde.json"},
        {"a b\t\n", "ab.json"},
        {"Ünïcode-名前", "Ünïcode-名前.json"},
        {"Ωμέγα١٢٣", "Ωμέγα١٢٣.json"},  // Greek letters, Arabic-Indic digits
        {"x😀✓", "x.json"},             // symbols are neither letters nor digits
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e.json"},
    };
    for (const auto& c : cases) {
        // Each case is checked for both the file name and that the file sits in data_dir itself.
        const fs::path path = board._path(c.id);
        EXPECT_EQ(path.filename().string(), c.file) << c.id;
        EXPECT_EQ(path.parent_path(), board.data_dir()) << c.id;
    }

    // Two ids that differ only in dropped characters share one file.
    write_record("ab", {{"project_id", "ab"}, {"title", "shared"}});
    // "a.b" and "a/b" both name ab.json, whose record id is "ab", and the record is read as
    // theirs.
    EXPECT_EQ(board.get_project("a.b").value()["title"], "shared");
    EXPECT_EQ(board.get_project("a/b").value()["title"], "shared");
}

// Six kinds of unreadable file, each read as an absent project; only some of them log a warning.
TEST_F(BlackboardTest, UnreadableProjectFilesReadAsAbsent)
{
    struct Case {
        const char* id;
        const char* bytes;  // nullptr: a directory of that name
        const char* warning;
    };
    // No file and a file holding null read as absent silently; a parse error, Latin-1 bytes, a
    // directory and a number too large for a double (1e400) each give one warning starting
    // "Blackboard.get_project: ".
    const Case cases[] = {
        {"missing", "", ""},
        {"null", "null", ""},  // parses, but holds nothing
        {"broken", "{\"title\": ", "Blackboard.get_project: "},
        {"latin1", "{\"project_id\": \"latin1\", \"title\": \"caf\xe9\", \"status\": \"active\"}",
         "Blackboard.get_project: "},
        {"folder", nullptr, "Blackboard.get_project: "},
        {"overflow", "{\"project_id\": \"overflow\", \"tasks\": [], \"size\": 1e400}", "Blackboard.get_project: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A null byte pointer means a directory with the file's name; an empty text means nothing
        // is written at all.
        if (!c.bytes) fs::create_directory(file(std::string(c.id) + ".json"));
        else if (*c.bytes) write_raw(std::string(c.id) + ".json", c.bytes);
        // The capture records log lines only while it is in scope, so each case sees only its own
        // warnings.
        support::LogCapture capture;
        EXPECT_FALSE(board.get_project(c.id));
        if (*c.warning) {
            ASSERT_EQ(capture.records().size(), 1u);
            EXPECT_EQ(capture.records()[0].level, spdlog::level::warn);
            EXPECT_EQ(capture.records()[0].text.rfind(c.warning, 0), 0u) << capture.records()[0].text;
        } else {
            EXPECT_TRUE(capture.records().empty());
        }
        // What a viewer calls on such a project answers "absent" instead of throwing.
        EXPECT_FALSE(board.get_project_summary(c.id));
        // read_entry answers absent for the summary and for its default entry alike.
        EXPECT_FALSE(board.read_entry(c.id, "summary"));
        EXPECT_FALSE(board.read_entry(c.id));
        EXPECT_FALSE(board.get_task(c.id, "t"));
        EXPECT_TRUE(board.list_tasks(c.id).empty());
        // Writers on such a project return empty or false instead of creating a new file over it.
        EXPECT_FALSE(board.add_task(c.id, "writer", "t"));
        EXPECT_FALSE(board.update_task(c.id, "t", {.status = "done"}));
    }
    // The active project list skips the unreadable files rather than failing on them.
    EXPECT_NO_THROW(EXPECT_TRUE(board.get_active_projects().empty()));
}

// Only names of the form dot, project file name, dot, eight hex digits, ".tmp" that are also old
// get removed; a fresh file of that form, a non-hex or missing suffix, a missing leading dot and
// other files all stay.
TEST_F(BlackboardTest, StaleTemporaryFilesOfSavesAreRemovedAtStart)
{
    // A crash between writing a save's temporary file and renaming it leaves the file behind. The
    // next start removes those of its own naming once they are old enough that no live save (of
    // another process on the same directory) can still own them.
    const fs::path where = dir.path() / "crashed";
    // A separate directory, so the fixture's own board has already started before these files
    // exist.
    support::make_dirs(where);
    // Ten minutes back on the clock that file times use, old enough to count as stale here.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    const std::vector<std::string> stale = {".0f8fad5b-d9cb-469f-a165-70867728950e.json.1a2b3c4d.tmp",
                                            ".x.json.deadbeef.tmp"};
    const std::vector<std::string> kept = {".fresh.json.1a2b3c4d.tmp", ".x.json.nothex!!.tmp", ".x.json.tmp",
                                           "x.json.1a2b3c4d.tmp", "notes.txt", "p.json"};
    for (const auto& name : stale) {
        std::ofstream(where / name) << "{";
        fs::last_write_time(where / name, old);
    }
    for (const auto& name : kept) {
        std::ofstream(where / name) << "{";
        // The fresh temporary file keeps its current write time, so its age alone keeps it.
        if (name != ".fresh.json.1a2b3c4d.tmp") fs::last_write_time(where / name, old);
    }
    // Constructing a board on the directory is what runs the cleanup.
    Blackboard started{where};
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(where / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(where / name)) << name;
}

// A file whose record has another id, no id, or a number as its id reads as absent, and no writer
// touches it.
TEST_F(BlackboardTest, ARecordOfAnotherIdOrOfNoneIsUnreadable)
{
    // Writers save to the file that the record's own id names: a file holding another project's
    // record (copied by hand, say) would make every update of it overwrite that other project.
    const std::string other = board.create_project("other");
    // Kept to prove at the end that nothing written through the copies reached the real project's
    // file.
    const std::string other_text = file_text(other);
    const Json copied = board.get_project(other).value();
    // copy.json holds the other project's record, id included.
    write_record("copy", copied);
    Json no_id = copied;
    no_id.erase("project_id");
    write_record("noid", no_id);
    Json number_id = copied;
    number_id["project_id"] = 7;
    // The id 7 as a number does not match the file name "7", which is a text.
    write_record("7", number_id);

    // Each bad file reads as absent with exactly one warning.
    for (const char* id : {"copy", "noid", "7"}) {
        SCOPED_TRACE(id);
        support::LogCapture capture;
        EXPECT_FALSE(board.get_project(id));
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].level, spdlog::level::warn);
        EXPECT_EQ(capture.records()[0].text.rfind("Blackboard.get_project: ", 0), 0u) << capture.records()[0].text;

        // Every writer below must leave these bytes as they are and not throw.
        const std::string before = file_text(id);
        EXPECT_NO_THROW(EXPECT_FALSE(board.update_project_status(id, "failed")));
        EXPECT_NO_THROW(board.log_event(id, "writer", "hello"));
        EXPECT_NO_THROW(EXPECT_FALSE(board.add_task(id, "writer", "t")));
        EXPECT_NO_THROW(EXPECT_FALSE(board.add_artifact(id, "n", "text", "c", "writer")));
        // resolve_ready_tasks finds nothing to promote in an unreadable project.
        EXPECT_NO_THROW(EXPECT_TRUE(board.resolve_ready_tasks(id).empty()));
        EXPECT_EQ(file_text(id), before);
    }
    // The project whose record was copied is untouched by all those writes.
    EXPECT_EQ(file_text(other), other_text);
    EXPECT_EQ(board.get_project(other).value()["title"], "other");
}

// Listing goes by file name: a.json counts even though its content is no valid project, while
// b.txt and the temporary file do not.
TEST_F(BlackboardTest, ListProjectsNamesJsonFilesOnly)
{
    EXPECT_TRUE(board.list_projects().empty());
    write_raw("a.json", "{}");
    write_raw("b.txt", "{}");
    write_raw(".a.json.1234abcd.tmp", "{");  // a temporary file left by a crash
    const std::string id = board.create_project("p");
    // Five more saves of the same project, to check that saves leave nothing behind.
    for (int i = 0; i < 5; ++i) board.log_event(id, "x", "saved again");

    std::vector<std::string> listed = board.list_projects();
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected{"a", id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // Saves leave no temporary file of their own behind.
    EXPECT_EQ(support::list_files(board.data_dir(), "*.tmp").size(), 0u);
    // Four entries: a.json, b.txt, the crash's dot-named temporary file and the project file.
    // list_files above does not report that dot-named file, so the directory count is what shows
    // no save left a file of its own.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(board.data_dir())) ++entries;
    EXPECT_EQ(entries, 4u);
}

// The status is checked before the project is looked up or read: "archived", "Done" and the empty
// text throw, and the file and signals stay as they were.
TEST_F(BlackboardTest, ProjectStatusChecksTheStatusFirst)
{
    const std::string id = board.create_project("p");
    const std::string before = file_text(id);
    SignalLog emitted(board);
    for (const char* status : {"archived", "Done", ""}) {
        try {
            board.update_project_status(id, status);
            ADD_FAILURE() << "no error for " << status;
        } catch (const InvalidValueError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Invalid project status '") + status + "'");
        }
    }
    // A valid status for a missing project returns false and creates no file.
    EXPECT_FALSE(board.update_project_status("nope", "done"));
    EXPECT_FALSE(fs::exists(file("nope.json")));
    EXPECT_EQ(file_text(id), before);
    EXPECT_TRUE(emitted.lines.empty());

    // "done" given twice in a row still counts as an update.
    for (const char* status : {"done", "done", "active", "failed"}) {
        const std::string updated = board.get_project(id).value()["updated"];
        EXPECT_TRUE(board.update_project_status(id, status));
        const Json project = board.get_project(id).value();
        EXPECT_EQ(project["status"], status);
        EXPECT_NE(project["updated"], updated);  // stamped even when the status stays
    }
    // One project_changed per successful call, four in all.
    EXPECT_EQ(emitted.lines, std::vector<std::string>(4, "project_changed " + id));
}

TEST_F(BlackboardTest, DeleteProjectRemovesTheFileSilently)
{
    const std::string id = board.create_project("p");
    SignalLog emitted(board);
    // The second delete finds no file and returns false; neither call emits anything.
    EXPECT_TRUE(board.delete_project(id));
    EXPECT_FALSE(board.delete_project(id));
    EXPECT_FALSE(board.get_project(id));
    EXPECT_TRUE(board.list_projects().empty());

    // A directory of a project's name is no project file: left in place, even when empty.
    fs::create_directory(file("folder.json"));
    // A directory carrying a project file's name is not removed, and delete reports false.
    EXPECT_FALSE(board.delete_project("folder"));
    EXPECT_TRUE(fs::is_directory(file("folder.json")));
    EXPECT_TRUE(emitted.lines.empty());
}

// Each edit lands on a file the blackboard has just written and read back, so a kept parse of the
// old text exists; every reader and writer must see the file as it is now.
TEST_F(BlackboardTest, EditsBehindTheBlackboardsBackAreSeenAtOnce)
{
    // title is the expected title after the edit, or null when the project must read as absent;
    // warns says whether one warning is logged.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> edit;
        const char* title;  // nullptr: the project reads as absent
        bool warns;
    };
    // The file is rewritten in place; in the "same size" case its length does not change, so a
    // kept parse must not be reused just because the file looks the same from outside.
    const auto rewrite_in_place = [](const std::string& from, const std::string& to) {
        return [=](const fs::path& path) {
            std::string text = support::read_file(path).value();
            text.replace(text.find(from), from.size(), to);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;  // same file, same instant
        };
    };
    const Case cases[] = {
        {"same size", rewrite_in_place("\"title\": \"aaaa\"", "\"title\": \"bbbb\""), "bbbb", false},
        {"longer", rewrite_in_place("\"title\": \"aaaa\"", "\"title\": \"longer\""), "longer", false},
        {"replaced by rename",
         [](const fs::path& path) {
             // The record text is edited the same way as in the other cases, but saved through an
             // atomic write so a new file takes the old path.
             std::string text = support::read_file(path).value();
             text.replace(text.find("aaaa"), 4, "cccc");
             support::write_file_atomic(path, text);
         },
         "cccc", false},
        {"deleted", [](const fs::path& path) { fs::remove(path); }, nullptr, false},
        {"null", [](const fs::path& path) { std::ofstream(path, std::ios::trunc) << "null"; }, nullptr, false},
        {"not UTF-8", rewrite_in_place("\"title\": \"aaaa\"", "\"title\": \"caf\xe9\""), nullptr, true},
        {"directory",
         [](const fs::path& path) {
             // Removing the file and making a directory of the same name gives a path that cannot
             // be read as a file.
             fs::remove(path);
             fs::create_directory(path);
         },
         nullptr, true},
    };
    // Each case makes its own project and reads it once after adding a task, so a parse of the old
    // text is kept before the edit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = board.create_project("aaaa");
        const std::string task_id = board.add_task(id, "writer", "t").value();
        ASSERT_EQ(board.get_project(id).value()["title"], "aaaa");
        c.edit(board._path(id));
        support::LogCapture capture;
        const auto project = board.get_project(id);
        EXPECT_EQ(capture.records().size(), c.warns ? 1u : 0u);
        if (!c.title) {
            EXPECT_FALSE(project);
            // A writer on a project that now reads as absent returns false and does not bring the
            // old record back.
            EXPECT_FALSE(board.update_task(id, task_id, {.status = "done"}));
            continue;
        }
        ASSERT_TRUE(project);
        EXPECT_EQ((*project)["title"], c.title);
        // A writer starts from the edited file too, and keeps the edit.
        EXPECT_TRUE(board.update_task(id, task_id, {.status = "done"}));
        // The update started from the edited text, so the new title survives the save.
        EXPECT_EQ(board.get_project(id).value()["title"], c.title);
        EXPECT_EQ(task_status(id, task_id), "done");
    }
}

// parsed_cache_cap of 1 forces the kept parse to change on every switch between the two projects.
// Each reader gets its own copy, so changing a returned Json never reaches what later readers see.
TEST_F(BlackboardTest, ReadersGetTheirOwnCopiesAndFewKeptParsesChangeNothing)
{
    // A cap of one: every switch between the two projects drops the other's kept parse.
    Blackboard small{dir.path() / "small", {.parsed_cache_cap = 1}};
    // The same steps run on the default board and on the one-entry board, and must give the same
    // answers.
    for (Blackboard* store : {&board, &small}) {
        const std::string a = store->create_project("a");
        const std::string b = store->create_project("b");
        for (int round = 0; round < 3; ++round) {
            // first is the caller's copy; the title change and pushed task below stay in it.
            auto first = store->get_project(a).value();
            first["title"] = "changed by a caller";
            first["tasks"].push_back(1);
            EXPECT_EQ(store->get_project(b).value()["title"], "b");
            const auto again = store->get_project(a).value();
            EXPECT_EQ(again["title"], "a");
            EXPECT_TRUE(again["tasks"].empty());
        }
        // After the delete the project reads as absent even if its parse was kept, while the other
        // project still reads.
        EXPECT_TRUE(store->delete_project(a));
        EXPECT_FALSE(store->get_project(a));
        EXPECT_EQ(store->get_project(b).value()["title"], "b");
    }
}

// A writer call that changes nothing puts back the record it read, so parsed_cache_use still
// counts one kept file.
TEST_F(BlackboardTest, AWriterThatChangesNothingLeavesTheParseKept)
{
    const std::string id = board.create_project("p");
    // "elsewhere" names no task, so this task can never be promoted.
    const std::string waiting = board.add_task(id, "writer", "t", "", {"elsewhere"}).value();
    ASSERT_EQ(board.parsed_cache_use().files, 1u);
    // Nothing to promote, no such task: the record read for the change goes back as it was.
    EXPECT_TRUE(board.resolve_ready_tasks(id).empty());
    // Neither a promotion with nothing to promote nor an update of a missing task drops the kept
    // parse.
    EXPECT_EQ(board.parsed_cache_use().files, 1u);
    EXPECT_FALSE(board.update_task(id, "no-such-task", {.status = "done"}));
    EXPECT_EQ(board.parsed_cache_use().files, 1u);
    EXPECT_EQ(task_status(id, waiting), "pending");

    // What went back is the parse of the bytes read then: an edit made afterwards is still seen.
    Json edited = board.get_project(id).value();
    // Written with an atomic write, so the new file replaces the one whose parse was put back.
    edited["title"] = "edited outside";
    support::write_file_atomic(file(id + ".json"), edited.dump());
    EXPECT_EQ(board.get_project(id).value()["title"], "edited outside");
}

TEST_F(BlackboardTest, KeptParsesStayWithinTheirByteBound)
{
    // The default byte bound is 4 MiB, 4 << 20.
    EXPECT_EQ(BlackboardLimits{}.parsed_cache_bytes, 4u << 20);
    // Projects of about 100 KB each (long artifacts exist): a bound of 256 KiB keeps two or so,
    // however many fit under the count cap.
    Blackboard bounded{dir.path() / "bounded", {.parsed_cache_bytes = 256 << 10}};
    // Each project carries a 100,000-byte artifact. The bound is 262,144 bytes (256 << 10), so two
    // such projects fit and three (over 300,000 bytes) do not, whatever the count cap.
    const std::string body(100'000, 'x');
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(bounded.create_project("p" + std::to_string(i)));
        bounded.add_artifact(ids.back(), "draft", "text", body, "writer");
    }
    // Every project still reads in full, whether its parse was kept or read anew.
    for (const auto& id : ids) EXPECT_EQ(bounded.get_project(id).value()["artifacts"][0]["content"], body);
    const auto use = bounded.parsed_cache_use();
    // Kept parses stay under the byte bound, at least one is kept, and not all eight fit.
    EXPECT_LE(use.bytes, 256u << 10);
    EXPECT_GE(use.files, 1u);
    EXPECT_LT(use.files, 8u);

    // A project larger than the whole bound is never kept, and still reads and writes as usual.
    Blackboard tiny{dir.path() / "tiny", {.parsed_cache_bytes = 1000}};
    // The 1000-byte bound is smaller than this single project, so nothing is ever kept, as the
    // zero counts show.
    const std::string big = tiny.create_project("big");
    tiny.add_artifact(big, "draft", "text", body, "writer");
    EXPECT_EQ(tiny.get_project(big).value()["artifacts"][0]["content"], body);
    EXPECT_EQ(tiny.parsed_cache_use().files, 0u);
    EXPECT_EQ(tiny.parsed_cache_use().bytes, 0u);
}

// With the data directory gone, create_project still returns an id and emits project_created, but
// the save fails: one error line starting "Blackboard._save: ", and the project reads as absent.
TEST_F(BlackboardTest, FileErrorsWhileSavingAreLoggedAndSwallowed)
{
    fs::remove_all(board.data_dir());
    SignalLog emitted(board);
    support::LogCapture capture;
    const std::string id = board.create_project("p");
    EXPECT_EQ(emitted.lines, std::vector<std::string>{"project_created " + id});
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, spdlog::level::err);
    EXPECT_EQ(capture.records()[0].text.rfind("Blackboard._save: ", 0), 0u);
    EXPECT_FALSE(board.get_project(id));
    EXPECT_FALSE(fs::exists(board.data_dir()));  // never made again behind the caller's back
    // Swallowed, but counted, so a host can tell that the files lack changes.
    EXPECT_EQ(board.save_failures(), 1u);
    // Each failed save adds one to the count.
    board.create_project("q");
    EXPECT_EQ(board.save_failures(), 2u);
}

// needed_save runs the call and returns its result; when a save failed on this thread during the
// call, it throws LostSaveError naming the purpose and the data directory instead.
TEST_F(BlackboardTest, ANeededSaveThatFailsOnThisThreadIsRaisedWithItsError)
{
    const std::string id = board.create_project("p");
    // The save succeeds here, so the call's result comes back unchanged.
    EXPECT_TRUE(needed_save("the task", [&] { return board.add_task(id, "writer", "t"); }).has_value());

    fs::remove_all(board.data_dir());
    // A failure on another thread is that thread's: this thread's watch does not see it.
    const Blackboard::SaveWatch watch;
    // The failure on the other thread raises the board-wide count but is not seen by the watch
    // made on this thread.
    std::thread([&] { board.create_project("elsewhere"); }).join();
    EXPECT_EQ(board.save_failures(), 1u);
    EXPECT_FALSE(watch.failure());

    try {
        needed_save("the promotion", [&] { return board.create_project("here"); });
        ADD_FAILURE() << "no LostSaveError";
    } catch (const LostSaveError& error) {
        const std::string text = error.what();
        // The text starts with the purpose given to needed_save, followed by the error in
        // parentheses.
        EXPECT_EQ(text.rfind("the blackboard could not save the promotion (", 0), 0u) << text;
        EXPECT_NE(text.find(board.data_dir().string()), std::string::npos) << text;
    }
    // The watch made earlier on this thread now sees the failure from needed_save's call.
    EXPECT_TRUE(watch.failure().has_value());
}

// Texts that are not valid UTF-8 (a 0xff byte, a lone 0xc3 lead byte) throw Json::type_error when
// the record is written out; the file and the signals stay as they were.
TEST_F(BlackboardTest, ValueJsonCannotHoldFailsTheWriteAndLeavesTheFile)
{
    const std::string id = board.create_project("p");
    const std::string task = board.add_task(id, "writer", "t").value();
    const std::string before = file_text(id);
    SignalLog emitted(board);
    EXPECT_THROW(board.update_task(id, task, {.status = "done", .result = "bad \xff byte"}), Json::type_error);
    EXPECT_THROW(board.add_artifact(id, "n", "text", "\xc3", "writer"), Json::type_error);
    EXPECT_EQ(file_text(id), before);
    EXPECT_TRUE(emitted.lines.empty());
    // The lock was released on the way out: another thread can still write.
    auto other = std::async(std::launch::async, [&] { return board.update_task(id, task, {.status = "done"}); });
    // Waits at most ten seconds, so a lock still held after the throw shows as a timeout rather
    // than a hang.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(other.get());
}

// instance() gives the same object to two threads calling at once, on .quorix/blackboard under the
// home directory, which exists afterwards.
TEST_F(BlackboardTest, InstanceIsOneObjectOnTheHomeDataDirectory)
{
    std::promise<Blackboard*> first;
    // The other thread calls instance() while this one does, so both may arrive before the object
    // exists.
    std::thread other([&] { first.set_value(Blackboard::instance()); });
    Blackboard* mine = Blackboard::instance();
    other.join();
    EXPECT_EQ(first.get_future().get(), mine);
    EXPECT_EQ(mine->data_dir(), support::home_dir() / ".quorix" / "blackboard");
    EXPECT_TRUE(fs::is_directory(mine->data_dir()));
}

// ---------------------------------------------------------------------------------------------
// Tasks

TEST_F(BlackboardTest, NewTaskIsPendingWithNullResultAtTheEnd)
{
    const std::string id = board.create_project("p");
    // Kept to show that adding a task also stamps the project's "updated".
    const std::string updated = board.get_project(id).value()["updated"];
    SignalLog emitted(board);
    const std::string first = board.add_task(id, "writer", "First").value();
    // The dependency list holds a repeat and unknown ids; it is stored exactly as given.
    const std::string second = board.add_task(id, "coder", "Second", "desc", {"x", first, "x"}).value();

    const Json project = board.get_project(id).value();
    EXPECT_NE(project["updated"], updated);
    ASSERT_EQ(project["tasks"].size(), 2u);
    const Json& task = project["tasks"][1];
    // A task record's fields in their stored order.
    EXPECT_EQ(keys_of(task), (std::vector<std::string>{"task_id", "owner", "status", "title", "description", "result",
                                              "error", "dependencies", "created", "updated"}));
    EXPECT_EQ(task["task_id"], second);
    EXPECT_EQ(task["owner"], "coder");
    EXPECT_EQ(task["status"], "pending");
    EXPECT_EQ(task["description"], "desc");
    EXPECT_TRUE(task["result"].is_null());
    EXPECT_TRUE(task["error"].is_null());
    EXPECT_EQ(task["dependencies"], Json::array({"x", first, "x"}));  // stored as given
    EXPECT_EQ(project["tasks"][0]["dependencies"], Json::array());
    EXPECT_EQ(project["tasks"][0]["description"], "");
    // An unset result is written to the file as JSON null.
    EXPECT_NE(file_text(id).find("\"result\": null"), std::string::npos);
    // Each add_task emits task_added and then project_changed.
    EXPECT_EQ(emitted.lines, (std::vector<std::string>{"task_added " + id + " " + first, "project_changed " + id,
                                                       "task_added " + id + " " + second, "project_changed " + id}));
}

// add_tasks and update_tasks apply a whole batch with a single save and one project_changed, while
// each task still gets its own task signal.
TEST_F(BlackboardTest, TasksAddedAndUpdatedTogetherTakeOneSaveEach)
{
    const std::string id = board.create_project("P");
    SignalLog emitted(board);
    std::vector<Json> told;
    // task_changed carries only the fields a progress line needs: task_id, owner, title, status
    // and error.
    QObject::connect(&board, &Blackboard::task_changed,
                     [&](const QString&, const Json& task) { told.push_back(task); });
    std::size_t saves = 0;
    // Saves are counted through project_changed, which comes once per save.
    QObject::connect(&board, &Blackboard::project_changed, [&] { ++saves; });

    // Dependencies name earlier tasks of the same call by position; any other position is dropped.
    const std::vector<std::string> ids = board.add_tasks(
        id, {{.owner = "writer", .title = "A"}, {.owner = "coder", .title = "B", .description = "d", .depends_on = {0, 1, 5}}});
    // depends_on {0, 1, 5}: 0 is the earlier task A and is kept as its id; 1 is B itself and 5
    // lies past the batch, so both are dropped.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(saves, 1u);
    const Json tasks = board.get_project(id).value()["tasks"];
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["task_id"], ids[0]);
    EXPECT_EQ(tasks[1]["dependencies"], Json::array({ids[0]}));
    EXPECT_EQ(tasks[1]["description"], "d");
    // Tasks from the batch have the same key order as tasks added one at a time.
    EXPECT_EQ(keys_of(tasks[1]), keys_of(board.get_task(id, ids[0]).value()));
    // Both task_added signals come first, then the one project_changed.
    EXPECT_EQ(emitted.lines, (std::vector<std::string>{"task_added " + id + " " + ids[0],
                                                       "task_added " + id + " " + ids[1], "project_changed " + id}));

    // Several changes in one save; an unknown task counts for nothing, a task named twice changes twice.
    emitted.lines.clear();
    // Four changes in one call: "nobody" is not counted, and ids[0] is changed twice in the given
    // order, so the call returns 3.
    EXPECT_EQ(board.update_tasks(id, {{ids[1], {.status = "failed", .error = "boom"}},
                                      {"nobody", {.status = "done"}},
                                      {ids[0], {.status = "running"}},
                                      {ids[0], {.status = "done", .result = "ok"}}}),
              3u);
    EXPECT_EQ(saves, 2u);
    EXPECT_EQ(emitted.lines, (std::vector<std::string>{"task_updated " + id + " " + ids[1] + " failed",
                                                       "task_updated " + id + " " + ids[0] + " running",
                                                       "task_updated " + id + " " + ids[0] + " done",
                                                       "project_changed " + id}));
    // The later of the two changes to ids[0] wins, so its result is "ok".
    EXPECT_EQ(board.get_task(id, ids[0]).value()["result"], "ok");

    // Each change is told with what a progress line shows, so nobody reads the file back for it.
    ASSERT_EQ(told.size(), 5u);
    // told holds five records: the two adds, B failed, A running and A done. An unset error shows
    // as null.
    EXPECT_EQ(told[0], Json({{"task_id", ids[0]}, {"owner", "writer"}, {"title", "A"}, {"status", "pending"},
                             {"error", nullptr}}));
    EXPECT_EQ(told[2], Json({{"task_id", ids[1]}, {"owner", "coder"}, {"title", "B"}, {"status", "failed"},
                             {"error", "boom"}}));
    EXPECT_EQ(told[4]["status"], "done");

    // Nothing is read or written for a project that is not there, nor for a bad status.
    EXPECT_TRUE(board.add_tasks("nope", {{.owner = "writer", .title = "A"}}).empty());
    // A missing project gives nothing back and takes no save.
    EXPECT_EQ(board.update_tasks("nope", {{ids[0], {.status = "done"}}}), 0u);
    // One bad status in the batch refuses the whole batch before anything is written: B keeps
    // "failed" and no save is counted.
    EXPECT_THROW(board.update_tasks(id, {{ids[0], {.status = "done"}}, {ids[1], {.status = "later"}}}),
                 InvalidValueError);
    EXPECT_EQ(board.get_task(id, ids[1]).value()["status"], "failed");
    EXPECT_EQ(saves, 2u);
}

TEST_F(BlackboardTest, AddTaskToMissingProjectWarnsAndChangesNothing)
{
    SignalLog emitted(board);
    support::LogCapture capture;
    EXPECT_FALSE(board.add_task("a1b2", "writer", "t"));
    // The warning names the missing project; no file is created and nothing is emitted.
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Blackboard.add_task: project 'a1b2' not found"));
    EXPECT_TRUE(board.list_projects().empty());
    EXPECT_TRUE(emitted.lines.empty());
}

// The task status is checked first: even a missing project with a bad status throws, and the text
// lists the six allowed task statuses.
TEST_F(BlackboardTest, InvalidTaskStatusIsRefusedBeforeAnythingElse)
{
    const std::string id = board.create_project("p");
    const std::string task = board.add_task(id, "writer", "t").value();
    const std::string before = file_text(id);
    SignalLog emitted(board);
    // The exact tail of the refusal text, with the allowed statuses in this order.
    const std::string allowed = ". Must be one of ('pending', 'ready', 'dispatched', 'running', 'done', 'failed')";
    struct Case {
        std::string project;
        std::string status;
    };
    // A missing project, an empty text and a capitalised status are each refused.
    for (const Case& c : {Case{"no-such-project", "waiting"}, Case{id, ""}, Case{id, "Done"}}) {
        try {
            board.update_task(c.project, task, {.status = c.status});
            ADD_FAILURE() << "no error for " << c.status;
        } catch (const InvalidValueError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid task status '" + c.status + "'" + allowed);
        }
    }
    EXPECT_EQ(file_text(id), before);
    EXPECT_TRUE(emitted.lines.empty());
}

TEST_F(BlackboardTest, UpdateTaskSetsOnlyTheGivenFields)
{
    const std::string id = board.create_project("p");
    const std::string task = board.add_task(id, "writer", "t").value();
    SignalLog emitted(board);

    // An error can be set together with any status.
    EXPECT_TRUE(board.update_task(id, task, {.status = "running", .error = "retry 1 of 3"}));
    EXPECT_TRUE(board.update_task(id, task, {.status = "done", .result = "answer"}));
    Json stored = board.get_task(id, task).value();
    EXPECT_EQ(stored["error"], "retry 1 of 3");  // survives an update that does not name it
    EXPECT_EQ(stored["result"], "answer");

    // No field at all: still stamps both "updated", rewrites and announces the current status.
    const std::string task_updated = stored["updated"];
    const std::string project_updated = board.get_project(id).value()["updated"];
    // A call with no fields still stamps, saves and signals the current status.
    EXPECT_TRUE(board.update_task(id, task));
    // An empty error text is stored as that text, and the owner can be changed.
    EXPECT_TRUE(board.update_task(id, task, {.error = "", .owner = "analysis"}));
    stored = board.get_task(id, task).value();
    EXPECT_EQ(stored["error"], "");  // an empty text, not null
    EXPECT_EQ(stored["owner"], "analysis");
    EXPECT_EQ(stored["status"], "done");
    EXPECT_NE(stored["updated"], task_updated);
    EXPECT_NE(board.get_project(id).value()["updated"], project_updated);

    // Each of the four successful updates emits task_updated with the status after the change,
    // then project_changed: eight lines.
    const std::string changed = "project_changed " + id;
    const std::string prefix = "task_updated " + id + " " + task + " ";
    EXPECT_EQ(emitted.lines, (std::vector<std::string>{prefix + "running", changed, prefix + "done", changed,
                                                       prefix + "done", changed, prefix + "done", changed}));

    // A missing task or project returns false and emits nothing, so the count stays at eight.
    EXPECT_FALSE(board.update_task(id, "no-such-task", {.status = "done"}));
    EXPECT_FALSE(board.update_task("no-such-project", task, {.status = "done"}));
    EXPECT_EQ(emitted.lines.size(), 8u);
}

// A status filter is applied only when one is given: the empty text is a filter that matches no
// task, not a request for every task.
TEST_F(BlackboardTest, ListTasksFiltersByStatusOnlyWhenGiven)
{
    const std::string id = board.create_project("p");
    const std::string a = board.add_task(id, "writer", "a").value();
    const std::string b = board.add_task(id, "writer", "b").value();
    const std::string c = board.add_task(id, "writer", "c").value();
    board.update_task(id, a, {.status = "ready"});
    board.update_task(id, c, {.status = "ready"});

    const auto ids = [](const std::vector<Json>& tasks) {
        std::vector<std::string> out;
        for (const auto& task : tasks) out.push_back(task["task_id"]);
        return out;
    };
    // Tasks come back in the order they were added.
    EXPECT_EQ(ids(board.list_tasks(id)), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(ids(board.list_tasks(id, "ready")), (std::vector<std::string>{a, c}));
    EXPECT_TRUE(board.list_tasks(id, "").empty());
    EXPECT_TRUE(board.list_tasks("no-such-project").empty());
}

// resolve_ready_tasks makes one pass over the tasks in stored order and sets a pending task to
// "ready" when all of its dependencies are done. Here A has none, B needs A and C needs B.
TEST_F(BlackboardTest, DependencyPromotionIsOnePassWithExactSignals)
{
    const std::string id = board.create_project("p");
    const std::string a = board.add_task(id, "analysis", "A").value();
    const std::string b = board.add_task(id, "writer", "B", "", {a}).value();
    const std::string c = board.add_task(id, "code_reviewer", "C", "", {b}).value();
    SignalLog emitted(board);

    // Only A is promoted: B's dependency is now ready, not done.
    EXPECT_EQ(board.resolve_ready_tasks(id), std::vector<std::string>{a});
    EXPECT_EQ(emitted.lines,
              (std::vector<std::string>{"task_updated " + id + " " + a + " ready", "project_changed " + id}));

    // Nothing more is ready until A is done: no write, no signal.
    const std::string before = file_text(id);
    emitted.lines.clear();
    // With nothing to promote, the file is not rewritten and no signal is sent.
    EXPECT_TRUE(board.resolve_ready_tasks(id).empty());
    EXPECT_EQ(file_text(id), before);
    EXPECT_TRUE(emitted.lines.empty());

    board.update_task(id, a, {.status = "done"});
    emitted.lines.clear();
    // B is promoted once A is done; C stays pending because B is only ready.
    EXPECT_EQ(board.resolve_ready_tasks(id), std::vector<std::string>{b});
    EXPECT_EQ(emitted.lines,
              (std::vector<std::string>{"task_updated " + id + " " + b + " ready", "project_changed " + id}));
    EXPECT_EQ(task_status(id, c), "pending");

    // A done task set back to pending is promoted again.
    board.update_task(id, b, {.status = "done"});
    // A has no dependencies and C's dependency B is done, so both are promoted, in stored order.
    board.update_task(id, a, {.status = "pending"});
    EXPECT_EQ(board.resolve_ready_tasks(id), (std::vector<std::string>{a, c}));
}

// Only a done dependency counts: ready, dispatched, running, failed and unknown dependencies keep
// a task pending. A done task named twice is fine, and a task that is not pending is never
// touched.
TEST_F(BlackboardTest, PromotionWaitsForDoneDependenciesOnly)
{
    const std::string id = board.create_project("p");
    const std::string done = board.add_task(id, "x", "done").value();
    board.update_task(id, done, {.status = "done"});
    std::vector<std::string> waiting;
    // Each dependency is set to one status, and a pending task is added after it that waits on it.
    for (const char* status : {"ready", "dispatched", "running", "failed"}) {
        const std::string dependency = board.add_task(id, "x", std::string("dep ") + status).value();
        board.update_task(id, dependency, {.status = status});
        waiting.push_back(board.add_task(id, "x", std::string("after ") + status, "", {dependency}).value());
    }
    waiting.push_back(board.add_task(id, "x", "unknown", "", {"no-such-task"}).value());
    const std::string repeated = board.add_task(id, "x", "repeated", "", {done, done}).value();
    const std::string running = board.add_task(id, "x", "running", "", {done}).value();
    board.update_task(id, running, {.status = "running"});

    // Only the task with the repeated done dependency is promoted.
    EXPECT_EQ(board.resolve_ready_tasks(id), std::vector<std::string>{repeated});
    for (const auto& task : waiting) EXPECT_EQ(task_status(id, task), "pending");
    EXPECT_EQ(task_status(id, running), "running");  // not pending: left alone
}

// The pass promotes only to ready, and a dependant needs a done dependency, so promoting A does
// not free B in the same call. S depends on itself, and X and Y on each other, so none of them
// ever qualifies.
TEST_F(BlackboardTest, DependantListedBeforeItsDependencyWaitsForALaterCall)
{
    const std::string id = board.create_project("p");
    // Written by hand so that B can name A, which stands after it.
    Json project = board.get_project(id).value();
    // Hand-made tasks carry only task_id, status and dependencies; promotion needs no more.
    const Json a = {{"task_id", "A"}, {"status", "pending"}, {"dependencies", Json::array()}};
    const Json b = {{"task_id", "B"}, {"status", "pending"}, {"dependencies", {"A"}}};
    const Json self = {{"task_id", "S"}, {"status", "pending"}, {"dependencies", {"S"}}};
    const Json x = {{"task_id", "X"}, {"status", "pending"}, {"dependencies", {"Y"}}};
    const Json y = {{"task_id", "Y"}, {"status", "pending"}, {"dependencies", {"X"}}};
    // B is listed before A, so the pass meets B while A is still pending.
    project["tasks"] = {b, a, self, x, y};
    write_record(id, project);

    // The first call promotes A only; after A is done the second promotes B.
    EXPECT_EQ(board.resolve_ready_tasks(id), std::vector<std::string>{"A"});
    board.update_task(id, "A", {.status = "done"});
    EXPECT_EQ(board.resolve_ready_tasks(id), std::vector<std::string>{"B"});
    EXPECT_TRUE(board.resolve_ready_tasks(id).empty());  // S, X and Y wait for good
}

// True when every dependency is done, whatever the task's own status; an unknown dependency, task
// or project gives false.
TEST_F(BlackboardTest, CheckDependenciesMet)
{
    const std::string id = board.create_project("p");
    const std::string a = board.add_task(id, "x", "A").value();
    const std::string b = board.add_task(id, "x", "B", "", {a}).value();
    const std::string c = board.add_task(id, "x", "C", "", {"no-such-task"}).value();
    board.update_task(id, a, {.status = "failed"});

    EXPECT_TRUE(board.check_dependencies_met(id, a));  // none, whatever its own status
    EXPECT_FALSE(board.check_dependencies_met(id, b));
    EXPECT_FALSE(board.check_dependencies_met(id, c));
    EXPECT_FALSE(board.check_dependencies_met(id, "no-such-task"));
    EXPECT_FALSE(board.check_dependencies_met("no-such-project", a));
    board.update_task(id, a, {.status = "done"});
    EXPECT_TRUE(board.check_dependencies_met(id, b));
}

// ---------------------------------------------------------------------------------------------
// Locking and threads

TEST_F(BlackboardTest, SlotCalledInsideUpdateTaskMayCallBackIn)
{
    // A slot runs inside update_task while the lock is held. The call runs through std::async so a
    // deadlock shows as a timeout.
    const std::string id = board.create_project("p");
    const std::string task = board.add_task(id, "writer", "t").value();
    std::vector<std::string> seen;
    // Connected without a receiver object, so the slot runs directly on the emitting thread,
    // inside update_task.
    QObject::connect(&board, &Blackboard::task_updated, [&](const QString& p, const QString& t, const QString& s) {
        // Runs while update_task holds its lock; the lock is re-entrant, and the change is saved.
        seen.push_back(task_status(p.toStdString(), t.toStdString()));
        board.log_event(p.toStdString(), "viewer", "saw " + s.toStdString());
        board.add_global_log("viewer", "saw");
    });
    // The lock is re-entrant, so the slot's reads and writes from the same thread do not block.
    auto call = std::async(std::launch::async, [&] { return board.update_task(id, task, {.status = "running"}); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlock";
    EXPECT_TRUE(call.get());
    EXPECT_EQ(seen, std::vector<std::string>{"running"});
    const Json project = board.get_project(id).value();
    ASSERT_EQ(project["logs"].size(), 1u);  // the slot's write was not lost
    EXPECT_EQ(project["logs"][0]["event"], "saw running");
    // The slot's log entry and the task's new status are both in the saved file.
    EXPECT_EQ(project["tasks"][0]["status"], "running");
    EXPECT_EQ(board.get_global_log().size(), 1u);
}

// update_task emits task_updated with its lock held, so another thread cannot write meanwhile.
// resolve_ready_tasks emits after letting go, so another thread can.
TEST_F(BlackboardTest, OnlyUpdateTaskSignalsWhileHoldingTheLock)
{
    const std::string id = board.create_project("p");
    const std::string task = board.add_task(id, "writer", "t").value();
    std::vector<std::thread> others;
    std::map<std::string, bool> other_got_in;  // signal status -> whether another thread wrote meanwhile

    // Inside the slot, another thread tries a locking call; the slot then looks for its entry.
    QObject::connect(&board, &Blackboard::task_updated, [&](const QString&, const QString&, const QString& status) {
        // The update back to pending is only there to set up the promotion, so its signal is
        // skipped.
        if (status == "pending") return;
        const std::string marker = "other during " + status.toStdString();
        // The new thread's add_global_log blocks while the lock is held; the marker shows whether
        // it got in.
        others.emplace_back([&, marker] { board.add_global_log("other", marker); });
        const auto seen = [&] {
            for (const auto& entry : board.get_global_log(0))
                if (entry["event"] == marker) return true;
            return false;
        };
        // While update_task holds the lock the entry cannot appear, so that case waits out its bound.
        using namespace std::chrono_literals;
        // For "running" the entry is expected never to appear, so the wait stays short at 150 ms;
        // for "ready" it must appear, so the wait allows up to ten seconds.
        const auto until = std::chrono::steady_clock::now() + (status == "ready" ? 10000ms : 150ms);
        bool got_in = seen();
        while (!got_in && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
            got_in = seen();
        }
        other_got_in[status.toStdString()] = got_in;
    });

    EXPECT_TRUE(board.update_task(id, task, {.status = "running"}));
    // This join returns only after update_task has released the lock.
    others.front().join();  // finishes once update_task has let go
    board.update_task(id, task, {.status = "pending"});
    // The task has no dependencies, so setting it back to pending lets resolve_ready_tasks promote
    // it and emit "ready".
    EXPECT_EQ(board.resolve_ready_tasks(id), std::vector<std::string>{task});
    for (auto& other : others)
        if (other.joinable()) other.join();

    EXPECT_FALSE(other_got_in["running"]);
    EXPECT_TRUE(other_got_in["ready"]);  // resolve_ready_tasks emits after releasing the lock
    // Both markers end up in the log once all threads are joined.
    EXPECT_EQ(board.get_global_log(0).size(), 2u);
}

// Two writer threads add tasks, statuses and global log entries while a reader keeps reading. No
// write may be lost, and the reader must never see a file it cannot parse.
TEST_F(BlackboardTest, ConcurrentWritersLoseNothingAndReadersNeverSeeHalfAFile)
{
    const std::string id = board.create_project("p");
    constexpr int per_thread = 50;
    std::atomic<bool> writing{true};
    std::atomic<int> failed_reads{0};
    support::LogCapture capture;

    // A failed read would mean the reader saw a partly written file; the summary call reads the
    // file as well.
    std::thread reader([&] {
        while (writing) {
            if (!board.get_project(id)) ++failed_reads;
            board.get_project_summary(id);
        }
    });
    // Each writer adds per_thread tasks with titles unique to its owner.
    auto writer = [&](const std::string& owner) {
        for (int i = 0; i < per_thread; ++i) {
            board.add_task(id, owner, owner + " " + std::to_string(i));
            board.update_agent_status(owner, {{"name", owner}, {"queue_depth", i}});
            board.add_global_log(owner, "added " + std::to_string(i));
        }
    };
    std::thread first(writer, "writer");
    std::thread second(writer, "analysis");
    first.join();
    second.join();
    // Stops the reader only after both writers have finished.
    writing = false;
    reader.join();

    const auto tasks = board.list_tasks(id);
    EXPECT_EQ(tasks.size(), 2u * per_thread);
    std::set<std::string> titles;
    for (const auto& task : tasks) titles.insert(task["title"].get<std::string>());
    // 100 distinct titles show that neither writer overwrote the other's tasks.
    EXPECT_EQ(titles.size(), 2u * per_thread);
    EXPECT_EQ(failed_reads.load(), 0);
    // No unreadable-file warning was logged at any point.
    EXPECT_FALSE(capture.contains("Blackboard.get_project"));
    EXPECT_EQ(board.get_global_log(0).size(), 2u * per_thread);
    // Two owners, so the status board holds exactly two records.
    EXPECT_EQ(board.get_all_agent_statuses().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Artifacts, event log and views

TEST_F(BlackboardTest, ArtifactsAppendInCallOrder)
{
    const std::string id = board.create_project("p");
    SignalLog emitted(board);
    // The arguments are name, type, content and created_by; each call draws a new artifact id,
    // even for the same name.
    const std::string first = board.add_artifact(id, "result", "intermediate_result", "text", "writer").value();
    const std::string updated = board.get_project(id).value()["updated"];
    const std::string second = board.add_artifact(id, "result", "intermediate_result", "text", "writer").value();
    EXPECT_NE(first, second);

    const Json project = board.get_project(id).value();
    EXPECT_NE(project["updated"], updated);
    ASSERT_EQ(project["artifacts"].size(), 2u);
    const Json& artifact = project["artifacts"][0];
    // An artifact record's fields in their stored order.
    EXPECT_EQ(keys_of(artifact),
              (std::vector<std::string>{"artifact_id", "name", "type", "content", "created_by", "created"}));
    EXPECT_EQ(artifact["artifact_id"], first);
    EXPECT_EQ(artifact["type"], "intermediate_result");
    EXPECT_EQ(project["artifacts"][1]["artifact_id"], second);
    EXPECT_EQ(emitted.lines,
              (std::vector<std::string>{"artifact_added " + id + " " + first, "project_changed " + id,
                                        "artifact_added " + id + " " + second, "project_changed " + id}));

    emitted.lines.clear();
    // A missing project gives no id, no file and no signal.
    EXPECT_FALSE(board.add_artifact("no-such-project", "n", "t", "c", "x"));
    EXPECT_FALSE(fs::exists(file("no-such-project.json")));
    EXPECT_TRUE(emitted.lines.empty());
}

// log_event keeps the newest PROJECT_LOG_CAP entries after appending, and emits log_event_added
// without project_changed.
TEST_F(BlackboardTest, EventLogKeepsTheNewestEntriesAndEmitsOneSignal)
{
    const std::string id = board.create_project("p");
    // A file with 1500 entries (written by other means) holds the newest 999 and the new one.
    Json project = board.get_project(id).value();
    // 1500 old entries written straight into the file.
    for (int i = 0; i < 1500; ++i)
        project["logs"].push_back({{"timestamp", "t"}, {"agent", "old"}, {"event", std::to_string(i)}});
    write_record(id, project);

    SignalLog emitted(board);
    board.log_event(id, "writer", "started");
    Json logs = board.get_project(id).value()["logs"];
    ASSERT_EQ(logs.size(), Blackboard::PROJECT_LOG_CAP);
    // 1500 plus the new entry is 1501; keeping the newest 1000 drops entries 0 to 500, so "501"
    // comes first and "1499" sits at index 998.
    EXPECT_EQ(logs[0]["event"], "501");
    EXPECT_EQ(logs[998]["event"], "1499");
    EXPECT_EQ(keys_of(logs[999]), (std::vector<std::string>{"timestamp", "agent", "event"}));
    EXPECT_EQ(logs[999]["event"], "started");
    EXPECT_EQ(emitted.lines, std::vector<std::string>{"log_event_added " + id + " writer started"});

    emitted.lines.clear();
    // Logging to a missing project emits nothing and creates no file.
    board.log_event("no-such-project", "writer", "x");
    EXPECT_TRUE(emitted.lines.empty());
    EXPECT_FALSE(fs::exists(file("no-such-project.json")));
}

// The cap is checked after the new entry is added: at three of three nothing is dropped.
TEST_F(BlackboardTest, EventLogCapCountsAfterTheAppend)
{
    tests::TempDir other;
    Blackboard small(other.path(), BlackboardLimits{.project_log_cap = 3});
    const std::string id = small.create_project("p");
    for (int i = 1; i <= 3; ++i) small.log_event(id, "x", std::to_string(i));
    EXPECT_EQ(small.get_project(id).value()["logs"].size(), 3u);  // exactly the cap: unchanged
    // A fourth entry makes four, and the oldest goes, leaving "2", "3" and "4".
    small.log_event(id, "x", "4");
    const Json logs = small.get_project(id).value()["logs"];
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0]["event"], "2");
    EXPECT_EQ(logs[2]["event"], "4");
}

// The summary counts dispatched tasks as pending and counts ready tasks only in the total.
TEST_F(BlackboardTest, SummaryCountsDispatchedAsPending)
{
    const std::string id = board.create_project("Report", "d");
    SignalLog emitted(board);
    // An empty project gives zero counts, with created and updated copied from the record.
    const Json empty = board.get_project_summary(id).value();
    const Json project = board.get_project(id).value();
    EXPECT_EQ(empty, (Json{{"project_id", id}, {"title", "Report"}, {"status", "active"}, {"total_tasks", 0},
                           {"done", 0}, {"running", 0}, {"failed", 0}, {"pending", 0}, {"artifacts", 0},
                           {"created", project["created"]}, {"updated", project["updated"]}}));

    // One task per task status, six in all, each then set to its own status.
    for (const auto& status : Blackboard::TASK_STATUSES) {
        const std::string task = board.add_task(id, "x", status).value();
        board.update_task(id, task, {.status = status});
    }
    board.add_artifact(id, "a", "t", "c", "x");
    const Json summary = board.get_project_summary(id).value();
    EXPECT_EQ(summary["total_tasks"], 6);
    EXPECT_EQ(summary["done"], 1);
    EXPECT_EQ(summary["running"], 1);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["pending"], 2);  // "pending" and "dispatched"; "ready" only in the total
    EXPECT_EQ(summary["artifacts"], 1);

    // A bare record: texts "" and counts 0; the id is the caller's, not the stored one.
    write_record("ab", {{"project_id", "ab"}});
    // "a_b" names ab.json, whose record id is "ab"; the summary shows the caller's "a_b", with
    // empty texts and zero counts for the missing fields.
    EXPECT_EQ(board.get_project_summary("a_b").value(),
              (Json{{"project_id", "a_b"}, {"title", ""}, {"status", ""}, {"total_tasks", 0}, {"done", 0},
                    {"running", 0}, {"failed", 0}, {"pending", 0}, {"artifacts", 0}, {"created", ""},
                    {"updated", ""}}));
    // An empty map has no project_id, so it reads as absent and has no summary.
    write_record("empty", Json::object());
    EXPECT_FALSE(board.get_project_summary("empty"));
    // Thirteen project_changed lines: six add_task, six update_task and one add_artifact; the
    // summaries themselves added none.
    EXPECT_EQ(std::count_if(emitted.lines.begin(), emitted.lines.end(),
                            [](const std::string& line) { return line.rfind("project_changed", 0) == 0; }),
              13);  // the views themselves emit nothing
}

TEST_F(BlackboardTest, ActiveProjectsAreThoseWithStatusActive)
{
    const std::string active = board.create_project("active");
    board.update_project_status(board.create_project("done"), "done");
    board.update_project_status(board.create_project("failed"), "failed");
    // A broken file is skipped and does not stop the list.
    write_raw("broken.json", "{");
    const auto summaries = board.get_active_projects();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["project_id"], active);
    EXPECT_EQ(summaries[0]["title"], "active");
}

// read_entry gives tasks for "tasks", the summary for "summary", and the record's value for other
// keys. Missing logs and artifacts read as empty arrays and a missing status as "", while a
// missing created or an unknown key is absent.
TEST_F(BlackboardTest, ReadEntryChoosesByKey)
{
    const std::string id = board.create_project("Title", "Desc");
    const std::string task = board.add_task(id, "x", "t").value();
    write_record("bare", {{"project_id", "bare"}, {"title", "only"}});

    struct Case {
        std::string project;
        std::string key;
        std::optional<Json> expected;
    };
    const std::vector<Case> cases = {
        {id, "tasks", board.list_tasks(id)},
        {id, "description", Json("Desc")},
        {id, "status", Json("active")},
        {id, "logs", Json::array()},
        {id, "no_such_key", std::nullopt},
        {"bare", "logs", Json::array()},
        {"bare", "artifacts", Json::array()},
        {"bare", "status", Json("")},
        {"bare", "created", std::nullopt},
        {"missing", "summary", std::nullopt},
        {"missing", "tasks", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(board.read_entry(c.project, c.key), c.expected) << c.project << " " << c.key;
    // With no key, read_entry gives the task list.
    EXPECT_EQ(board.read_entry(id).value()[0]["task_id"], task);
    EXPECT_EQ(board.read_entry(id, "summary"), board.get_project_summary(id));
}

// ---------------------------------------------------------------------------------------------
// Agent status board and global activity log

TEST_F(BlackboardTest, StatusRecordGetsLastHeartbeatAndIsCopiedBothWays)
{
    // A status record of ten fields, as an agent would report it.
    Json record = {{"name", "writer"},        {"status", "idle"},  {"current_task", ""}, {"queue_depth", 0},
                   {"tasks_completed", 3},    {"tasks_failed", 1}, {"last_error", ""},   {"uptime_seconds", 12},
                   {"model", "m"},            {"provider", "openai"}};
    SignalLog emitted(board);
    // A time with no fraction of a second is written without one, as in
    // "2026-01-02T03:04:05+00:00".
    support::FixedClock clock(support::make_utc(2026, 1, 2, 3, 4, 5));
    board.update_agent_status("writer", record);

    Json stored = board.get_agent_status("writer").value();
    // Eleven fields: the caller's ten in their order, with last_heartbeat added at the end.
    ASSERT_EQ(stored.size(), 11u);
    EXPECT_EQ(stored.items().begin().key(), "name");
    EXPECT_EQ((--stored.end()).key(), "last_heartbeat");
    EXPECT_EQ(stored["last_heartbeat"], "2026-01-02T03:04:05+00:00");
    // The signal carries the caller's record as given, without the heartbeat.
    EXPECT_EQ(emitted.lines, std::vector<std::string>{"agent_status_updated writer " + support::dump_line(record)});

    // Neither the caller's map nor a handed-out copy reaches the stored record.
    record["status"] = "processing";
    // Changing the caller's map or any handed-out copy, including a copy taken from the whole
    // board, does not change the stored status.
    stored["status"] = "error";
    board.get_all_agent_statuses()["writer"]["status"] = "error";
    EXPECT_EQ(board.get_agent_status("writer").value()["status"], "idle");

    // A "last_heartbeat" of the caller's keeps its place and takes the new time; the signal carries
    // the caller's own value.
    const Json with_heartbeat = {{"name", "analysis"}, {"last_heartbeat", "old"}, {"status", "idle"}};
    // A caller's own last_heartbeat stays in second place but is overwritten with the clock's
    // time.
    board.update_agent_status("analysis", with_heartbeat);
    const Json analysis = board.get_agent_status("analysis").value();
    EXPECT_EQ(analysis,
              (Json{{"name", "analysis"}, {"last_heartbeat", "2026-01-02T03:04:05+00:00"}, {"status", "idle"}}));
    EXPECT_EQ(emitted.lines.back(), "agent_status_updated analysis " + support::dump_line(with_heartbeat));

    EXPECT_FALSE(board.get_agent_status("nobody"));
    // A record that is not a map is refused, and nothing is stored for that name.
    EXPECT_THROW(board.update_agent_status("x", Json::array()), InvalidValueError);
    EXPECT_FALSE(board.get_agent_status("x"));
}

// A name keeps the place of its first update; later updates replace its record in place.
TEST_F(BlackboardTest, StatusBoardKeepsFirstStoredOrder)
{
    EXPECT_EQ(board.get_all_agent_statuses(), Json::object());
    board.update_agent_status("writer", {{"status", "idle"}});
    board.update_agent_status("analysis", {{"status", "idle"}});
    board.update_agent_status("writer", {{"status", "processing"}});
    const Json all = board.get_all_agent_statuses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.items().begin().key(), "writer");
    EXPECT_EQ(all["writer"]["status"], "processing");
}

// A queued connection to a receiver on this thread delivers only when the event loop runs, which
// qWaitFor does while it waits.
TEST_F(BlackboardTest, StatusRecordCrossesAQueuedConnection)
{
    QObject receiver;
    Json received;
    QObject::connect(&board, &Blackboard::agent_status_updated, &receiver,
                     [&](const QString&, const Json& record) { received = record; }, Qt::QueuedConnection);
    board.update_agent_status("writer", {{"status", "idle"}, {"queue_depth", 2}});
    EXPECT_TRUE(received.is_null());  // not yet delivered
    EXPECT_TRUE(QTest::qWaitFor([&] { return !received.is_null(); }, 5000));
    EXPECT_EQ(received, (Json{{"status", "idle"}, {"queue_depth", 2}}));
}

// The global log keeps the newest GLOBAL_LOG_CAP entries, 2000. With 2001 added, "0" is dropped;
// the default limit of 200 starts at "1801".
TEST_F(BlackboardTest, GlobalLogKeepsTheNewest2000)
{
    SignalLog emitted(board);
    for (int i = 0; i <= 2000; ++i) board.add_global_log("host", std::to_string(i));
    EXPECT_EQ(emitted.lines.size(), 2001u);
    EXPECT_EQ(emitted.lines.back(), "global_log_added host 2000");
    const auto all = board.get_global_log(0);
    ASSERT_EQ(all.size(), Blackboard::GLOBAL_LOG_CAP);
    EXPECT_EQ(all.front()["event"], "1");
    EXPECT_EQ(all.back()["event"], "2000");
    EXPECT_EQ(board.get_global_log().size(), 200u);
    EXPECT_EQ(board.get_global_log().front()["event"], "1801");
}

// A positive limit gives the newest entries, and zero or a limit past the size gives all of them.
// A negative limit skips that many oldest entries: with 12 entries, -5 starts at index 5 and gives
// 7, and -20 gives none.
TEST_F(BlackboardTest, GlobalLogLimitCutsTheTail)
{
    for (int i = 0; i < 12; ++i) board.add_global_log("host", std::to_string(i));
    struct Case {
        int limit;
        std::size_t count;
        const char* first;  // event of the first entry returned
    };
    const Case cases[] = {{200, 12, "0"}, {5, 5, "7"}, {0, 12, "0"}, {-5, 7, "5"}, {-20, 0, ""}, {5000, 12, "0"}};
    for (const auto& c : cases) {
        const auto entries = board.get_global_log(c.limit);
        ASSERT_EQ(entries.size(), c.count) << c.limit;
        if (c.count) {
            EXPECT_EQ(entries.front()["event"], c.first) << c.limit;
            EXPECT_EQ(entries.back()["event"], "11") << c.limit;
        }
    }
    // Each entry's fields in their stored order.
    const Json entry = board.get_global_log(1)[0];
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"timestamp", "agent", "event"}));
}

// The entry is stored before global_log_added is emitted, so a slot reading the newest entry sees
// the one just added.
TEST_F(BlackboardTest, GlobalLogSlotSeesTheNewEntry)
{
    Json seen;
    QObject::connect(&board, &Blackboard::global_log_added,
                     [&](const QString&, const QString&) { seen = board.get_global_log(1).at(0); });
    board.add_global_log("host", "first");
    board.add_global_log("host", "second");
    EXPECT_EQ(seen["event"], "second");
}
