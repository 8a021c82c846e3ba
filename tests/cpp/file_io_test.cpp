// Whole-file replacement below Python: through an unnamed temporary file,
// through a named one where the file system refuses unnamed files, and the
// failures of both, which leave the old file and nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "support/file_io.h"

namespace {

bool refuse_unnamed = false;
int unnamed_files = 0;

}  // namespace

// Every open() of the program comes here, the core's included, so that
// O_TMPFILE can be refused as a file system without unnamed files does.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        if (refuse_unnamed) {
            errno = EOPNOTSUPP;
            return -1;
        }
        ++unnamed_files;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

using tovi::testing::check;
using tovi::testing::check_equal;
namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

tovi::Status replace(const fs::path& path, const std::string& text, bool fail_midway, tovi::ReplaceStage& stage) {
    return tovi::replace_file(
        path.string(),
        [&](tovi::ByteSink& sink) -> tovi::Status {
            // More than a buffer, so that part of it reaches the file first.
            for (int i = 0; i < 3; ++i) {
                if (!sink.append(std::string(tovi::kStreamBufferSize, 'x'))) return sink.failure();
            }
            if (fail_midway) return tovi::os_error(ENOSPC);
            if (!sink.append(text)) return sink.failure();
            return tovi::Ok{};
        },
        stage);
}

void test_replacement(const fs::path& directory, bool unnamed) {
    refuse_unnamed = !unnamed;
    const int unnamed_before = unnamed_files;
    const std::string label = unnamed ? "unnamed: " : "named: ";
    const fs::path path = directory / "index.json";
    const std::string padding(3 * tovi::kStreamBufferSize, 'x');
    tovi::ReplaceStage stage = tovi::ReplaceStage::Open;

    check(replace(path, "new", false, stage).ok(), label + "a new file");
    check_equal(contents(path), padding + "new", label + "its contents");
    chmod(path.c_str(), 0640);
    check(replace(path, "second", false, stage).ok(), label + "replacing it");
    check_equal(contents(path), padding + "second", label + "the replaced contents");
    struct stat st {};
    check(stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0640, label + "the mode is kept");

    tovi::Status failed = replace(path, "lost", true, stage);
    check(!failed.ok() && failed.error().message() == tovi::os_error(ENOSPC).message(),
          label + "the producer's failure is returned");
    check(stage == tovi::ReplaceStage::Write, label + "at the writing stage");
    check_equal(contents(path), padding + "second", label + "the old file stays whole");
    check(names_in(directory) == std::vector<std::string>{"index.json"}, label + "nothing else is left");
    check(unnamed_files - unnamed_before == (unnamed ? 3 : 0), label + "the kind of temporary file");
}

}  // namespace

int main() {
    char pattern[] = "/tmp/tovi-file-io-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return 1;
    const fs::path root(made);
    fs::create_directory(root / "unnamed");
    fs::create_directory(root / "named");
    test_replacement(root / "unnamed", true);
    test_replacement(root / "named", false);
    fs::remove_all(root);
    return tovi::testing::finish("file_io_test");
}
