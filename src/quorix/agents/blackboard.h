#pragma once
// The process-wide project store of the signal-driven stack. Projects (with their tasks, artifacts
// and event log) live only in their files under ~/.quorix/blackboard, one indented JSON file per
// project, read afresh on every access (the parsed record of the last text seen is kept, so a file
// whose bytes did not change is not parsed again); the agents' latest status records and a global activity
// log live in memory. Every change but a deletion is announced by a signal, emitted on the caller's
// thread. Agents, orchestrators and the blackboard viewer reach it through instance(); tests build
// their own on a temporary directory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

#include "quorix/agents/qt_json.h"
#include "quorix/support/files.h"
#include "quorix/support/json.h"

namespace quorix::agents {

// The fields of a task that update_task may change. A field left std::nullopt keeps its stored
// value; an empty text is a value and is stored. Members in the order they are applied, so callers
// write update_task(p, t, {.status = "done", .result = answer}).
struct TaskUpdate {
    std::optional<std::string> status = std::nullopt;
    std::optional<std::string> result = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    std::optional<std::string> owner = std::nullopt;
};

// One task of Blackboard::add_tasks. Its dependencies on tasks of the same call are given by
// position (the tasks have no ids yet); a position that names no earlier task of the call is
// dropped, as plans drop positions that name no earlier entry.
struct NewTask {
    std::string owner;
    std::string title;
    std::string description = "";
    std::vector<std::size_t> depends_on = {};
};

// The caps of the two logs; tests pass small ones.
struct BlackboardLimits {
    std::size_t project_log_cap = 1000;  // newest entries kept in a project's "logs"
    std::size_t global_log_cap = 2000;   // newest entries kept in the global activity log
    std::size_t parsed_cache_cap = 64;   // project files whose parsed record is kept for reuse
    std::size_t parsed_cache_bytes = 4u << 20;  // their texts and parsed records together (estimated)
    // Temporary files of saves older than this are leftovers of a crash, removed at start; a
    // younger one may belong to a save of another process on the same directory.
    std::chrono::seconds stale_temporary_age = support::STALE_TEMPORARY_AGE;
};

// How much the kept parses of project files hold at the moment.
struct ParsedCacheUse {
    std::size_t files = 0;
    std::size_t bytes = 0;
};

class Blackboard : public QObject {
    Q_OBJECT

public:
    // The six task statuses, in the order the error text lists them.
    static inline const std::vector<std::string> TASK_STATUSES = {"pending", "ready",   "dispatched",
                                                                  "running", "done",    "failed"};
    // The three project statuses (a set of their own, not listed in the error text).
    static inline const std::vector<std::string> PROJECT_STATUSES = {"active", "done", "failed"};

    static constexpr std::size_t PROJECT_LOG_CAP = BlackboardLimits{}.project_log_cap;
    static constexpr std::size_t GLOBAL_LOG_CAP = BlackboardLimits{}.global_log_cap;
    static constexpr int GLOBAL_LOG_LIMIT = 200;  // default tail of get_global_log

    // The process-wide blackboard, created on first use on ~/.quorix/blackboard; never destroyed.
    // A construction that fails (the directory cannot be made) throws and is tried again next time.
    static Blackboard* instance();

    // ~/.quorix/blackboard, fixed on first use from the home directory at that moment.
    static const std::filesystem::path& default_data_dir();

    // Both constructors create the data directory with its parents (a filesystem_error leaves them)
    // and remove the temporary files that a crash in the middle of a save left there.
    explicit Blackboard(QObject* parent = nullptr);
    explicit Blackboard(std::filesystem::path data_dir, BlackboardLimits limits = {}, QObject* parent = nullptr);

    const std::filesystem::path& data_dir() const { return _data_dir; }
    ParsedCacheUse parsed_cache_use() const;

    // How many project saves failed with a file error since construction. A failed save is logged
    // and swallowed (the operation goes on as if the file had been written), so a host that must
    // not report a run as complete while the files lack some of its changes looks here.
    std::uint64_t save_failures() const { return _save_failures.load(); }

    // The saves that failed on the calling thread while a watch lived, for a caller that must know
    // whether its own change reached the file. Only this thread's saves count (of any blackboard),
    // so a failing save of another thread is never taken for the caller's.
    class SaveWatch {
    public:
        SaveWatch();
        // The error text of the latest save that failed on this thread since construction;
        // nothing when none did.
        std::optional<std::string> failure() const;

    private:
        std::uint64_t _failures_before;
    };

