#pragma once
// What the benchmarks share: a temporary data directory and the process's resident memory.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorix::bench {

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorix-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when /proc does not tell.
inline long status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

// Resident set size in KiB, -1 when /proc does not tell.
inline long resident_kib()
{
    return status_kib("VmRSS:");
}

// The highest resident set size since the process started or since reset_peak_resident, in KiB.
inline long peak_resident_kib()
{
    return status_kib("VmHWM:");
}

// Starts the peak over from the current resident set size; false when the kernel does not offer it.
inline bool reset_peak_resident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace quorix::bench
