#include "quorix/support/paths.h"

#include <cstdlib>

namespace quorix::support {

std::filesystem::path home_dir()
{
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home);
    return std::filesystem::current_path();
}

std::filesystem::path data_dir()
{
    return home_dir() / ".quorix";
}

}  // namespace quorix::support
