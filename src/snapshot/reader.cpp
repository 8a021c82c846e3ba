// Reading snapshots: the header first, checked before anything it names is
// allocated; sections on demand, each checked against its checksum.
#include "snapshot/reader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "graph/worker_pool.h"
#include "support/crc32c.h"

namespace tovi::snapshot {

namespace {

// A whole file mapped private and read-only, unmapped with its last owner.
class Mapping {
public:
    Mapping(void* data, size_t size) : data_(data), size_(size) {}
    ~Mapping() {
        if (size_ != 0) ::munmap(data_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_;
    size_t size_;
};

// Reads exactly `size` bytes at `offset`; a short file is a format error.
Status read_at(int fd, void* into, size_t size, uint64_t offset) {
    auto* out = static_cast<char*>(into);
    while (size != 0) {
        // Pieces of at most 1 GiB: the kernel caps one read below 2 GiB.
        const size_t piece = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
        const ssize_t got = ::pread(fd, out, piece, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (got == 0) return format_error("文件在读取时变短");
        out += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<size_t>(got);
    }
    return Ok{};
}

// Pieces small enough to be checksummed while the copy that the read made
// of them is still in the core's own cache.
constexpr size_t kPiece = size_t{1} << 20;
// From this length a section is cut into one span of pieces per thread of
// the worker pool: each thread reads and checksums its own span, and the
// spans' checksums are joined in order.
constexpr uint64_t kSharedFrom = uint64_t{16} << 20;

// Reads `length` bytes at `offset` into `out`, piece by piece, extending
// `crc` by each piece just after it is read.
Status read_checksummed(int fd, char* out, uint64_t length, uint64_t offset, uint32_t& crc) {
    for (uint64_t done = 0; done < length;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
        if (Status s = read_at(fd, out + done, piece, offset + done); !s) return s;
        crc = crc32c(crc, out + done, piece);
        done += piece;
    }
    return Ok{};
}

Result<uint32_t> read_section(int fd, char* out, uint64_t length, uint64_t offset) {
    uint32_t crc = 0;
    graph::WorkerPool& pool = graph::WorkerPool::shared();
    const size_t spans = length < kSharedFrom ? 1 : pool.threads();
    if (spans <= 1) {
        if (Status s = read_checksummed(fd, out, length, offset, crc); !s) return s.take_error();
        return crc;
    }
    // Whole pieces per span; the last span takes the rest.
    const uint64_t span_length = (length / spans + kPiece - 1) / kPiece * kPiece;
    std::vector<uint32_t> crcs(spans, 0);
    std::vector<std::optional<Error>> failures(spans);
    pool.run(spans, [&](size_t t) {
        const uint64_t begin = std::min<uint64_t>(t * span_length, length);
        const uint64_t end = t + 1 == spans ? length : std::min<uint64_t>(begin + span_length, length);
        Status s = read_checksummed(fd, out + begin, end - begin, offset + begin, crcs[t]);
        if (!s) failures[t] = s.take_error();
    });
    for (size_t t = 0; t < spans; ++t) {
        if (failures[t]) return std::move(*failures[t]);
        const uint64_t begin = std::min<uint64_t>(t * span_length, length);
        const uint64_t end = t + 1 == spans ? length : std::min<uint64_t>(begin + span_length, length);
        crc = crc32c_combine(crc, crcs[t], end - begin);
    }
    return crc;
}

Result<Header> read_header(int fd, uint64_t file_size, Kind kind) {
    std::string prefix(128, '\0');
    if (file_size < prefix.size()) return format_error("不是快照文件");
    if (Status s = read_at(fd, prefix.data(), prefix.size(), 0); !s) return s.take_error();
    Result<uint64_t> length = header_length_of(prefix, kind);
    if (!length) return length.take_error();
    if (length.value() > file_size) return format_error("文件短于头部");
    std::string whole(length.value(), '\0');
    if (Status s = read_at(fd, whole.data(), whole.size(), 0); !s) return s.take_error();
    return decode_header(whole, kind, file_size);
}

}  // namespace

Result<SnapshotReader> SnapshotReader::open_file(const std::string& path, Kind kind, bool map) {
    Result<UniqueFd> file = open_for_reading(path);
    if (!file) return Error::with_cause("打开文件失败", file.take_error());
    const int fd = file.value().get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::with_cause("打开文件失败", os_error(errno));
    if (!S_ISREG(st.st_mode)) return Error::with_cause(kReadContext, format_error("不是普通文件"));
    const auto file_size = static_cast<uint64_t>(st.st_size);
    Result<Header> header = read_header(fd, file_size, kind);
    if (!header) return Error::with_cause(kReadContext, header.take_error());

    SnapshotReader reader;
    reader.header_ = std::move(header.value());
    if (map && file_size != 0) {
        void* data = ::mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data != MAP_FAILED) {
            auto mapping = std::make_shared<Mapping>(data, file_size);
            const std::string_view bytes = mapping->bytes();
            for (const SectionEntry& entry : reader.header_.sections) {
                reader.sections_.push_back(bytes.substr(entry.offset, entry.length));
            }
            reader.keep_alive_ = std::move(mapping);
            reader.mapped_ = true;
            return reader;
        }
    }
    reader.file_ = std::make_shared<UniqueFd>(std::move(file.value()));
    return reader;
}

Result<SnapshotReader> SnapshotReader::from_memory(std::string_view header, const std::vector<std::string_view>& sections,
                                                   Kind kind, std::shared_ptr<const void> keep_alive) {
    Result<uint64_t> length = header_length_of(header, kind);
    if (!length) return length.take_error();
    if (header.size() < length.value()) return format_error("文件短于头部");
    // A whole image is checked against its own length; parts stand for the
    // file they came from and are checked section by section instead.
    uint64_t actual_length = header.size();
    if (!sections.empty()) {
        if (header.size() != length.value()) return format_error("头部长度不符");
        std::memcpy(&actual_length, header.data() + 16, sizeof actual_length);
    }
    Result<Header> decoded = decode_header(header.substr(0, length.value()), kind, actual_length);
    if (!decoded) return decoded.take_error();
    SnapshotReader reader;
    reader.header_ = std::move(decoded.value());
    if (sections.empty()) {
        for (const SectionEntry& entry : reader.header_.sections) {
            reader.sections_.push_back(header.substr(entry.offset, entry.length));
        }
    } else {
        if (sections.size() != reader.header_.sections.size()) return format_error("段数不符");
        for (size_t i = 0; i < sections.size(); ++i) {
            if (sections[i].size() != reader.header_.sections[i].length) {
                return format_error("第 " + std::to_string(i) + " 段长度不符");
            }
        }
        reader.sections_ = sections;
    }
    reader.keep_alive_ = std::move(keep_alive);
    return reader;
}

Status SnapshotReader::read(size_t i, void* into) {
    const SectionEntry& entry = header_.sections[i];
    if (file_ != nullptr) {
        Result<uint32_t> crc = read_section(file_->get(), static_cast<char*>(into), entry.length, entry.offset);
        if (!crc) return crc.take_error();
        if (crc.value() != entry.crc) return section_checksum_error(i);
        return Ok{};
    }
    Result<std::string_view> bytes = view(i, true);
    if (!bytes) return bytes.take_error();
    if (!bytes.value().empty()) std::memcpy(into, bytes.value().data(), bytes.value().size());
    return Ok{};
}

void SnapshotReader::advise(size_t i, Access access) const {
    if (file_ != nullptr || !mapped_ || i >= sections_.size() || sections_[i].empty()) return;
    // The whole pages inside the section (the pages it shares with its
    // neighbours keep their own advice).
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(sections_[i].data());
    const uintptr_t end = begin + sections_[i].size();
    const uintptr_t first = access == Access::Random ? (begin + page - 1) / page * page : begin / page * page;
    const uintptr_t last = access == Access::Random ? end / page * page : (end + page - 1) / page * page;
    if (first >= last) return;
    ::madvise(reinterpret_cast<void*>(first), last - first, access == Access::Random ? MADV_RANDOM : MADV_WILLNEED);
}

Result<std::string_view> SnapshotReader::view(size_t i, bool check) const {
    const std::string_view bytes = sections_[i];
    if (check && crc32c(0, bytes.data(), bytes.size()) != header_.sections[i].crc) return section_checksum_error(i);
    return bytes;
}

}  // namespace tovi::snapshot
