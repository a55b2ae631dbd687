// Replays a fuzz target's corpus where libFuzzer is not built in: every file
// of the directories named on the command line goes once through the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i)
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::fprintf(stderr, "replaying %s\n", path.c_str());
        // A block of exactly the input's size, as libFuzzer hands it over, so
        // that the address sanitizer sees a read past its end.
        const auto size = static_cast<size_t>(std::filesystem::file_size(path));
        const std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
        if (!std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(input.get()), std::streamsize(size)))
            return 2;
        LLVMFuzzerTestOneInput(input.get(), size);
    }
    // An empty or missing corpus must not pass for a clean one.
    return files.empty() ? 1 : 0;
}
