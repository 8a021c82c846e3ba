// Planning, encoding, writing and decoding snapshot headers.
#include "snapshot/container.h"

#include <bit>
#include <cstring>

#include "support/crc32c.h"

namespace tovi::snapshot {

// put and get copy values in the machine's own byte order, so the file matches the little-endian
// layout only on a little-endian machine; any other target fails to build here.
static_assert(std::endian::native == std::endian::little, "snapshots are written in the machine's byte order");

namespace {

// The fixed part: 32 bytes of scalar fields and then twelve 8-byte fields (32 + 96 = 128), after
// which the section table begins.
constexpr size_t kFixedBytes = 128;
// Offset 8, length 8 and CRC 4 are written; the last 4 bytes of each entry are never written and
// stay zero from the buffer's initial fill.
constexpr size_t kEntryBytes = 24;

// Rounds up to the next multiple of 64: 180 becomes (180 + 63) / 64 * 64 = 192, while 0 and exact
// multiples stay as they are.
uint64_t align_up(uint64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Bytes of the table and checksum, padded: where the first section starts.
uint64_t header_length_for(size_t sections) { return align_up(kFixedBytes + kEntryBytes * sections + 4); }

// No bounds check: `out` must already be at least at + sizeof(T) long. memcpy allows any alignment
// of `at`.
template <class T>
void put(std::string& out, size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

// Like put, `in` must hold at + sizeof(T) bytes; callers check lengths before calling.
template <class T>
T get(std::string_view in, size_t at) {
    T value;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

// Padding comes from this buffer. With a header from lay_out_snapshot, each section starts at the
// previous end rounded up, so a gap is always shorter than kAlignment.
constexpr char kZeros[kAlignment] = {};

}  // namespace

// The sum of the piece sizes; a section with no pieces has length 0.
uint64_t SectionData::length() const {
    uint64_t total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    return total;
}

Error format_error(const std::string& what) { return Error("快照格式错误: " + what); }

Error section_checksum_error(size_t section) {
    return format_error("第 " + std::to_string(section) + " 段校验和不符");
}

// Example with sections of 100 and 50 bytes: header_length = align_up(128 + 48 + 4) = 192. The
// sections sit at 192 and align_up(292) = 320, and file_length = 370, with no padding after the
// last section.
Header lay_out_snapshot(Kind kind, const Fields& fields, std::span<const SectionData> sections) {
    Header header;
    header.kind = kind;
    header.fields = fields;
    header.header_length = header_length_for(sections.size());
    uint64_t offset = header.header_length;
    for (const SectionData& section : sections) {
        SectionEntry entry;
        entry.offset = offset;
        entry.length = section.length();
        header.sections.push_back(entry);
        offset = align_up(offset + entry.length);
    }
    // The file ends right after the last section.
    header.file_length = header.sections.empty()
                             ? header.header_length
                             : header.sections.back().offset + header.sections.back().length;
    return header;
}

// `header.sections` must have an entry per section. The CRC is chained across the pieces, so it
// equals the CRC of their concatenation.
void checksum_sections(Header& header, std::span<const SectionData> sections) {
    for (size_t i = 0; i < sections.size(); ++i) {
        uint32_t crc = 0;
        for (std::string_view piece : sections[i].pieces) crc = crc32c(crc, piece.data(), piece.size());
        header.sections[i].crc = crc;
    }
}

std::string encode_header(const Header& header) {
    // Zero-filled, so the unused entry bytes and the padding after the checksum read as zero.
    std::string out(header.header_length, '\0');
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put<uint32_t>(out, 8, kFormatVersion);
    put<uint32_t>(out, 12, static_cast<uint32_t>(header.kind));
    put<uint64_t>(out, 16, header.file_length);
    put<uint32_t>(out, 24, static_cast<uint32_t>(header.sections.size()));
    put<uint32_t>(out, 28, static_cast<uint32_t>(header.header_length));
    for (size_t i = 0; i < kFieldCount; ++i) put<uint64_t>(out, 32 + 8 * i, header.fields[i]);
    size_t at = kFixedBytes;
    for (const SectionEntry& entry : header.sections) {
        put<uint64_t>(out, at, entry.offset);
        put<uint64_t>(out, at + 8, entry.length);
        put<uint32_t>(out, at + 16, entry.crc);
        at += kEntryBytes;
    }
    // The checksum covers every byte before it, section CRCs included, so those CRCs must be final
    // before encoding.
    put<uint32_t>(out, at, crc32c(0, out.data(), at));
    return out;
}

Status write_snapshot(ByteSink& sink, const Header& header, std::span<const SectionData> sections) {
    if (!sink.can_overwrite()) {
        // A stream that cannot go back (a FIFO, a device): the checksums
        // first, in a pass of their own, for the header that leads.
        Header checked = header;
        checksum_sections(checked, sections);
        const std::string head = encode_header(checked);
        // These views point into `head`, kZeros and the caller's memory, which all must stay alive
        // until write_pieces returns.
        std::vector<std::string_view> pieces{head};
        uint64_t position = header.header_length;
        for (size_t i = 0; i < sections.size(); ++i) {
            const uint64_t padding = header.sections[i].offset - position;
            if (padding != 0) pieces.emplace_back(kZeros, padding);
            for (std::string_view piece : sections[i].pieces) {
                if (!piece.empty()) pieces.push_back(piece);
            }
            position = header.sections[i].offset + header.sections[i].length;
        }
        if (!sink.write_pieces(pieces)) return sink.failure();
        return sink.flush();
    }
    // Each step is checksummed just before it is handed over, so the write
    // copies it from the cache: one read of the memory instead of two.
    constexpr size_t kStep = size_t{256} << 10;
    // A copy, because the CRCs are filled in as the sections go out and the caller's header is
    // const.
    Header checked = header;
    const std::string placeholder(header.header_length, '\0');
    // Zeros hold the header's place until the final overwrite at offset 0.
    if (!sink.append(placeholder)) return sink.failure();
    uint64_t position = header.header_length;
    for (size_t i = 0; i < sections.size(); ++i) {
        const uint64_t padding = header.sections[i].offset - position;
        if (padding != 0 && !sink.append(std::string_view(kZeros, padding))) return sink.failure();
        uint32_t crc = 0;
        for (std::string_view piece : sections[i].pieces) {
            // substr clamps the last step: a 600 KiB piece goes out as 256, 256 and 88 KiB.
            for (size_t done = 0; done < piece.size(); done += kStep) {
                const std::string_view step = piece.substr(done, kStep);
                crc = crc32c(crc, step.data(), step.size());
                if (!sink.write_pieces({&step, 1})) return sink.failure();
            }
        }
        checked.sections[i].crc = crc;
        position = header.sections[i].offset + header.sections[i].length;
    }
    // The sections are flushed before the header goes back to offset 0, and a flush failure is
    // returned first.
    if (Status s = sink.flush(); !s) return s;
    return sink.overwrite(0, encode_header(checked));
}

Result<uint64_t> header_length_of(std::string_view prefix, Kind expected) {
    if (prefix.size() < kFixedBytes || std::memcmp(prefix.data(), kMagic, sizeof kMagic) != 0) {
        return format_error("不是快照文件");
    }
    const auto version = get<uint32_t>(prefix, 8);
    // Newer versions are refused; version 0 is refused separately below.
    if (version > kFormatVersion) {
        return format_error("格式版本 " + std::to_string(version) + " 高于支持的版本 " +
                            std::to_string(kFormatVersion));
    }
    if (version == 0) return format_error("格式版本 0 无效");
    if (get<uint32_t>(prefix, 12) != static_cast<uint32_t>(expected)) return format_error("快照类型不符");
    const auto count = get<uint32_t>(prefix, 24);
    // The recorded header length must equal the one the count implies. The cap of 64 sections
    // bounds the table: 128 + 1536 + 4 = 1668, padded to 1728.
    if (count > kMaxSections || get<uint32_t>(prefix, 28) != header_length_for(count)) {
        return format_error("头部损坏");
    }
    return header_length_for(count);
}

Result<Header> decode_header(std::string_view whole, Kind expected, uint64_t actual_length) {
    Result<uint64_t> length = header_length_of(whole, expected);
    if (!length) return length.take_error();
    // The whole header must be present before the table and its checksum are read.
    if (whole.size() < length.value()) return format_error("文件短于头部");
    const auto count = get<uint32_t>(whole, 24);
    const size_t checksum_at = kFixedBytes + kEntryBytes * count;
    if (get<uint32_t>(whole, checksum_at) != crc32c(0, whole.data(), checksum_at)) {
        return format_error("头部校验和不符");
    }
    Header header;
    // The kind was already checked against `expected`.
    header.kind = expected;
    header.header_length = length.value();
    header.file_length = get<uint64_t>(whole, 16);
    if (header.file_length != actual_length) {
        return format_error("文件长度 " + std::to_string(actual_length) + " 与头部记录的 " +
                            std::to_string(header.file_length) + " 不符");
    }
    for (size_t i = 0; i < kFieldCount; ++i) header.fields[i] = get<uint64_t>(whole, 32 + 8 * i);
    uint64_t end = header.header_length;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kFixedBytes + kEntryBytes * i;
        SectionEntry entry{get<uint64_t>(whole, at), get<uint64_t>(whole, at + 8), get<uint32_t>(whole, at + 16)};
        // Sections must be aligned, in increasing order without overlap, and inside the file. The
        // length test subtracts rather than adding offset + length, so the bound holds even for
        // huge values.
        if (entry.offset % kAlignment != 0 || entry.offset < end || entry.offset > header.file_length ||
            entry.length > header.file_length - entry.offset) {
            return format_error("第 " + std::to_string(i) + " 段越界");
        }
        end = entry.offset + entry.length;
        header.sections.push_back(entry);
    }
    return header;
}

}  // namespace tovi::snapshot
