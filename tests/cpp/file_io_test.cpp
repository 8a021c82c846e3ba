// Whole-file replacement below Python: through an unnamed temporary file,
// through a named one where the file system refuses unnamed files, and the
// failures of both, which leave the old file and nothing else.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "support/cancellation.h"
#include "support/file_io.h"
#include "support/temporary_file.h"

namespace {

bool refuse_unnamed = false;
int unnamed_files = 0;
// Runs just before each rename() of the program.
std::function<void(const char* from, const char* to)> before_rename;

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (before_rename) before_rename(from, to);
    return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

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

// A save removes the temporary files of its target's pattern that no save
// holds, and nothing else; the file of a save between naming and renaming
// stays, whoever looks.
void test_leftovers(const fs::path& directory, bool unnamed) {
    refuse_unnamed = !unnamed;
    const std::string label = unnamed ? "unnamed: " : "named: ";
    const fs::path path = directory / "index.json";
    auto make = [&](const std::string& name) {
        std::ofstream(directory / name) << "[]";
        return directory / name;
    };
    const fs::path abandoned = make(".index.json.999999999.5.tmp");
    const fs::path held = make(".index.json.999999999.6.tmp");
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    check(holder >= 0 && flock(holder, LOCK_EX | LOCK_NB) == 0, label + "a live save's lock");
    const std::vector<std::string> others = {".index.json.1.tmp", ".index.json.a.1.tmp", ".index.json.1.2.tmp.x",
                                             ".other.json.1.2.tmp", "index.json.1.2.tmp", ".index.json.1.2.tmpx",
                                             ".index.json..1.tmp"};
    for (const std::string& name : others) make(name);
    fs::create_directory(directory / ".index.json.3.4.tmp");
    fs::create_symlink("index.json.1.2.tmp", directory / ".index.json.5.6.tmp");

    int renames = 0;
    before_rename = [&](const char* from, const char*) {
        ++renames;
        tovi::remove_leftover_temporaries(path.string());
        check(fs::exists(from), label + "a complete file about to be renamed is kept");
    };
    tovi::ReplaceStage stage = tovi::ReplaceStage::Open;
    check(replace(path, "new", false, stage).ok() && renames == 1, label + "the save");
    before_rename = nullptr;
    check(!fs::exists(abandoned), label + "an abandoned temporary file is removed");
    check(fs::exists(held), label + "a held one stays");
    for (const std::string& name : others) check(fs::exists(directory / name), label + name + " stays");
    check(fs::is_directory(directory / ".index.json.3.4.tmp") && fs::is_symlink(directory / ".index.json.5.6.tmp"),
          label + "what is not a regular file stays");
    ::close(holder);
    check(replace(path, "again", false, stage).ok() && !fs::exists(held), label + "removed once let go");
}

// A FIFO's other end that never reads or writes keeps a stream waiting; the
// thread's stop check ends the wait, and the save leaves nothing behind.
void test_stop_while_waiting_for_the_other_end(const fs::path& directory) {
    const fs::path path = directory / "fifo";
    if (!check(mkfifo(path.c_str(), 0600) == 0, "mkfifo")) return;
    // Both ends at once: a reader that never reads, a writer that never writes.
    const int peer = open(path.c_str(), O_RDWR);
    if (!check(peer >= 0, "open the FIFO's other end")) return;
    int asked = 0;
    const tovi::StopScope scope(tovi::StopCheck{[](void* n) { return ++*static_cast<int*>(n) > 3; }, &asked});
    const std::string stopped = tovi::stopped_error().message();

    tovi::Result<tovi::UniqueFd> reading = tovi::open_for_reading(path.string());
    if (check(bool(reading), "open the FIFO for reading")) {
        tovi::FdSource source(reading.value().get());
        tovi::Result<size_t> got = source.refill();
        check(!got && got.error().message() == stopped && asked == 4, "a read waiting for data stops");
    }

    asked = 0;
    tovi::ReplaceStage stage{};
    // More than the pipe holds.
    const tovi::Status saved = replace(path, std::string(size_t{1} << 20, 'y'), false, stage);
    check(!saved && saved.error().message() == stopped && asked == 4, "a write waiting for room stops");
    check(fs::is_fifo(path) && names_in(directory) == std::vector<std::string>{"fifo"}, "nothing else is left");
    close(peer);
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
    test_leftovers(root / "unnamed", true);
    test_leftovers(root / "named", false);
    fs::create_directory(root / "peer");
    test_stop_while_waiting_for_the_other_end(root / "peer");
    fs::remove_all(root);
    return tovi::testing::finish("file_io_test");
}