    // ---- projects ----
    std::string create_project(const std::string& title, const std::string& description = "");
    // The record read fresh from its file; nothing when the file is missing or holds JSON null, and
    // when it is unreadable, not valid UTF-8, not JSON, or not a record whose "project_id" names
    // this very file (these logged as warnings): writers save to the file the record's id names.
    std::optional<Json> get_project(const std::string& project_id) const;
    std::vector<std::string> list_projects() const;
    // Throws InvalidValueError for a status outside PROJECT_STATUSES; false for a missing project.
    bool update_project_status(const std::string& project_id, const std::string& status);
    bool delete_project(const std::string& project_id);

    // The file of a project: the id kept to Unicode letters, digits and "-", plus ".json". Dropping
    // every other character keeps an id that came from a message inside the data directory.
    std::filesystem::path _path(const std::string& project_id) const;

    // ---- tasks ----
    // The new task's id; nothing (and a warning) when the project does not exist.
    std::optional<std::string> add_task(const std::string& project_id, const std::string& owner,
                                        const std::string& title, const std::string& description = "",
                                        const std::vector<std::string>& dependencies = {});
    // The tasks added in one save (a plan's tasks: one save per task would write the growing file
    // once per task, work in the square of their number), their ids in order; task_added for each,
    // then one project_changed. Nothing (and a warning) when the project does not exist.
    std::vector<std::string> add_tasks(const std::string& project_id, const std::vector<NewTask>& tasks);
    // Throws InvalidValueError for a status outside TASK_STATUSES, before anything is read.
    // Emits task_updated and project_changed while still holding the lock.
    bool update_task(const std::string& project_id, const std::string& task_id, const TaskUpdate& changes = {});
    // The changes of several tasks in one save, as update_task makes each: task_updated for each
    // task found, in order, then one project_changed. Returns how many tasks were found; a task
    // id named twice is changed twice. Throws InvalidValueError for any status outside
    // TASK_STATUSES before anything is read.
    std::size_t update_tasks(const std::string& project_id,
                             const std::vector<std::pair<std::string, TaskUpdate>>& changes);
    std::optional<Json> get_task(const std::string& project_id, const std::string& task_id) const;
    // All tasks in file order, or those whose "status" equals `status` when one is given.
    std::vector<Json> list_tasks(const std::string& project_id,
                                 const std::optional<std::string>& status = std::nullopt) const;
    bool check_dependencies_met(const std::string& project_id, const std::string& task_id) const;
    // Promotes every pending task whose dependencies are all "done" to "ready" in one pass (a task
    // promoted now does not unlock its dependants until it is done) and returns their ids.
    std::vector<std::string> resolve_ready_tasks(const std::string& project_id);

    // ---- artifacts, event log and views ----
    std::optional<std::string> add_artifact(const std::string& project_id, const std::string& name,
                                            const std::string& artifact_type, const std::string& content,
                                            const std::string& created_by);
    void log_event(const std::string& project_id, const std::string& agent, const std::string& event);
    // Several lines in one save, each as log_event appends it (and announces it).
    void log_events(const std::string& project_id, const std::string& agent, const std::vector<std::string>& events);
    // {"project_id", "title", "status", "total_tasks", "done", "running", "failed", "pending"
    // (pending + dispatched), "artifacts", "created", "updated"}; nothing for a missing project.
    std::optional<Json> get_project_summary(const std::string& project_id) const;
    std::vector<Json> get_active_projects() const;
    // "summary", "tasks", "artifacts", "logs", "status" or any key of the record.
    std::optional<Json> read_entry(const std::string& project_id, const std::string& key = "tasks") const;

    // ---- agent status board and global activity log (memory only) ----
    // Stores a copy of the map with "last_heartbeat" added; throws InvalidValueError for a non-map.
    void update_agent_status(const std::string& agent_name, const Json& status_info);
    std::optional<Json> get_agent_status(const std::string& agent_name) const;
    Json get_all_agent_statuses() const;
    void add_global_log(const std::string& agent, const std::string& event);
    // The tail of the log, oldest first: limit > 0 the newest `limit`, 0 all, < 0 all but the
    // first |limit|.
    std::vector<Json> get_global_log(int limit = GLOBAL_LOG_LIMIT) const;

signals:
    void project_created(const QString& project_id);
    void task_added(const QString& project_id, const QString& task_id);
    void task_updated(const QString& project_id, const QString& task_id, const QString& status);
    // Emitted with every task_added and task_updated, right after it: the task's "task_id",
    // "owner", "title", "status" and "error" after the change, so that a follower of a run need
    // not read the whole project file back for each change of it.
    void task_changed(const QString& project_id, const quorix::Json& task);
    void artifact_added(const QString& project_id, const QString& artifact_id);
    void project_changed(const QString& project_id);
    void log_event_added(const QString& project_id, const QString& agent, const QString& event);
    void agent_status_updated(const QString& agent_name, const quorix::Json& status_info);
    void global_log_added(const QString& agent, const QString& event);

private:
    // A parsed record and the number of readers holding it. Readers get it through a lease whose
    // end is counted here; a writer changes the record in place only when none is left (see
    // _load_for_change), and the count's release / acquire orders every reader's last look before
    // the writer's change.
    struct KeptRecord {
        explicit KeptRecord(Json record) : value(std::move(record)) {}
        Json value;
        std::atomic<long> readers{0};
    };
    // A reader's hold on a kept record, as a pointer to the record itself.
    static std::shared_ptr<Json> _lease(std::shared_ptr<KeptRecord> kept);

