/*
 * Implements the lenient JSON readers the async agents share: lookups that hand back nullptr
 * instead of throwing, text conversion that falls back to single-line JSON, and an object parse
 * that turns JSON errors into an empty result.
 */
#include "quorix/agents/async_core/agents/agent_values.h"

#include "quorix/support/json_text.h"
#include "quorix/support/json_values.h"
#include "quorix/support/text.h"

namespace quorix::agents::async_core::agents {

bool truthy(const Json* value)
{
    return value && support::truthy(*value);
}

const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // The pointer points into `object`, so it stays valid only while that map lives and is not
    // changed.
    return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json* value)
{
    if (!value) return "";
    if (value->is_string()) return value->get<std::string>();
    return support::dump_line(*value);
}

std::string take_text(Json& object, std::string_view key)
{
    if (!object.is_object()) return "";
    const auto it = object.find(key);
    if (it == object.end()) return "";
    // The string is moved out and its entry stays in the map in a moved-from state, so the caller
    // must not read that key again.
    if (it->is_string()) return std::move(it->get_ref<std::string&>());
    return support::dump_line(*it);
}

std::string shown_name(std::string_view name)
{
    return support::cut_with_ellipsis(name, NAME_CUT);
}

std::optional<Json> parse_object(std::string_view text)
{
    try {
        Json parsed = support::parse_json(text);
        if (parsed.is_object()) return parsed;
    } catch (const Json::exception&) {
    }
    // Both a JSON library error and a parse of another kind, such as the text [1,2], end here.
    return std::nullopt;
}

}  // namespace quorix::agents::async_core::agents
