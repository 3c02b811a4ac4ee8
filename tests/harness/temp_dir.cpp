/*
 * Creates a fresh, uniquely named directory through mkdtemp and deletes it with all its content on
 * destruction.
 */
#include "harness/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quorix::tests {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's own buffer, so pattern then holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

}  // namespace quorix::tests
