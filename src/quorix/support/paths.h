#pragma once

#include <filesystem>

namespace quorix::support {

// The user's home directory: $HOME, else the account's entry in the user database (the current
// directory only when neither is there).
std::filesystem::path home_dir();

// The system's per-user data directory, "~/.quorix".
std::filesystem::path data_dir();

}  // namespace quorix::support
