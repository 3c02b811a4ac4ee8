#pragma once
// How JSON values read as conditions, the same everywhere in the system.

#include "quorix/support/json.h"

namespace quorix::support {

// Whether a value counts as true: null, false, 0, "", an empty list, an empty map and empty
// binary data are false; every other value is true.
bool truthy(const Json& value);

}  // namespace quorix::support
