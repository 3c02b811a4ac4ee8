#pragma once
// The skill registry: the one place where the async core finds its skills by name. The host
// creates one, registers the built-in skills, calls discover when it wants plug-ins, and hands it
// to every async agent, whose skill calls run through invoke. Logs to
// "quorix.agents.async_core.catalog". Used on the async core's loop thread only; holds no lock.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorix/agents/async_core/skill.h"
#include "quorix/agents/async_core/skill_plugin.h"
#include "quorix/support/json.h"

namespace quorix::agents::async_core {

// Name and skill pairs in registration order.
using SkillMap = std::vector<std::pair<std::string, AsyncSkillPtr>>;

class AsyncCatalog {
public:
    // `plugin_directories`: where discover looks, in this order, for the plug-in group directory
    // (SKILL_ENTRY_POINT_GROUP); nothing else is ever searched.
    explicit AsyncCatalog(std::vector<std::filesystem::path> plugin_directories = {});

    // Stores the skill under its name, read once; a name already present keeps its place and gets
    // the new skill. An exception of name() passes and leaves the skill unregistered; a null
    // pointer throws InvalidValueError.
    void register_skill(AsyncSkillPtr skill);
    // register_skill for each skill in order; stops at the first exception, which passes.
    void register_many(const std::vector<AsyncSkillPtr>& skills);
    // Removes the name if present; a name that is not registered is ignored.
    void unregister(const std::string& name);

    // Loads the plug-ins of the plug-in group and registers each skill they make; returns how many
    // were registered. Each *.so of <plug-in directory>/quorix.async_agent_skills is one entry,
    // named by its file stem, taken in name order; one that fails a check or does not load is
    // skipped with a warning. A plug-in directory that another user could change (it or a directory
    // above it, unless sticky, or its group directory) or whose group directory is a link fails the
    // whole scan: nothing is loaded and 0 returned. Loaded libraries are never unloaded. Blocks
    // while it loads.
    int discover();

    SkillMap skills() const;  // a copy
    AsyncSkillPtr get(const std::string& name) const;  // null when not registered
    std::vector<std::string> list_names() const;
    Json as_openai_tools() const;     // a JSON array, in registry order
    Json as_anthropic_tools() const;
    Json as_mcp_tools() const;
    std::size_t size() const { return _skills.size(); }
    bool contains(const std::string& name) const;

    // Runs the named skill with `args` and `context` and returns its text. An unknown name gives
    // "[Error] Unknown skill: 'x'. Available: [...]"; an exception of the skill gives
    // "[Error in NAME] <what>\n<trace>" and one warning. A cancellation of the caller passes out
    // untouched. The skill found at the start is the one that runs to the end, even when it is
    // unregistered or replaced meanwhile.
    asio::awaitable<std::string> invoke(std::string name, Json args, SkillContext context = {});

    const std::vector<std::filesystem::path>& plugin_directories() const { return _plugin_directories; }

private:
    SkillMap::const_iterator find(const std::string& name) const;
    Json tools(Json (AsyncBaseSkill::*exporter)() const) const;

    SkillMap _skills;
    std::vector<std::filesystem::path> _plugin_directories;
};

}  // namespace quorix::agents::async_core
