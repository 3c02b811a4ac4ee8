#include "quorix/agents/async_core/catalog.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <asio/error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quorix/support/errors.h"
#include "quorix/support/logging.h"
#include "quorix/support/quoted.h"

namespace quorix::agents::async_core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log()
{
    static const auto instance = support::logger("quorix.agents.async_core.catalog");
    return *instance;
}

// ---- error texts ------------------------------------------------------------------------------

struct ErrorLink {
    std::string type;
    std::string text;
    bool standard = true;  // a std::exception, which carries a text of its own
};

// std::throw_with_nested wraps the thrown type in a library template; show the type thrown.
std::string plain_type_name(const std::type_info& type)
{
    std::string name = support::type_name(type);
    const std::string wrapper = "std::_Nested_exception<";
    if (name.starts_with(wrapper) && name.ends_with(">"))
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
}

// The error and the errors it was raised while handling (std::nested_exception), outermost first.
std::vector<ErrorLink> error_chain(std::exception_ptr error)
{
    std::vector<ErrorLink> chain;
    while (error && chain.size() < 32) {
        std::exception_ptr cause;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            chain.push_back({plain_type_name(typeid(e)), e.what()});
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
                cause = nested->nested_ptr();
        } catch (...) {
            const std::type_info* type = abi::__cxa_current_exception_type();
            chain.push_back({type ? plain_type_name(*type) : "unknown exception", "", false});
        }
        error = cause;
    }
    return chain;
}

// The stand-in for a traceback: the calls the error passed through, as far as they are known, then
// the errors it was raised while handling, then its own type and text. Never argument values.
std::string error_trace(const std::vector<ErrorLink>& chain, const AsyncBaseSkill& skill)
{
    std::string trace = "Error trace (outermost call first):\n";
    trace += "  in quorix::agents::async_core::AsyncCatalog::invoke\n";
    trace += "  in " + support::type_name(typeid(skill)) + "::execute\n";
    for (std::size_t i = chain.size(); i-- > 1;)
        trace += "  while handling " + chain[i].type + ": " + chain[i].text + "\n";
    if (!chain.empty()) trace += chain.front().type + ": " + chain.front().text + "\n";
    return trace;
}

bool is_cancellation(const std::error_code& code)
{
    return code == asio::error::operation_aborted;
}

// ---- plug-ins -----------------------------------------------------------------------------------

class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : _fd(fd) {}
    ~FileDescriptor()
    {
        if (_fd >= 0) ::close(_fd);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            if (_fd >= 0) ::close(_fd);
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    int get() const { return _fd; }
    void keep_open() { _fd = -1; }

private:
    int _fd;
};

struct PluginEntry {
    std::string name;       // the entry's name: the file's stem
    std::string file_name;  // its name within the group directory
    std::shared_ptr<const FileDescriptor> group;  // the group directory, checked and held open
    fs::path group_path;    // as the host named it, for messages
};

std::string error_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// A name for an open directory in messages: where it is now, as the kernel knows it.
fs::path where_is(int fd, const fs::path& fallback)
{
    std::error_code unknown;
    fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), unknown);
    return unknown ? fallback : real;
}

struct stat examine(int fd, const fs::path& shown)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw PluginError(fmt::format("cannot examine {}: {}", shown.string(), error_text(errno)));
    return info;
}

// Only the user running the host, or root, may have put the code there, and nobody else may change
// it afterwards. Above the plug-in directory a directory that all may write into is enough when it
// is sticky (as /tmp): there nobody can rename or remove another's entries.
void check_owner_and_mode(const struct stat& info, const fs::path& path, const char* what,
                          bool sticky_suffices = false)
{
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        throw PluginError(fmt::format("{} {} is owned by another user", what, path.string()));
    const bool sticky = sticky_suffices && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)
        throw PluginError(fmt::format("{} {} is writable by group or others", what, path.string()));
}

// Whoever can change a directory above the plug-in directory can put another in its place. Each
// directory is reached from the one below through "..", on open descriptors: the directories
// checked are those the plug-in directory really lies in, whatever their names say meanwhile.
void check_directory_and_parents(int directory, const fs::path& shown)
{
    constexpr int MAX_DEPTH = 4096;  // a bound, should the file system ever show a loop
    struct stat info = examine(directory, shown);
    check_owner_and_mode(info, shown, "directory", true);
    FileDescriptor current;
    int at = directory;
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
        FileDescriptor parent(::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0)
            throw PluginError(fmt::format("cannot open the directory above {}: {}",
                                          where_is(at, shown).string(), error_text(errno)));
        const struct stat above = examine(parent.get(), where_is(parent.get(), shown));
        if (above.st_dev == info.st_dev && above.st_ino == info.st_ino) return;  // the root
        check_owner_and_mode(above, where_is(parent.get(), shown), "directory", true);
        info = above;
        current = std::move(parent);
        at = current.get();
    }
    throw PluginError(fmt::format("{} lies too deep", shown.string()));
}

