#pragma once
// The record type of the whole code base: a string-keyed map that keeps its keys in insertion order.

#include <nlohmann/json.hpp>

namespace quorix {

using Json = nlohmann::ordered_json;

}  // namespace quorix
