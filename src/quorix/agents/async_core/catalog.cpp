#include "quorix/agents/async_core/catalog.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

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

struct PluginEntry {
    std::string name;
    fs::path path;
    fs::path group_directory;
};

// Every *.so of each plug-in directory's group directory, by name within a directory, directories
// in the order given. A group directory that does not exist holds no entries; one that cannot be
// read fails the whole scan.
std::vector<PluginEntry> list_entries(const std::vector<fs::path>& plugin_directories)
{
    std::vector<PluginEntry> entries;
    for (const auto& directory : plugin_directories) {
        const fs::path group = directory / SKILL_ENTRY_POINT_GROUP;
        std::error_code missing;
        if (!fs::exists(group, missing) && !missing) continue;
        std::vector<PluginEntry> found;
        for (const auto& item : fs::directory_iterator(group)) {
            const fs::path& path = item.path();
            if (path.extension() != ".so") continue;
            found.push_back({path.stem().string(), path, group});
        }
        std::sort(found.begin(), found.end(),
                  [](const PluginEntry& a, const PluginEntry& b) { return a.name < b.name; });
        entries.insert(entries.end(), found.begin(), found.end());
    }
    return entries;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor()
    {
        if (_fd >= 0) ::close(_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return _fd; }
    void keep_open() { _fd = -1; }

private:
    int _fd;
};

// Only the user running the host, or root, may have put the code there, and nobody else may change
// it afterwards.
void check_owner_and_mode(const struct stat& info, const fs::path& path, const char* what)
{
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        throw PluginError(fmt::format("{} {} is owned by another user", what, path.string()));
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        throw PluginError(fmt::format("{} {} is writable by group or others", what, path.string()));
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
    const fs::path group = fs::canonical(entry.group_directory);
    const fs::path real = fs::canonical(entry.path);
    const fs::path inside = real.lexically_relative(group);
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
        throw PluginError(fmt::format("{} lies outside {}", real.string(), group.string()));

    FileDescriptor fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0)
        throw PluginError(fmt::format("cannot open {}: {}", real.string(), std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw PluginError(fmt::format("cannot examine {}: {}", real.string(), std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) throw PluginError(fmt::format("{} is not a regular file", real.string()));
    check_owner_and_mode(info, real, "file");

    for (fs::path directory = real.parent_path();; directory = directory.parent_path()) {
        struct stat dir_info {};
        if (::stat(directory.c_str(), &dir_info) != 0)
            throw PluginError(
                fmt::format("cannot examine {}: {}", directory.string(), std::strerror(errno)));
        check_owner_and_mode(dir_info, directory, "directory");
        if (directory == group || directory == directory.parent_path()) break;
    }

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
