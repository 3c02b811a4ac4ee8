#pragma once
// What every fuzz target of outside input shares: the entry point libFuzzer calls with one input,
// and a process-wide scratch directory that also serves as HOME, so no target ever touches the
// real ~/.quorix. Log lines are formatted as usual but written nowhere.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "quorix/support/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quorix::fuzz {

// The scratch directory of this process, made on first use (and HOME set to it).
const std::filesystem::path& scratch_dir();

inline std::string text_of(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Runs `body`, taking the system's own documented refusals (a value of the wrong kind, a missing
// key) as a valid outcome. Any other exception escapes and is a finding.
template <typename Body>
void allowing_refusal(Body body)
{
    try {
        body();
    } catch (const InvalidValueError&) {
    } catch (const MissingKeyError&) {
    }
}

}  // namespace quorix::fuzz
