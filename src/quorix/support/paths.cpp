/*
 * Finds the user's home directory from HOME, then from the user database entry of the real user
 * id, then falls back to the current directory; the data directory sits below it.
 */
#include "quorix/support/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorix::support {

std::filesystem::path home_dir()
{
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset.
    if (home && *home) return std::filesystem::path(home);
    // Without HOME the account's own home directory, never the current directory.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r places pw_dir's text inside buffer, so the path is built before buffer goes out
    // of scope.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::filesystem::current_path();
}

std::filesystem::path data_dir()
{
    return home_dir() / ".quorix";
}

}  // namespace quorix::support
