#pragma once
// The JSON text forms every file and log line of the system uses. Non-finite numbers are written as
// the words NaN, Infinity and -Infinity and read back the same way, as the rest of the host does.

#include <cstddef>
#include <string>
#include <string_view>

#include "quorix/support/json.h"

namespace quorix::support {

// Single-line form with a blank after each comma and colon: {"a": 1, "b": [1, 2]}.
// Throws nlohmann::json::type_error for a string that is not valid UTF-8.
std::string dump_line(const Json& value, bool ensure_ascii = false);

// Appends the JSON text of one string to `out`, quotes and escapes as the library's writer puts
// them, without copying the string into a value first (a prompt can hold megabytes). Throws
// nlohmann::json::type_error for a string that is not valid UTF-8.
void append_json_string(std::string& out, const std::string& text, bool ensure_ascii = false);

// Indented form, one member per line: the text of every JSON file the system writes.
std::string dump_indented(const Json& value, int indent = 2, bool ensure_ascii = false);
// The same text written into `out`, whose old content is dropped and whose capacity is reused, so
// a caller that writes the same file again and again allocates nothing for the text. Returns
// approximate_footprint(value), counted on the way.
std::size_t dump_indented_into(std::string& out, const Json& value, int indent = 2, bool ensure_ascii = false);

// The memory a value takes, as the allocator hands it out: the value's own 16 bytes and every
// heap block it holds, each with the allocator's overhead: the object behind a text, list or map,
// a text's buffer (a short text has none), a list's or map's buffer of entries with its spare
// room, and the keys. A parsed value costs far more than its text: an empty map 16 + 32 bytes
// against the 3 of "{},", so caches and logs that bound what they keep count this, not the text.
std::size_t approximate_footprint(const Json& value);
// The heap blocks alone: what a value held inside another object (a field, an entry) adds to it.
std::size_t heap_footprint(const Json& value);
// What a text holds beyond its own object: its buffer, none while the text is short enough to be
// kept inside the object.
std::size_t heap_footprint(const std::string& text);

// The deepest nesting of lists and maps a JSON text from outside may hold. Copying, writing and
// comparing a value recurse once per level, so a text nested far deeper (an LLM answer of 100,000
// brackets is only 200 KB) would overflow the stack of whoever touches the value next.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses a JSON text, NaN / Infinity / -Infinity included. Throws nlohmann::json::parse_error for
// any text it cannot read, a number out of range and nesting deeper than MAX_JSON_DEPTH included
// (those two refusals tell themselves apart from a syntax fault: see bound_refusal).
// Every text that comes from outside (files, LLM answers, server bodies) is read through it. It
// reads in time in line with the text's size, however many keys a map holds; a key given twice
// keeps its first place and its last value, as the library's own parser has it.
Json parse_json(std::string_view text);

// The most values a JSON text written by an LLM may hold (an answer, a server's body). Parsed, a
// value takes 16 bytes and often a heap block besides (an empty map 48 bytes, and the spare room
// of the list it is in), against 2 or 3 bytes of text: a 27 MB answer of 9 million empty maps
// takes over 500 MiB once parsed, and every copy as much again. Plans, routes, decisions and chat
// completions hold a few dozen to a few hundred; a plan of 100,000 steps (about 300,000 values) is
// still read, so that what "main" does not delegate of it is reported as such.
inline constexpr std::size_t MAX_ANSWER_VALUES = 1'000'000;

// parse_json, but a text holding more than `max_values` values is refused with parse_error before
// anything is built. Values are counted on the text: each list and map, and each comma between two
// of their entries (a map's member counts once, its key with its value).
Json parse_json(std::string_view text, std::size_t max_values);

// The ids of the parse_errors that refuse a text for a bound rather than for its syntax.
inline constexpr int TOO_MANY_VALUES_ERROR_ID = 120;
inline constexpr int TOO_DEEP_ERROR_ID = 121;
inline constexpr int NUMBER_OUT_OF_RANGE_ERROR_ID = 122;

// Why parse_json refused a text. A bound is told only for a text that is JSON as far as the parser
// read it before the bound stopped it (unfinished or not): text that stops being JSON before that
// point is refused as no JSON (`none`), however deep or long it goes on, so "not JSON" means only
// text that is not JSON, and a refusal for a bound means JSON that was too much to read.
enum class BoundRefusal { none, too_many_values, too_deep, number_out_of_range };

inline BoundRefusal bound_refusal(const Json::parse_error& error)
{
    switch (error.id) {
    case TOO_MANY_VALUES_ERROR_ID: return BoundRefusal::too_many_values;
    case TOO_DEEP_ERROR_ID: return BoundRefusal::too_deep;
    case NUMBER_OUT_OF_RANGE_ERROR_ID: return BoundRefusal::number_out_of_range;
    default: return BoundRefusal::none;
    }
}

// Whether `error` is parse_json's refusal of a text over its value bound.
inline bool is_too_many_values(const Json::parse_error& error)
{
    return bound_refusal(error) == BoundRefusal::too_many_values;
}

}  // namespace quorix::support