    // The text a project file held when it was last read or written, with the record it parses to.
    struct ParsedFile {
        std::shared_ptr<const std::string> text;
        std::shared_ptr<KeptRecord> record;
        std::uint64_t last_used = 0;
        std::size_t bytes = 0;  // the text and an estimate of the parsed record
    };

    void _save(Json project) const;
    // Why the record read from `path` cannot be written back there (not a map, no text
    // "project_id", or an id naming another file); empty when it can.
    std::string _foreign_record(const Json& project, const std::filesystem::path& path) const;
    // The record of a project's file as it is now, for reading only: the kept parse when the file
    // still holds the bytes it was made from, else a fresh one. nullptr when the project is absent.
    std::shared_ptr<const Json> _load(const std::string& project_id) const;
    // The same record for a writer to change and save: the kept one itself when nobody else holds
    // it (no copy), else a copy. nullptr when the project is absent.
    std::shared_ptr<Json> _load_for_change(const std::string& project_id) const;
    // A writer that changed nothing hands back what _load_for_change gave it, kept again as the
    // parse of the file's bytes, so the next access need not parse them anew. It must come before
    // this thread reads any other project file: the bytes are those of the last one read.
    void _return_unchanged(const std::string& project_id, std::shared_ptr<Json> record) const;
    std::shared_ptr<Json> _read_record(const std::string& project_id, bool for_change) const;
    // The parsed record of `text` when it is the text last seen in the file at `path`, else nullptr.
    std::shared_ptr<Json> _parsed(const std::string& path, const std::string& text) const;
    // The same, taken out of the kept records, for a writer.
    std::shared_ptr<Json> _take_parsed(const std::string& path, const std::string& text) const;
    // Keeps `record` (whose approximate_footprint is `footprint`) as the parse of `text`, dropping
    // the least recently used files beyond the caps in files and in bytes; a record too large for
    // the byte cap alone is not kept. With `for_reader`, returns a lease on the record taken
    // before any writer can reach it.
    std::shared_ptr<Json> _remember_parsed(const std::string& path, std::string text, Json record,
                                           std::size_t footprint, bool for_reader = false) const;
    void _forget_parsed(const std::string& path) const;
    // Under the lock: reads the project, appends `entry` to its list `key` (keeping the newest
    // `cap` entries), stamps "updated" and saves. False when the project does not exist.
    bool _append(const std::string& project_id, const char* key, Json entry,
                 std::size_t cap = static_cast<std::size_t>(-1));
    // The same for several entries, in one save.
    bool _append_all(const std::string& project_id, const char* key, std::vector<Json> entries,
                 std::size_t cap = static_cast<std::size_t>(-1));

    std::filesystem::path _data_dir;
    BlackboardLimits _limits;
    mutable std::recursive_mutex _lock;
    Json _agent_statuses = Json::object();
    std::deque<Json> _global_log;
    // Its own lock: readers take none of the blackboard's.
    mutable std::mutex _parsed_lock;
    mutable std::unordered_map<std::string, ParsedFile> _parsed_files;
    mutable std::uint64_t _parsed_uses = 0;
    mutable std::size_t _parsed_bytes = 0;
    mutable std::atomic<std::uint64_t> _save_failures{0};
};

// A change that did not reach its project file, raised by needed_save for a caller that cannot go
// on without it (a task that is not "ready" in the file is never dispatched, one that is not
// "done" never lets its dependants through).
class LostSaveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs `change` (calls of blackboard writers) and gives back its result; throws LostSaveError with
// "the blackboard could not save <what> (<error>)" when a save it made failed.
template <class Change>
auto needed_save(const std::string& what, Change&& change)
{
    const Blackboard::SaveWatch watch;
    auto result = change();
    if (const std::optional<std::string> failure = watch.failure())
        throw LostSaveError("the blackboard could not save " + what + " (" + *failure + ")");
    return result;
}

// A task as needed_save names it in its error text: "task '<title>'", with the title's first 80
// characters.
std::string task_named(const std::string& title);

}  // namespace quorix::agents
