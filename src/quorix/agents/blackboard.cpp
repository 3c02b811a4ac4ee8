#include "quorix/agents/blackboard.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/paths.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"
#include "quorix/support/uuid.h"

namespace quorix::agents {

namespace fs = std::filesystem;

namespace {

const auto& log()
{
    static const auto logger = support::logger("quorix.agents.blackboard");
    return logger;
}

std::string now()
{
    return support::now_iso();
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

bool contains(const std::vector<std::string>& words, const std::string& word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// ('a', 'b'): a fixed ordered list as error texts show it.
std::string quoted_tuple(const std::vector<std::string>& items)
{
    std::string text = support::quoted_list(items);
    text.front() = '(';
    text.back() = ')';
    return text;
}

// The text under `key` of a record, "" when it is absent or not a text.
std::string text_of(const Json& record, const char* key)
{
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether `record[key]` is present and equals the text.
bool has_text(const Json& record, const char* key, const std::string& text)
{
    if (!record.is_object()) return false;
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// A stored value that counts as "nothing there": null, an empty map, list or text, zero or false.
bool is_empty_value(const Json& value)
{
    if (value.is_null()) return true;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_structured()) return value.empty();
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value == 0;
    return false;
}

// The record of a project file, refused when the file holds JSON of another shape.
Json& as_record(Json& project, const std::string& project_id)
{
    if (!project.is_object())
        throw InvalidValueError("project " + support::repr(project_id) + " is not a map but " + project.type_name());
    return project;
}

const Json& as_record(const Json& project, const std::string& project_id)
{
    return as_record(const_cast<Json&>(project), project_id);
}

// The list a writer appends to; a record without it fails as a missing key.
Json& list_member(Json& project, const std::string& project_id, const char* key)
{
    Json& record = as_record(project, project_id);
    const auto it = record.find(key);
    if (it == record.end()) throw MissingKeyError(support::repr(key));
    if (!it->is_array())
        throw InvalidValueError(std::string("\"") + key + "\" of project " + support::repr(project_id) +
                                " is not a list");
    return *it;
}

// The "tasks" list of a record for the readers: an absent or malformed list counts as empty.
const Json& tasks_of(const Json& project)
{
    static const Json none = Json::array();
    if (!project.is_object()) return none;
    const auto it = project.find("tasks");
    return it != project.end() && it->is_array() ? *it : none;
}

// The first task of the project with that id, or nullptr.
Json* find_task(Json& project, const std::string& task_id)
{
    if (!project.is_object()) return nullptr;
    const auto tasks = project.find("tasks");
    if (tasks == project.end() || !tasks->is_array()) return nullptr;
    for (Json& task : *tasks)
        if (has_text(task, "task_id", task_id)) return &task;
    return nullptr;
}

// The bytes of the project file this thread read last.
thread_local std::string t_file_text;

const Json* find_task(const Json& project, const std::string& task_id)
{
    return find_task(const_cast<Json&>(project), task_id);
}

using TaskIndex = std::unordered_map<std::string, const Json*>;

// Task id -> task record, built once per call so each dependency test is one lookup. The first
// task of an id wins, as the linear scans do.
TaskIndex index_tasks(const Json& tasks)
{
    TaskIndex by_id;
    by_id.reserve(tasks.size());
    for (const Json& task : tasks)
        if (task.is_object() && task.contains("task_id") && task["task_id"].is_string())
            by_id.emplace(task["task_id"].get<std::string>(), &task);
    return by_id;
}

// Whether every dependency of `task` names a task whose status is "done". No list (or an empty one)
// is met; a value that is not a list never is.
bool dependencies_done(const Json& task, const TaskIndex& by_id)
{
    const auto it = task.find("dependencies");
    if (it == task.end() || is_empty_value(*it)) return true;
    if (!it->is_array()) return false;
    for (const Json& dependency : *it) {
        if (!dependency.is_string()) return false;
        const auto found = by_id.find(dependency.get<std::string>());
        if (found == by_id.end() || !has_text(*found->second, "status", "done")) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Blackboard* Blackboard::instance()
{
    static std::mutex creation;
    static Blackboard* made = nullptr;
    std::lock_guard guard(creation);
    if (!made) made = new Blackboard();
    return made;
}

const fs::path& Blackboard::default_data_dir()
{
    static const fs::path dir = support::data_dir() / "blackboard";
    return dir;
}

Blackboard::Blackboard(QObject* parent) : Blackboard(default_data_dir(), BlackboardLimits{}, parent) {}

Blackboard::Blackboard(fs::path data_dir, BlackboardLimits limits, QObject* parent)
    : QObject(parent), _data_dir(std::move(data_dir)), _limits(limits)
{
    qRegisterMetaType<quorix::Json>("quorix::Json");
    support::make_dirs(_data_dir);
    support::remove_stale_temporaries(_data_dir, _limits.stale_temporary_age);
}

// ---------------------------------------------------------------------------------------------
// Project files

fs::path Blackboard::_path(const std::string& project_id) const
{
    // The ids the store makes (UUIDs) keep every character: no need to look at them as Unicode.
    const bool plain = std::all_of(project_id.begin(), project_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (plain) return _data_dir / (project_id + ".json");
    std::u32string kept;
    for (const char32_t c : qs(project_id).toStdU32String())
        if (c == U'-' || QChar::isLetterOrNumber(c)) kept.push_back(c);
    return _data_dir / (QString::fromStdU32String(kept).toStdString() + ".json");
}

std::string Blackboard::_foreign_record(const Json& project, const fs::path& path) const
{
    const auto shown = [&] { return support::repr(path.string()); };
    if (!project.is_object()) return shown() + " holds JSON " + project.type_name() + ", not a project record";
    const auto id = project.find("project_id");
    if (id == project.end() || !id->is_string()) return shown() + " holds a record without a text \"project_id\"";
    if (_path(id->get<std::string>()) != path)
        return shown() + " holds the record of project " + support::repr(id->get<std::string>());
    return {};
}

namespace {

// The saves that failed on this thread, for Blackboard::SaveWatch.
struct ThreadSaveFailures {
    std::uint64_t count = 0;
    std::string last_error;
};

ThreadSaveFailures& this_thread_save_failures()
{
    thread_local ThreadSaveFailures failures;
    return failures;
}

}  // namespace

Blackboard::SaveWatch::SaveWatch() : _failures_before(this_thread_save_failures().count) {}

std::optional<std::string> Blackboard::SaveWatch::failure() const
{
    const ThreadSaveFailures& failures = this_thread_save_failures();
    if (failures.count == _failures_before) return std::nullopt;
    return failures.last_error;
}

std::string task_named(const std::string& title)
{
    return "task " + support::repr(support::cut_code_points(title, 80));
}

void Blackboard::_save(Json project) const
{
    if (!project.is_object())
        throw InvalidValueError(std::string("project record is not a map but ") + project.type_name());
    const auto id = project.find("project_id");
    if (id == project.end()) throw MissingKeyError("'project_id'");
    if (!id->is_string()) throw InvalidValueError("\"project_id\" is not a text");
    const fs::path path = _path(id->get<std::string>());
    // The text is made before the file is touched: a value JSON cannot hold leaves the file as it
    // was. Written into a buffer this thread keeps, so a save allocates nothing for the text.
    thread_local std::string text;
    const std::size_t footprint = support::dump_indented_into(text, project);
    try {
        support::write_file_atomic(path, text);
    } catch (const fs::filesystem_error& error) {
        ++_save_failures;
        ThreadSaveFailures& failures = this_thread_save_failures();
        ++failures.count;
        failures.last_error = error.what();
        log()->error("Blackboard._save: {}", error.what());
        return;
    }
    // The next reader of these very bytes gets this record instead of parsing them again.
    _remember_parsed(path.string(), text, std::move(project), footprint);
}

std::shared_ptr<Json> Blackboard::_lease(std::shared_ptr<KeptRecord> kept)
{
    struct Lease {
        explicit Lease(std::shared_ptr<KeptRecord> held) : kept(std::move(held))
        {
            kept->readers.fetch_add(1, std::memory_order_relaxed);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { kept->readers.fetch_sub(1, std::memory_order_release); }
        std::shared_ptr<KeptRecord> kept;
    };
    auto lease = std::make_shared<Lease>(std::move(kept));
    Json* value = &lease->kept->value;
    return std::shared_ptr<Json>(std::move(lease), value);
}

std::shared_ptr<Json> Blackboard::_parsed(const std::string& path, const std::string& text) const
{
    std::shared_ptr<const std::string> known_text;
    std::shared_ptr<Json> record;
    {
        std::lock_guard guard(_parsed_lock);
        const auto it = _parsed_files.find(path);
        if (it == _parsed_files.end()) return nullptr;
        it->second.last_used = ++_parsed_uses;
        known_text = it->second.text;
        // Leased while the record is in the table, so a writer taking it out sees this reader.
        record = _lease(it->second.record);
    }
    // Compared outside the lock: the entry's text and record never change, a newer entry replaces them.
    return *known_text == text ? record : nullptr;
}

std::shared_ptr<Json> Blackboard::_take_parsed(const std::string& path, const std::string& text) const
{
    std::shared_ptr<KeptRecord> kept;
    {
        std::lock_guard guard(_parsed_lock);
        const auto it = _parsed_files.find(path);
        if (it == _parsed_files.end() || *it->second.text != text) return nullptr;
        kept = std::move(it->second.record);
        _parsed_bytes -= it->second.bytes;
        _parsed_files.erase(it);
    }
    // Out of the table, nobody can lease the record any more; with no reader left holding it, it
    // is the writer's own.
    if (kept->readers.load(std::memory_order_acquire) == 0) {
        Json* value = &kept->value;
        return std::shared_ptr<Json>(std::move(kept), value);
    }
    return std::make_shared<Json>(kept->value);
}

std::shared_ptr<Json> Blackboard::_remember_parsed(const std::string& path, std::string text, Json record,
                                                   std::size_t footprint, bool for_reader) const
{
    const std::size_t bytes = text.size() + footprint;
    auto kept = std::make_shared<KeptRecord>(std::move(record));
    std::shared_ptr<Json> lease = for_reader ? _lease(kept) : nullptr;
    std::lock_guard guard(_parsed_lock);
    // The file's earlier parse goes in any case: it no longer matches the file.
    if (const auto old = _parsed_files.find(path); old != _parsed_files.end()) {
        _parsed_bytes -= old->second.bytes;
        _parsed_files.erase(old);
    }
    if (_limits.parsed_cache_cap == 0 || bytes > _limits.parsed_cache_bytes) return lease;
    auto known_text = std::make_shared<const std::string>(std::move(text));
    _parsed_files[path] = ParsedFile{std::move(known_text), kept, ++_parsed_uses, bytes};
    _parsed_bytes += bytes;
    while (_parsed_files.size() > _limits.parsed_cache_cap || _parsed_bytes > _limits.parsed_cache_bytes) {
        const auto oldest = std::min_element(_parsed_files.begin(), _parsed_files.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        _parsed_bytes -= oldest->second.bytes;
        _parsed_files.erase(oldest);
    }
    return lease;
}

void Blackboard::_forget_parsed(const std::string& path) const
{
    std::lock_guard guard(_parsed_lock);
    const auto it = _parsed_files.find(path);
    if (it == _parsed_files.end()) return;
    _parsed_bytes -= it->second.bytes;
    _parsed_files.erase(it);
}

ParsedCacheUse Blackboard::parsed_cache_use() const
{
    std::lock_guard guard(_parsed_lock);
    return {_parsed_files.size(), _parsed_bytes};
}

bool Blackboard::_append(const std::string& project_id, const char* key, Json entry, std::size_t cap)
{
    std::vector<Json> entries;
    entries.push_back(std::move(entry));
    return _append_all(project_id, key, std::move(entries), cap);
}

bool Blackboard::_append_all(const std::string& project_id, const char* key, std::vector<Json> entries,
                             std::size_t cap)
{
    std::lock_guard guard(_lock);
    const auto project = _load_for_change(project_id);
    if (!project) return false;
    Json& list = list_member(*project, project_id, key);
    for (Json& entry : entries) list.push_back(std::move(entry));
    // Cut after the append, so the new entry always stays.
    if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
    (*project)["updated"] = now();
    _save(std::move(*project));
    return true;
}

std::string Blackboard::create_project(const std::string& title, const std::string& description)
{
    const std::string project_id = support::new_uuid4();
    Json project = Json::object();
    project["project_id"] = project_id;
    project["title"] = title;
    project["description"] = description;
    project["status"] = "active";
    project["created"] = now();
    project["updated"] = now();
    project["tasks"] = Json::array();
    project["artifacts"] = Json::array();
    project["logs"] = Json::array();
    _save(std::move(project));
    emit project_created(qs(project_id));
    return project_id;
}

std::optional<Json> Blackboard::get_project(const std::string& project_id) const
{
    const auto record = _load(project_id);
    if (!record) return std::nullopt;
    return *record;  // the caller's own copy
}

std::shared_ptr<const Json> Blackboard::_load(const std::string& project_id) const
{
    return _read_record(project_id, false);
}

std::shared_ptr<Json> Blackboard::_load_for_change(const std::string& project_id) const
{
    return _read_record(project_id, true);
}

void Blackboard::_return_unchanged(const std::string& project_id, std::shared_ptr<Json> record) const
{
    const std::size_t footprint = support::approximate_footprint(*record);
    _remember_parsed(_path(project_id).string(), t_file_text, std::move(*record), footprint);
}

std::shared_ptr<Json> Blackboard::_read_record(const std::string& project_id, bool for_change) const
{
    const fs::path path = _path(project_id);
    // The file is read every time, into a buffer this thread keeps (a file kept open since the
    // last access costs a stat and one read); only its parse is reused, and only for the very
    // bytes it was made from, so an edit from outside the store (of any size, at any time) is
    // seen at once.
    std::string& content = t_file_text;
    switch (support::read_file_into(path, content)) {
    case support::ReadOutcome::read:
        break;
    case support::ReadOutcome::missing:
        return nullptr;
    case support::ReadOutcome::directory:
        log()->warn("Blackboard.get_project: Is a directory: {}", support::repr(path.string()));
        return nullptr;
    case support::ReadOutcome::unreadable:
        log()->warn("Blackboard.get_project: cannot read {}", support::repr(path.string()));
        return nullptr;
    }
    const std::string key = path.string();
    if (auto known = for_change ? _take_parsed(key, content) : _parsed(key, content)) return known;
    // The parser refuses bytes that are not UTF-8 like any other syntax error, and a number beyond
    // the range of a double with an error of its own; either way a file damaged outside the store
    // reads as absent instead of throwing into a viewer's slot.
    try {
        Json project = support::parse_json(content);
        // A file that holds JSON null has nothing in it: the project is absent, as for a missing file.
        if (project.is_null()) return nullptr;
        // Writers save a record to the file its own "project_id" names. A record that names another
        // file (or none) would be written elsewhere, overwriting another project, so it is unreadable.
        if (const std::string problem = _foreign_record(project, path); !problem.empty()) {
            log()->warn("Blackboard.get_project: {}", problem);
            return nullptr;
        }
        // A writer's record is kept when it is saved; a reader's now, leased to the reader.
        if (for_change) return std::make_shared<Json>(std::move(project));
        const std::size_t footprint = support::approximate_footprint(project);
        return _remember_parsed(key, content, std::move(project), footprint, true);
    } catch (const Json::exception& parse_error) {
        // The parser's text quotes the bytes it choked on, which need not be UTF-8.
        log()->warn("Blackboard.get_project: {}", support::repair_utf8(parse_error.what()));
        return nullptr;
    }
}

std::vector<std::string> Blackboard::list_projects() const
{
    std::vector<std::string> ids;
    for (const auto& path : support::list_files(_data_dir, "*.json")) ids.push_back(path.stem().string());
    return ids;
}

bool Blackboard::update_project_status(const std::string& project_id, const std::string& status)
{
    if (!contains(PROJECT_STATUSES, status))
        throw InvalidValueError("Invalid project status " + support::repr(status));
    {
        std::lock_guard guard(_lock);
        const auto project = _load_for_change(project_id);
        if (!project) return false;
        Json& record = as_record(*project, project_id);
        record["status"] = status;
        record["updated"] = now();
        _save(std::move(record));
    }
    emit project_changed(qs(project_id));
    return true;
}

bool Blackboard::delete_project(const std::string& project_id)
{
    // Under the lock, so an update of the same project on another thread cannot write the file
    // back right after it was deleted.
    std::lock_guard guard(_lock);
    const fs::path path = _path(project_id);
    std::error_code error;
    if (!fs::exists(path, error)) return false;
    // Only a file is deleted: a directory of that name is not a project, even when it is empty.
    if (fs::symlink_status(path, error).type() == fs::file_type::directory) return false;
    _forget_parsed(path.string());
    return support::remove_file(path);
}

// ---------------------------------------------------------------------------------------------
// Tasks

namespace {

Json task_record(const std::string& task_id, const std::string& owner, const std::string& title,
                 const std::string& description, const std::vector<std::string>& dependencies)
{
    Json task = Json::object();
    task["task_id"] = task_id;
    task["owner"] = owner;
    task["status"] = "pending";
    task["title"] = title;
    task["description"] = description;
    task["result"] = nullptr;
    task["error"] = nullptr;
    task["dependencies"] = dependencies;
    task["created"] = now();
    task["updated"] = now();
    return task;
}

// What task_changed tells of a task.
Json progress_of(const Json& task)
{
    Json shown = Json::object();
    for (const char* key : {"task_id", "owner", "title", "status", "error"}) {
        const auto it = task.find(key);
        shown[key] = it == task.end() ? Json(nullptr) : *it;
    }
    return shown;
}

}  // namespace

std::optional<std::string> Blackboard::add_task(const std::string& project_id, const std::string& owner,
                                                const std::string& title, const std::string& description,
                                                const std::vector<std::string>& dependencies)
{
    const std::string task_id = support::new_uuid4();
    Json task = task_record(task_id, owner, title, description, dependencies);
    const Json progress = progress_of(task);
    {
        std::lock_guard guard(_lock);  // the warning is logged under the lock too
        if (!_append(project_id, "tasks", std::move(task))) {
            log()->warn("Blackboard.add_task: project {} not found", support::repr(project_id));
            return std::nullopt;
        }
    }
    emit task_added(qs(project_id), qs(task_id));
    emit task_changed(qs(project_id), progress);
    emit project_changed(qs(project_id));
    return task_id;
}

std::vector<std::string> Blackboard::add_tasks(const std::string& project_id, const std::vector<NewTask>& tasks)
{
    std::vector<std::string> ids;
    std::vector<Json> records;
    std::vector<Json> progress;
    ids.reserve(tasks.size());
    records.reserve(tasks.size());
    progress.reserve(tasks.size());
    for (const NewTask& task : tasks) {
        std::vector<std::string> dependencies;
        for (const std::size_t position : task.depends_on)
            if (position < ids.size()) dependencies.push_back(ids[position]);
        ids.push_back(support::new_uuid4());
        records.push_back(task_record(ids.back(), task.owner, task.title, task.description, dependencies));
        progress.push_back(progress_of(records.back()));
    }
    {
        std::lock_guard guard(_lock);
        if (!_append_all(project_id, "tasks", std::move(records))) {
            log()->warn("Blackboard.add_tasks: project {} not found", support::repr(project_id));
            return {};
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        emit task_added(qs(project_id), qs(ids[i]));
        emit task_changed(qs(project_id), progress[i]);
    }
    emit project_changed(qs(project_id));
    return ids;
}

bool Blackboard::update_task(const std::string& project_id, const std::string& task_id, const TaskUpdate& changes)
{
    return update_tasks(project_id, {{task_id, changes}}) == 1;
}

std::size_t Blackboard::update_tasks(const std::string& project_id,
                                     const std::vector<std::pair<std::string, TaskUpdate>>& changes)
{
    for (const auto& [task_id, change] : changes)
        if (change.status && !contains(TASK_STATUSES, *change.status))
            throw InvalidValueError("Invalid task status " + support::repr(*change.status) + ". Must be one of " +
                                    quoted_tuple(TASK_STATUSES));
    std::lock_guard guard(_lock);
    const auto project = _load_for_change(project_id);
    if (!project) return 0;
    // One index for every change: a search of the list per change would cost the square of a
    // plan's size. The records it points at stay where they are while their own keys change.
    const TaskIndex by_id = index_tasks(tasks_of(as_record(*project, project_id)));
    std::vector<Json> updated;  // what task_changed tells of each task changed, in order
    for (const auto& [task_id, change] : changes) {
        const auto found = by_id.find(task_id);
        if (found == by_id.end()) continue;
        Json& task = const_cast<Json&>(*found->second);
        if (change.status) task["status"] = *change.status;
        if (change.result) task["result"] = *change.result;
        if (change.error) task["error"] = *change.error;
        if (change.owner) task["owner"] = *change.owner;
        task["updated"] = now();
        updated.push_back(progress_of(task));
    }
    if (updated.empty()) {
        _return_unchanged(project_id, project);
        return 0;
    }
    (*project)["updated"] = now();
    _save(std::move(*project));
    // Emitted under the lock: a directly connected slot sees the update before any other thread
    // can change the project, and may itself call back in (the lock is re-entrant).
    for (const Json& task : updated) {
        emit task_updated(qs(project_id), qs(text_of(task, "task_id")), qs(text_of(task, "status")));
        emit task_changed(qs(project_id), task);
    }
    emit project_changed(qs(project_id));
    return updated.size();
}

std::optional<Json> Blackboard::get_task(const std::string& project_id, const std::string& task_id) const
{
    const auto project = _load(project_id);
    if (!project) return std::nullopt;
    const Json* task = find_task(*project, task_id);
    if (!task) return std::nullopt;
    return *task;
}

std::vector<Json> Blackboard::list_tasks(const std::string& project_id, const std::optional<std::string>& status) const
{
    std::vector<Json> tasks;
    const auto project = _load(project_id);
    if (!project) return tasks;
    for (const Json& task : tasks_of(*project))
        if (!status || has_text(task, "status", *status)) tasks.push_back(task);
    return tasks;
}

bool Blackboard::check_dependencies_met(const std::string& project_id, const std::string& task_id) const
{
    const auto project = _load(project_id);
    if (!project) return false;
    const auto by_id = index_tasks(tasks_of(*project));
    const auto task = by_id.find(task_id);
    if (task == by_id.end()) return false;
    return dependencies_done(*task->second, by_id);
}

std::vector<std::string> Blackboard::resolve_ready_tasks(const std::string& project_id)
{
    std::vector<std::string> promoted;
    std::vector<Json> progress;
    {
        std::lock_guard guard(_lock);
        const auto project = _load_for_change(project_id);
        if (!project) return promoted;
        Json& tasks = list_member(*project, project_id, "tasks");
        const TaskIndex by_id = index_tasks(tasks);  // points at the records this pass changes
        // One pass: a task promoted here is "ready", not "done", so its dependants wait for a later call.
        for (Json& task : tasks) {
            if (!has_text(task, "status", "pending") || !dependencies_done(task, by_id)) continue;
            task["status"] = "ready";
            task["updated"] = now();
            promoted.push_back(text_of(task, "task_id"));
            progress.push_back(progress_of(task));
        }
        if (promoted.empty()) {
            _return_unchanged(project_id, project);
            return promoted;
        }
        (*project)["updated"] = now();
        _save(std::move(*project));
    }
    for (std::size_t i = 0; i < promoted.size(); ++i) {
        emit task_updated(qs(project_id), qs(promoted[i]), QStringLiteral("ready"));
        emit task_changed(qs(project_id), progress[i]);
    }
    emit project_changed(qs(project_id));
    return promoted;
}

// ---------------------------------------------------------------------------------------------
// Artifacts, event log and views

std::optional<std::string> Blackboard::add_artifact(const std::string& project_id, const std::string& name,
                                                    const std::string& artifact_type, const std::string& content,
                                                    const std::string& created_by)
{
    const std::string artifact_id = support::new_uuid4();
    Json artifact = Json::object();
    artifact["artifact_id"] = artifact_id;
    artifact["name"] = name;
    artifact["type"] = artifact_type;
    artifact["content"] = content;
    artifact["created_by"] = created_by;
    artifact["created"] = now();
    if (!_append(project_id, "artifacts", std::move(artifact))) return std::nullopt;
    emit artifact_added(qs(project_id), qs(artifact_id));
    emit project_changed(qs(project_id));
    return artifact_id;
}

void Blackboard::log_event(const std::string& project_id, const std::string& agent, const std::string& event)
{
    log_events(project_id, agent, {event});
}

void Blackboard::log_events(const std::string& project_id, const std::string& agent,
                            const std::vector<std::string>& events)
{
    if (events.empty()) return;
    std::vector<Json> entries;
    entries.reserve(events.size());
    for (const std::string& event : events) {
        Json entry = Json::object();
        entry["timestamp"] = now();
        entry["agent"] = agent;
        entry["event"] = event;
        entries.push_back(std::move(entry));
    }
    if (!_append_all(project_id, "logs", std::move(entries), _limits.project_log_cap)) return;
    // A log line announces itself only: no project_changed.
    for (const std::string& event : events) emit log_event_added(qs(project_id), qs(agent), qs(event));
}

std::optional<Json> Blackboard::get_project_summary(const std::string& project_id) const
{
    const auto project = _load(project_id);
    if (!project || is_empty_value(*project)) return std::nullopt;
    const Json& record = as_record(*project, project_id);
    const auto members = [&](const char* key) -> std::size_t {
        const auto it = record.find(key);
        return it != record.end() && it->is_array() ? it->size() : 0;
    };
    int done = 0, running = 0, failed = 0, pending = 0;
    for (const Json& task : tasks_of(record)) {
        const std::string status = text_of(task, "status");
        if (status == "done") ++done;
        else if (status == "running") ++running;
        else if (status == "failed") ++failed;
        else if (status == "pending" || status == "dispatched") ++pending;  // dispatched counts as pending
    }
    Json summary = Json::object();
    summary["project_id"] = project_id;
    summary["title"] = text_of(record, "title");
    summary["status"] = text_of(record, "status");
    summary["total_tasks"] = members("tasks");
    summary["done"] = done;
    summary["running"] = running;
    summary["failed"] = failed;
    summary["pending"] = pending;
    summary["artifacts"] = members("artifacts");
    summary["created"] = text_of(record, "created");
    summary["updated"] = text_of(record, "updated");
    return summary;
}

std::vector<Json> Blackboard::get_active_projects() const
{
    std::vector<Json> active;
    for (const auto& project_id : list_projects()) {
        auto summary = get_project_summary(project_id);
        if (summary && has_text(*summary, "status", "active")) active.push_back(std::move(*summary));
    }
    return active;
}

std::optional<Json> Blackboard::read_entry(const std::string& project_id, const std::string& key) const
{
    if (key == "summary") return get_project_summary(project_id);
    const auto project = _load(project_id);
    if (!project || is_empty_value(*project)) return std::nullopt;
    const Json& record = as_record(*project, project_id);
    const auto it = record.find(key);
    if (key == "tasks" || key == "artifacts" || key == "logs") {
        if (it == record.end()) return Json::array();
    } else if (key == "status") {
        if (it == record.end()) return Json("");
    }
    if (it == record.end() || it->is_null()) return std::nullopt;
    return *it;
}

// ---------------------------------------------------------------------------------------------
// Agent status board and global activity log

void Blackboard::update_agent_status(const std::string& agent_name, const Json& status_info)
{
    {
        std::lock_guard guard(_lock);
        if (!status_info.is_object())
            throw InvalidValueError(std::string("status_info must be a map, not ") + status_info.type_name());
        Json stored = status_info;
        stored["last_heartbeat"] = now();  // keeps its place when the caller's record has one
        _agent_statuses[agent_name] = std::move(stored);
    }
    emit agent_status_updated(qs(agent_name), status_info);
}

std::optional<Json> Blackboard::get_agent_status(const std::string& agent_name) const
{
    std::lock_guard guard(_lock);
    const auto it = _agent_statuses.find(agent_name);
    if (it == _agent_statuses.end()) return std::nullopt;
    return *it;
}

Json Blackboard::get_all_agent_statuses() const
{
    std::lock_guard guard(_lock);
    return _agent_statuses;
}

void Blackboard::add_global_log(const std::string& agent, const std::string& event)
{
    Json entry = Json::object();
    entry["timestamp"] = now();
    entry["agent"] = agent;
    entry["event"] = event;
    {
        std::lock_guard guard(_lock);
        _global_log.push_back(std::move(entry));
        while (_global_log.size() > _limits.global_log_cap) _global_log.pop_front();
    }
    emit global_log_added(qs(agent), qs(event));
}

std::vector<Json> Blackboard::get_global_log(int limit) const
{
    std::lock_guard guard(_lock);
    const std::size_t size = _global_log.size();
    const std::size_t magnitude = limit < 0 ? static_cast<std::size_t>(-static_cast<long long>(limit))
                                            : static_cast<std::size_t>(limit);
    std::size_t start = 0;
    if (limit > 0) start = size > magnitude ? size - magnitude : 0;
    else if (limit < 0) start = std::min(magnitude, size);
    return {_global_log.begin() + static_cast<std::ptrdiff_t>(start), _global_log.end()};
}

}  // namespace quorix::agents
