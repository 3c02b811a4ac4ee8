#include "quorix/agents/async_core/agents/agent_values.h"

#include "quorix/support/json_text.h"

namespace quorix::agents::async_core::agents {

bool truthy(const Json* value)
{
    return value && truthy(*value);
}

bool truthy(const Json& value)
{
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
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
