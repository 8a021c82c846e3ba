// Replays fuzz inputs without libFuzzer, so the fuzz target also builds with
// g++ and runs as an ordinary test:
//   index_reader_fuzz_replay PATH...
// Each PATH is a file or a directory whose files are replayed in name order.
// The target aborts on a broken rule; the input being replayed is then named
// on standard error before the process ends.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The input in flight, for the abort handler (which may only write(2)).
char g_current[4096];
size_t g_current_length = 0;

extern "C" void report_input_on_abort(int signal_number) {
    static const char prefix[] = "replay: aborted on input ";
    ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ignored = write(STDERR_FILENO, g_current, g_current_length);
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

bool replay_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Exactly the file's bytes in an allocation of their own, so that a
    // sanitized build catches a read past the end.
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    const std::string name = path.string();
    g_current_length = std::min(name.size(), sizeof g_current);
    std::copy_n(name.data(), g_current_length, g_current);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    std::signal(SIGABRT, report_input_on_abort);
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path root(argv[i]);
        std::error_code error;
        std::vector<fs::path> files;
        if (fs::is_directory(root, error)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            if (error) {
                std::fprintf(stderr, "replay: cannot list %s: %s\n", argv[i], error.message().c_str());
                return 1;
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(root);
        }
        for (const fs::path& file : files) {
            if (!replay_file(file)) return 1;
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "replay: no inputs found\n");
        return 1;
    }
    std::printf("index_reader_fuzz_replay: %zu inputs replayed\n", replayed);
    return 0;
}
