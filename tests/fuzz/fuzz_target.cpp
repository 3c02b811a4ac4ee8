#include "fuzz/fuzz_target.h"

#include <cstdlib>

#include "harness/temp_dir.h"
#include "quorix/support/logging.h"

namespace quorix::fuzz {

const std::filesystem::path& scratch_dir()
{
    static const tests::TempDir* const dir = [] {
        auto* made = new tests::TempDir();  // kept to the end: the targets' stores live in it
        ::setenv("HOME", made->path().c_str(), 1);
        support::set_console_logging(false);
        support::set_log_level(spdlog::level::debug);
        return made;
    }();
    return dir->path();
}

}  // namespace quorix::fuzz
