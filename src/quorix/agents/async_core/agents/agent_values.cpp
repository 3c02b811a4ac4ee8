#include "quorix/agents/async_core/agents/agent_values.h"

#include "quorix/support/json_text.h"
#include "quorix/support/json_values.h"

namespace quorix::agents::async_core::agents {

bool truthy(const Json* value)
{
    return value && support::truthy(*value);
}


const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json* value)
{
    if (!value) return "";
    if (value->is_string()) return value->get<std::string>();
    return support::dump_line(*value);
}

std::optional<Json> parse_object(std::string_view text)
{
    auto bounded = [](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_ANSWER_DEPTH) throw Json::out_of_range::create(406, "JSON nested too deeply", nullptr);
        return true;
    };
    try {
        Json parsed = Json::parse(text.begin(), text.end(), bounded);
        if (parsed.is_object()) return parsed;
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

std::string short_id(std::string_view id)
{
    return std::string(id.substr(0, 8));
}

}  // namespace quorix::agents::async_core::agents
