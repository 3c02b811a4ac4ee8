#include "quorix/host/replay_provider.h"

namespace quorix::host {

ReplayScript ReplayScript::load(const std::string&)
{
    return {};
}

ReplayScript ReplayScript::parse(const std::string&, const std::string&)
{
    return {};
}

const ReplayRule* ReplayScript::find(const std::vector<ChatMessage>&) const
{
    return nullptr;
}

LlmResult ReplayProvider::complete(const LlmRequest&)
{
    return LlmResult::failure("replay provider: not built yet");
}

}  // namespace quorix::host
