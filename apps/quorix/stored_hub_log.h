#pragma once
// The hub log file for `quorix view`. The hub only ever appends to its file and never reads it
// back, so the program reads it and sends the newest messages through the hub again: the hub's
// in-memory log then holds them, and the message hub viewer lists them as it lists any run.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

#include "quorix/agents/switchyard.h"

namespace quorix::app {

// The messages of the newest `keep` lines of a hub log file (one JSON message per line), oldest
// first. A line that is no message record (unreadable JSON, not a map, a required key missing) is
// skipped; a missing or unreadable file, or one that is no regular file, gives none.
std::vector<agents::AgentMessagePtr> read_stored_hub_log(const std::filesystem::path& file, std::size_t keep);

// Sends the newest stored messages (as many as the hub's in-memory log keeps) through `hub`,
// which logs, counts and routes them like any message (no agent runs, so they reach nobody), and
// runs the event loop until the hub has announced them all or `wait` has passed. Returns how many
// were sent. The hub's file is not written: persistence stays as it was, off in `quorix view`.
std::size_t reload_hub_log(agents::Switchyard& hub, std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace quorix::app
