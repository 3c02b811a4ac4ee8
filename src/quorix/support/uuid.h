#pragma once

#include <string>

namespace quorix::support {

// A random UUID version 4 in its 36-character text form, lower-case hex.
std::string new_uuid4();

// The first 8 characters of an identifier, as ids are shown to people.
std::string short_id(const std::string& id);

}  // namespace quorix::support
