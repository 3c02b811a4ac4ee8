// One skill plug-in in several kinds, chosen by a compile definition: a good one, one whose factory
// throws, one built for another ABI version, one whose factory makes nothing and one that exports
// no factory at all.

#include <stdexcept>

#include "quorix/agents/async_core/skill_plugin.h"

namespace {

using quorix::Json;
using quorix::agents::async_core::AsyncBaseSkill;
using quorix::agents::async_core::SkillContext;

class EchoSkill : public AsyncBaseSkill {
public:
    std::string name() const override { return "echo"; }
    std::string description() const override { return "Answers with the text it is given."; }
    Json parameters() const override
    {
        return {{"type", "object"},
                {"properties", {{"text", {{"type", "string"}}}}},
                {"required", Json::array({"text"})}};
    }
    asio::awaitable<std::string> execute(Json args, SkillContext context) override
    {
        co_return "plug-in echo to " + context.agent_name + ": " + args.at("text").get<std::string>();
    }
};

}  // namespace

#if defined(FIXTURE_GOOD)

QUORIX_ASYNC_SKILL_PLUGIN(EchoSkill)

#else

extern "C" __attribute__((visibility("default"))) int quorix_async_skill_abi_version()
{
#if defined(FIXTURE_WRONG_ABI)
    return quorix::agents::async_core::ASYNC_SKILL_ABI_VERSION + 1;
#else
    return quorix::agents::async_core::ASYNC_SKILL_ABI_VERSION;
#endif
}

#if !defined(FIXTURE_NO_FACTORY)
extern "C" __attribute__((visibility("default"))) AsyncBaseSkill* quorix_async_skill_create()
{
#if defined(FIXTURE_THROWS)
    throw std::runtime_error("the skill refused to start");
#elif defined(FIXTURE_NO_SKILL)
    return nullptr;
#else
    return new EchoSkill();
#endif
}
#endif

#endif