// Opens `name` in `directory` as a directory without following a link in its place.
FileDescriptor open_directory_below(int directory, const std::string& name, const fs::path& shown)
{
    FileDescriptor opened(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() >= 0) return opened;
    const int error = errno;
    struct stat link {};
    if (::fstatat(directory, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
        throw PluginError(fmt::format("{} is a symbolic link", shown.string()));
    throw PluginError(fmt::format("cannot open {}: {}", shown.string(), error_text(error)));
}

// The names of a directory held open, read through a descriptor of its own.
std::vector<std::string> names_in(int directory, const fs::path& shown)
{
    FileDescriptor listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* stream = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
    if (!stream) throw PluginError(fmt::format("cannot list {}: {}", shown.string(), error_text(errno)));
    listing.keep_open();  // the stream owns it now
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, ::closedir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* item = ::readdir(stream)) names.emplace_back(item->d_name);
    if (errno != 0) throw PluginError(fmt::format("cannot list {}: {}", shown.string(), error_text(errno)));
    return names;
}

// Every *.so of each plug-in directory's group directory, by name within a directory, directories
// in the order given. A plug-in directory or group directory that does not exist holds no entries.
// The group directory is held open from here on, so the entries are opened in the directory that
// was checked. A plug-in directory that another user could change, a group directory that is a
// link or one that cannot be read fails the whole scan.
std::vector<PluginEntry> list_entries(const std::vector<fs::path>& plugin_directories)
{
    std::vector<PluginEntry> entries;
    for (const auto& directory : plugin_directories) {
        const FileDescriptor given(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (given.get() < 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throw PluginError(fmt::format("cannot open {}: {}", directory.string(), error_text(errno)));
        }
        const fs::path group_path = directory / SKILL_ENTRY_POINT_GROUP;
        struct stat present {};
        if (::fstatat(given.get(), SKILL_ENTRY_POINT_GROUP, &present, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT)
            continue;
        check_directory_and_parents(given.get(), directory);
        auto group = std::make_shared<const FileDescriptor>(
            open_directory_below(given.get(), SKILL_ENTRY_POINT_GROUP, group_path));
        check_owner_and_mode(examine(group->get(), group_path), group_path, "directory");

        std::vector<PluginEntry> found;
        for (auto& name : names_in(group->get(), group_path)) {
            const fs::path file(name);
            if (file.extension() != ".so") continue;
            found.push_back({file.stem().string(), std::move(name), group, group_path});
        }
        std::sort(found.begin(), found.end(),
                  [](const PluginEntry& a, const PluginEntry& b) { return a.name < b.name; });
        entries.insert(entries.end(), found.begin(), found.end());
    }
    return entries;
}

// Opens an entry of the group directory without ever leaving it. A link is followed only downwards:
// its target is taken relative to the link's directory and may be neither absolute nor climb by
// "..". Each directory on the way is opened without following a link and checked, so the file
// opened lies where the checks looked.
FileDescriptor open_in_group(const PluginEntry& entry)
{
    constexpr int MAX_LINKS = 8;
    std::vector<FileDescriptor> below;  // directories on the way, kept open while in use
    int at = entry.group->get();
    fs::path shown = entry.group_path;
    std::string target = entry.file_name;
    for (int links = 0;; ++links) {
        const fs::path path(target);
        std::vector<std::string> steps;
        bool climbs = path.is_absolute();
        for (const auto& step : path.relative_path()) {
            if (step == "..") climbs = true;
            if (!step.empty() && step != "." && step != "..") steps.push_back(step.string());
        }
        if (climbs || steps.empty())
            throw PluginError(fmt::format("{} lies outside {}", (shown / path).lexically_normal().string(),
                                          entry.group_path.string()));
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            shown /= steps[i];
            below.push_back(open_directory_below(at, steps[i], shown));
            at = below.back().get();
            check_owner_and_mode(examine(at, shown), shown, "directory");
        }
        FileDescriptor file(
            ::openat(at, steps.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (file.get() >= 0) return file;
        const int error = errno;  // ELOOP: a link, which is followed a few times at most
        const fs::path here = shown / steps.back();
        if (error != ELOOP || links == MAX_LINKS)
            throw PluginError(fmt::format("cannot open {}: {}", here.string(), error_text(error)));
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(at, steps.back().c_str(), link.data(), link.size());
        if (length < 0)
            throw PluginError(fmt::format("cannot read the link {}: {}", here.string(), error_text(errno)));
        if (static_cast<std::size_t>(length) >= link.size())
            throw PluginError(fmt::format("the link {} is too long", here.string()));
        link.resize(static_cast<std::size_t>(length));
        target = std::move(link);
    }
}

// The libraries loaded so far, by file. The loader knows a library by every name it was opened
// under before it compares files, so a descriptor's name must never come back for another file: the
// descriptor of each loaded library stays open, as the library stays loaded, and a file loaded once
// is taken from here rather than opened under a second name. The open descriptor also keeps the
// file's identity from passing to another file.
void* load_library(FileDescriptor& fd, const struct stat& info)
{
    static std::mutex mutex;
    static std::map<std::pair<dev_t, ino_t>, void*> loaded;

    const std::lock_guard lock(mutex);
    const auto key = std::make_pair(info.st_dev, info.st_ino);
    if (const auto known = loaded.find(key); known != loaded.end()) return known->second;

    ::dlerror();
    void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw PluginError(reason ? reason : "the library could not be loaded");
    }
    fd.keep_open();
    loaded.emplace(key, handle);
    return handle;  // never closed: the skill's code must outlive every object it made
}

// Opens the entry's library after checking where it lies and who can change it. The checks and the
// load use one open file, so the file checked is the file loaded.
void* open_checked(const PluginEntry& entry)
{
    FileDescriptor fd = open_in_group(entry);
    const fs::path shown = entry.group_path / entry.file_name;
    const struct stat info = examine(fd.get(), shown);
    if (!S_ISREG(info.st_mode)) throw PluginError(fmt::format("{} is not a regular file", shown.string()));
    check_owner_and_mode(info, shown, "file");
    return load_library(fd, info);
}

template <class Function>
Function find_symbol(void* handle, const char* symbol)
{
    ::dlerror();
    void* address = ::dlsym(handle, symbol);
    if (!address) throw PluginError(fmt::format("the library exports no {}", symbol));
    Function function;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Loads the entry and makes its skill; null when its factory makes none.
AsyncSkillPtr load_skill(const PluginEntry& entry)
{
    void* handle = open_checked(entry);
    const auto version = find_symbol<AsyncSkillAbiVersionFunction>(handle, ASYNC_SKILL_ABI_VERSION_SYMBOL);
    const int built_with = version();
    if (built_with != ASYNC_SKILL_ABI_VERSION)
        throw PluginError(fmt::format("the library was built for skill ABI version {}, this core has {}",
                                      built_with, ASYNC_SKILL_ABI_VERSION));
    const auto factory = find_symbol<AsyncSkillFactoryFunction>(handle, ASYNC_SKILL_FACTORY_SYMBOL);
    return AsyncSkillPtr(factory());
}

// The plain text of an error for a log line; an exception that is no std::exception has no text of
// its own, so its type stands in.
std::string error_text(const std::vector<ErrorLink>& chain)
{
    if (chain.empty()) return "unknown error";
    return chain.front().standard ? chain.front().text : "exception of type " + chain.front().type;
}

}  // namespace

// ---- AsyncBaseSkill ---------------------------------------------------------------------------

AsyncBaseSkill::~AsyncBaseSkill() = default;

Json AsyncBaseSkill::to_openai_tool() const
{
    Json function = Json::object();
    function["name"] = name();
    function["description"] = description();
    function["parameters"] = parameters();
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(function);
    return tool;
}

namespace {

// The flat description both formats share; they differ only in the name of the schema's key.
Json flat_tool(const AsyncBaseSkill& skill, const char* schema_key)
{
    Json tool = Json::object();
    tool["name"] = skill.name();
    tool["description"] = skill.description();
    tool[schema_key] = skill.parameters();
    return tool;
}

}  // namespace

Json AsyncBaseSkill::to_anthropic_tool() const
{
    return flat_tool(*this, "input_schema");
}

Json AsyncBaseSkill::to_mcp_tool() const
{
    return flat_tool(*this, "inputSchema");
}

// ---- AsyncCatalog -----------------------------------------------------------------------------

AsyncCatalog::AsyncCatalog(std::vector<fs::path> plugin_directories)
    : _plugin_directories(std::move(plugin_directories))
{
}

SkillMap::const_iterator AsyncCatalog::find(const std::string& name) const
{
    return std::find_if(_skills.begin(), _skills.end(),
                        [&name](const auto& entry) { return entry.first == name; });
}

void AsyncCatalog::register_skill(AsyncSkillPtr skill)
{
    if (!skill) throw InvalidValueError("No skill to register");
    std::string name = skill->name();
    const auto present = find(name);
    if (present != _skills.end())
        _skills[static_cast<std::size_t>(present - _skills.begin())].second = std::move(skill);
    else
        _skills.emplace_back(name, std::move(skill));
    log().debug("Registered async skill: {}", name);
}

void AsyncCatalog::register_many(const std::vector<AsyncSkillPtr>& skills)
{
    for (const auto& skill : skills) register_skill(skill);
}

void AsyncCatalog::unregister(const std::string& name)
{
    const auto present = find(name);
    if (present != _skills.end()) _skills.erase(present);
}

int AsyncCatalog::discover()
{
    std::vector<PluginEntry> entries;
    try {
        entries = list_entries(_plugin_directories);
    } catch (const std::exception& e) {
        log().warn("Could not scan async skill entry points: {}", e.what());
        return 0;
    }

    int count = 0;
    for (const auto& entry : entries) {
        std::exception_ptr failure;
        try {
            AsyncSkillPtr skill = load_skill(entry);
            if (!skill) {
                log().warn("Skill {} is not an AsyncBaseSkill \u2014 skipped", support::repr(entry.name));
                continue;
            }
            register_skill(std::move(skill));
            ++count;
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            log().warn("Failed to load async skill {}: {}", support::repr(entry.name), error_text(error_chain(failure)));
    }
    if (count > 0) log().info("Discovered {} async skill(s) from entry points", count);
    return count;
}

SkillMap AsyncCatalog::skills() const
{
    return _skills;
}

AsyncSkillPtr AsyncCatalog::get(const std::string& name) const
{
    const auto present = find(name);
    return present != _skills.end() ? present->second : nullptr;
}

std::vector<std::string> AsyncCatalog::list_names() const
{
    std::vector<std::string> names;
    names.reserve(_skills.size());
    for (const auto& entry : _skills) names.push_back(entry.first);
    return names;
}

bool AsyncCatalog::contains(const std::string& name) const
{
    return find(name) != _skills.end();
}

Json AsyncCatalog::tools(Json (AsyncBaseSkill::*exporter)() const) const
{
    Json list = Json::array();
    for (const auto& entry : _skills) list.push_back((*entry.second.*exporter)());
    return list;
}

Json AsyncCatalog::as_openai_tools() const
{
    return tools(&AsyncBaseSkill::to_openai_tool);
}

Json AsyncCatalog::as_anthropic_tools() const
{
    return tools(&AsyncBaseSkill::to_anthropic_tool);
}

Json AsyncCatalog::as_mcp_tools() const
{
    return tools(&AsyncBaseSkill::to_mcp_tool);
}

asio::awaitable<std::string> AsyncCatalog::invoke(std::string name, Json args, SkillContext context)
{
    const auto present = find(name);
    if (present == _skills.end())
        co_return "[Error] Unknown skill: " + support::repr(name) +
            ". Available: " + support::quoted_list(list_names());

    // Held here, so the skill outlives its call even when the registry lets go of it meanwhile.
    const AsyncSkillPtr skill = present->second;
    std::exception_ptr failure;
    try {
        // The call is made outside the co_await: g++ 12 mishandles argument temporaries that live
        // across a suspension, and the skill's frame holds its own copies once the call returns.
        asio::awaitable<std::string> running = skill->execute(std::move(args), std::move(context));
        // An empty awaitable has no coroutine behind it: awaiting it would crash the loop.
        if (!running.valid()) throw std::invalid_argument("execute returned nothing to await");
        co_return co_await std::move(running);
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::system_error& e) {
        if (is_cancellation(e.code())) throw;  // the caller was cancelled: not the skill's failure
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    const auto chain = error_chain(failure);
    const std::string text = error_text(chain);
    log().warn("Async skill {} raised: {}", support::repr(name), text);
    co_return "[Error in " + name + "] " + text + "\n" + error_trace(chain, *skill);
}

}  // namespace quorix::agents::async_core
