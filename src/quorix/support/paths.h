#pragma once

#include <filesystem>

namespace quorix::support {

// The user's home directory, from $HOME (the current directory when it is unset).
std::filesystem::path home_dir();

// The system's per-user data directory, "~/.quorix".
std::filesystem::path data_dir();

}  // namespace quorix::support
