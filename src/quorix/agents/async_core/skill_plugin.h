#pragma once
// How a shared library offers one skill to AsyncCatalog::discover. A plug-in library links
// quorix_catalog and ends one source file with
//
//     QUORIX_ASYNC_SKILL_PLUGIN(MySkill)
//
// which exports the two C functions the registry looks up: one answering the ABI version the
// library was built against, one making a new skill. Install the library as
// <plug-in directory>/quorix.async_agent_skills/<entry name>.so, owned by the installing user or
// root and writable by nobody else: the file, the group directory (a real directory, not a link),
// the plug-in directory and every directory above it (these may be writable by all when sticky).

#include "quorix/agents/async_core/skill.h"

namespace quorix::agents::async_core {

// The plug-in group: the directory under each plug-in directory that discover scans.
inline constexpr const char* SKILL_ENTRY_POINT_GROUP = "quorix.async_agent_skills";

// Raised whenever AsyncBaseSkill, SkillContext or anything a skill reaches through them changes its
// layout, so that a library built against another layout is refused rather than run.
inline constexpr int ASYNC_SKILL_ABI_VERSION = 1;

inline constexpr const char* ASYNC_SKILL_ABI_VERSION_SYMBOL = "quorix_async_skill_abi_version";
inline constexpr const char* ASYNC_SKILL_FACTORY_SYMBOL = "quorix_async_skill_create";

using AsyncSkillAbiVersionFunction = int (*)();
// Returns a new skill the registry takes ownership of (deleted through its virtual destructor), or
// null when it makes none; may throw.
using AsyncSkillFactoryFunction = AsyncBaseSkill* (*)();

}  // namespace quorix::agents::async_core

#define QUORIX_ASYNC_SKILL_PLUGIN(SkillClass)                                                        \
    extern "C" __attribute__((visibility("default"))) int quorix_async_skill_abi_version()         \
    {                                                                                              \
        return ::quorix::agents::async_core::ASYNC_SKILL_ABI_VERSION;                              \
    }                                                                                              \
    extern "C" __attribute__((visibility("default")))                                              \
    ::quorix::agents::async_core::AsyncBaseSkill* quorix_async_skill_create()                      \
    {                                                                                              \
        return new SkillClass();                                                                   \
    }
