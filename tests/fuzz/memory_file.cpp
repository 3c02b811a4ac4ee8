// The long-term memory file as anyone may have left it: the store starts on any content (an
// unreadable file is moved aside); lookups and searches answer, or refuse an entry of the wrong
// shape with their documented error, and a write works afterwards.

#include <filesystem>

#include "fuzz/fuzz_target.h"
#include "quorix/agents/vault.h"
#include "quorix/support/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorix;
    const std::filesystem::path dir = fuzz::scratch_dir() / "memory";
    std::filesystem::create_directories(dir);
    support::write_file_atomic(dir / "long_term.json", fuzz::text_of(data, size));
    {
        agents::Vault vault(dir);
        for (const std::string& key : vault.all_keys()) fuzz::allowing_refusal([&] { (void)vault.read(key); });
        fuzz::allowing_refusal([&] { (void)vault.search("a"); });
        fuzz::allowing_refusal([&] { (void)vault.search(""); });
        vault.write("fuzz", "value");
        (void)vault.read("fuzz");
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        std::filesystem::remove(entry.path(), ignored);
    return 0;
}
