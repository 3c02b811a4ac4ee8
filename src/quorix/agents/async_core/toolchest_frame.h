#pragma once
// What the built-in skills share: reading their arguments and writing values into their texts.
// Internal to the toolchest module.

#include <string>
#include <string_view>

#include "quorix/support/json.h"

namespace quorix::agents::async_core::detail {

// {"type": <type>, "description": <text>}: one argument of a skill's schema.
Json property(const char* type, const char* description);

// {"type": "object", "properties": ..., "required": ...}: a skill's argument schema.
Json schema(Json properties, Json required);

// The argument, or null when the map has no such key (an argument map that is no map has none).
const Json* find_arg(const Json& args, std::string_view key);

// The argument; a missing one throws MissingKeyError whose text is the key in its quoted form.
const Json& required_arg(const Json& args, std::string_view key);

// A value that must be a text, for the argument `key`; any other kind throws WrongTypeError.
std::string text_value(const Json& value, std::string_view key);

// The required argument as a text (MissingKeyError, WrongTypeError).
std::string text_arg(const Json& args, std::string_view key);

// The argument as a text, or `fallback` when the key is absent; a present value of another kind
// throws WrongTypeError.
std::string text_arg_or(const Json& args, std::string_view key, std::string fallback);

// The argument, or `fallback` when the key is absent; a present value is taken unchanged.
Json arg_or(const Json& args, std::string_view key, Json fallback);

// As required_arg and arg_or, but the value is moved out of `args`: a skill owns its argument map,
// and a task or a message in it can hold megabytes of LLM text that need not be copied again.
Json take_required_arg(Json& args, std::string_view key);
Json take_arg(Json& args, std::string_view key, Json fallback);

// Whether a value counts as true: a true flag, a non-zero number, a non-empty text, list or map.
bool truthy(const Json& value);

// The first 8 characters of an id (the whole id when it is shorter), as result texts show ids.
std::string short_id(std::string_view id);

// A value as result texts embed it: a text unchanged, a number in decimal, true / false as
// "True" / "False", null as "None"; in lists and maps texts take their quoted form: ['a', 1].
std::string plain_text(const Json& value);

// A text in its quoted form, anything else in its plain form.
std::string quoted_text(const Json& value);

// The decision skills' result text: indented by 2, every character beyond ASCII escaped.
std::string json_text(const Json& value);

}  // namespace quorix::agents::async_core::detail
