// SnapshotReader: a snapshot being read, from a file (read piece by piece,
// or mapped) or from memory (the parts a pickle brings).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/container.h"
#include "support/error.h"
#include "support/file_io.h"

namespace tovi::snapshot {

// The context of every failure after a snapshot's file is open (and of
// every failure of a snapshot in memory): a format error or a failed read.
inline constexpr const char* kReadContext = "读取快照失败";

class SnapshotReader {
public:
    // Opens and checks the header of the snapshot at `path`. With `map`, the
    // whole file is mapped private and read-only (a file that cannot be
    // mapped is read instead). Failures to open come under "打开文件失败",
    // the rest under kReadContext.
    static Result<SnapshotReader> open_file(const std::string& path, Kind kind, bool map);

    // A snapshot held in memory: `header` is its header (or the whole
    // image, when `sections` is empty: the sections then lie in it at their
    // offsets); otherwise `sections` are the sections, one part each.
    // `keep_alive` owns the memory the views point into.
    static Result<SnapshotReader> from_memory(std::string_view header, const std::vector<std::string_view>& sections,
                                              Kind kind, std::shared_ptr<const void> keep_alive);

    const Header& header() const { return header_; }
    size_t section_count() const { return header_.sections.size(); }
    uint64_t section_length(size_t i) const { return header_.sections[i].length; }

    // Copies section i (section_length(i) bytes) into `into` and checks its
    // checksum.
    Status read(size_t i, void* into);

    // Whether the sections lie in memory (a mapped file or memory parts).
    bool in_memory() const { return file_ == nullptr; }
    // Section i in memory, its checksum checked when `check` is set.
    Result<std::string_view> view(size_t i, bool check) const;
    // How section i of a mapped file is to be read: Random (no read-ahead
    // around a page that is read) or Resident (read now, kept in memory).
    // Advice only: nothing for a file read piece by piece or memory parts.
    enum class Access { Random, Resident };
    void advise(size_t i, Access access) const;
    // Owns the memory of the views.
    const std::shared_ptr<const void>& keep_alive() const { return keep_alive_; }

private:
    Header header_;
    std::shared_ptr<UniqueFd> file_;         // a file read piece by piece
    std::vector<std::string_view> sections_;  // sections in memory
    std::shared_ptr<const void> keep_alive_;
    bool mapped_ = false;  // the sections lie in a mapping of the file
};

}  // namespace tovi::snapshot
