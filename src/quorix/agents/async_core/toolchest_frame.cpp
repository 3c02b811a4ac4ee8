/*
 * Helpers the built-in skills share: they build argument schemas, read arguments out of a JSON
 * argument map and turn values into result texts. Every lookup goes through find_arg, which treats
 * an argument map that is not a map as having no keys. required_arg, text_arg and the fallback
 * variants add missing-key and wrong-type errors on top of that. take_arg moves a value out of the
 * map instead of copying it. plain_text and nested_text call each other, so a text prints bare at
 * the top level but quoted inside lists and maps.
 */
#include "quorix/agents/async_core/toolchest_frame.h"

#include <cstdint>
#include <utility>

#include "quorix/support/errors.h"
#include "quorix/support/json_text.h"
#include "quorix/support/json_values.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"

namespace quorix::agents::async_core::detail {

Json property(const char* type, const char* description)
{
    return {{"type", type}, {"description", description}};
}

Json schema(Json properties, Json required)
{
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

const Json* find_arg(const Json& args, std::string_view key)
{
    if (!args.is_object()) return nullptr;
    const auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

const Json& required_arg(const Json& args, std::string_view key)
{
    const Json* value = find_arg(args, key);
    if (!value) throw MissingKeyError(support::repr(key));
    return *value;
}

std::string text_value(const Json& value, std::string_view key)
{
    if (!value.is_string())
        throw WrongTypeError("Argument " + support::repr(key) + " must be a text, not " +
                             std::string(value.type_name()));
    return value.get<std::string>();
}

std::string text_arg(const Json& args, std::string_view key)
{
    return text_value(required_arg(args, key), key);
}

std::string text_arg_or(const Json& args, std::string_view key, std::string fallback)
{
    const Json* value = find_arg(args, key);
    // An absent key gives the fallback, but a present null still goes through text_value and
    // throws WrongTypeError.
    return value ? text_value(*value, key) : fallback;
}

Json arg_or(const Json& args, std::string_view key, Json fallback)
{
    const Json* value = find_arg(args, key);
    return value ? *value : fallback;
}

Json take_required_arg(Json& args, std::string_view key)
{
    // Called only for its throw. Once it returns, the key is known to be present in a map, so
    // take_arg's null fallback is never used.
    required_arg(args, key);
    return take_arg(args, key, nullptr);
}

Json take_arg(Json& args, std::string_view key, Json fallback)
{
    if (!args.is_object()) return fallback;
    const auto found = args.find(key);
    if (found == args.end()) return fallback;
    // The key stays in the map, now holding a moved-from value; a second take of the same key does
    // not give the original.
    return std::move(*found);
}

bool truthy(const Json& value)
{
    return support::truthy(value);
}

std::string short_id(std::string_view id)
{
    return support::cut_code_points(id, 8);
}

namespace {

// Inside a list or map a text is shown quoted, as a person reading the result expects.
std::string nested_text(const Json& value)
{
    return value.is_string() ? support::repr(value.get_ref<const std::string&>()) : plain_text(value);
}

}  // namespace

std::string plain_text(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    // Example: ["a", true, null] prints as "['a', True, None]", while "a" on its own prints as a.
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::null: return "None";
    case Json::value_t::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            out += nested_text(value[i]);
        }
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        // Entries come out in the order the Json map keeps them, and each key is quoted.
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += support::repr(key) + ": " + nested_text(member);
        }
        return out + "}";
    }
    // Numbers fall through to here: 3 prints as "3" and 2.5 as "2.5".
    default: return support::dump_line(value);
    }
}

std::string quoted_text(const Json& value)
{
    // Differs from plain_text only at the top level, where a text is quoted: "x" prints as 'x',
    // and [1] prints the same as in plain_text.
    return nested_text(value);
}

std::string json_text(const Json& value)
{
    return support::dump_indented(value, 2, /*ensure_ascii=*/true);
}

}  // namespace quorix::agents::async_core::detail
