#pragma once
// How the async agents read the JSON values that skills and messages hand them: truth by the
// core's rule, values as texts, skill answers as JSON objects; and the orchestrator's name, which
// the specialists must know to keep tasks away from it. Shared by the three agents.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/support/json.h"

namespace quorix::agents::async_core::agents {

// The address of the async main agent, the orchestrator.
inline constexpr std::string_view ORCHESTRATOR = "main";

// Whether a member that may be missing (nullptr) counts as true: a missing one is false, a present
// one as support::truthy says.
bool truthy(const Json* value);

// The member, or nullptr when `object` is no object or lacks it.
const Json* member(const Json& object, std::string_view key);

// A text as it stands; any other value in its single-line JSON form; a missing one as "".
std::string text_of(const Json* value);
// text_of the member `key`, a text moved out of the map rather than copied: for a message that is
// used up, whose texts can be megabytes.
std::string take_text(Json& object, std::string_view key);

// The most code points of an agent name that a text, a log line or a session record shows: a plan
// can name an "agent" of megabytes.
inline constexpr std::size_t NAME_CUT = 100;

// The name as texts show it: whole when it is short, else its first NAME_CUT - 1 code points and
// an ellipsis.
std::string shown_name(std::string_view name);

// The JSON object a skill answered, or nothing when the text is no JSON (nesting beyond the shared
// reader's bound included) or JSON of another kind.
std::optional<Json> parse_object(std::string_view text);

}  // namespace quorix::agents::async_core::agents
