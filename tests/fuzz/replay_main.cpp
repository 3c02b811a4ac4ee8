// Runs a fuzz target on files, the way libFuzzer runs a corpus, so every build (g++ included)
// replays the seed corpus and the reproducers of faults found before as an ordinary test. Each
// argument is a file or a directory (its files are run in name order). Before them come the
// inputs that are too large to keep as files: JSON texts nested 100,000 levels deep, which once
// overflowed the stack of every reader. Exits non-zero when an argument cannot be read; a fault
// of the target ends the process as it would under libFuzzer.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;

std::string repeated(const std::string& part, std::size_t count)
{
    std::string text;
    text.reserve(part.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += part;
    return text;
}

std::vector<std::string> deep_nesting()
{
    constexpr std::size_t DEPTH = 100000;
    const std::string lists = repeated("[", DEPTH) + repeated("]", DEPTH);
    return {
        lists,
        repeated("{\"a\": ", DEPTH) + "1" + repeated("}", DEPTH),
        repeated("[", DEPTH),  // never closed
        "{\"tasks\": " + lists + "}",
        "{\"error\": " + lists + "}",
        "{\"error\": {\"message\": " + lists + "}}",
        "{\"choices\": " + lists + "}",
        "{\"k\": {\"value\": " + lists + ", \"updated\": \"\", \"metadata\": null}}",
        "[{\"answer\": " + lists + "}]",
        "{\"id\": \"x\", \"payload\": " + lists + "}",
    };
}

void run(const std::string& input)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

bool run_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    run(std::string(std::istreambuf_iterator<char>(file), {}));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int inputs = 0;
    for (const std::string& input : deep_nesting()) {
        run(input);
        ++inputs;
    }
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const fs::path& file : files) {
                if (!run_file(file)) return 1;
                ++inputs;
            }
        } else {
            if (!run_file(path)) return 1;
            ++inputs;
        }
    }
    std::printf("%d inputs ran\n", inputs);
    return 0;
}
