// The snapshot container: the binary file layout shared by the snapshots of
// the vector index and of the graph.
//
// Little-endian throughout. A header of 128 bytes, then the section table,
// then the header's own checksum, padded to a multiple of 64 bytes; then the
// sections, each starting at a multiple of 64 bytes (zero padding between),
// so that a mapped file gives aligned rows.
//
//   0   8  magic "TOVISNAP"
//   8   4  format version (kFormatVersion)
//  12   4  kind (Kind)
//  16   8  file length in bytes
//  24   4  section count
//  28   4  header length in bytes (where the first section may start)
//  32  96  twelve 64-bit fields, their meaning set by the kind
// 128  24n section table: offset (8), length (8), CRC-32C (4), zero (4)
//  ..   4  CRC-32C of every header byte before it
//
// A reader checks, in this order: magic, version, kind, section count, the
// header checksum, the recorded length against the file's, and the section
// bounds; each section's checksum when it is read. Every count a kind reads
// from its fields is checked against the section lengths before anything is
// allocated from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_stream.h"
#include "support/error.h"

namespace tovi::snapshot {

inline constexpr char kMagic[8] = {'T', 'O', 'V', 'I', 'S', 'N', 'A', 'P'};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kAlignment = 64;
inline constexpr size_t kFieldCount = 12;
inline constexpr size_t kMaxSections = 64;

enum class Kind : uint32_t { VectorIndex = 1, Graph = 2 };

// The last field of every kind belongs to the store directory: in a
// checkpoint, the last journal record it holds. Loads ignore it.
inline constexpr size_t kStoreSequenceField = 11;
using Fields = std::array<uint64_t, kFieldCount>;

struct SectionEntry {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t crc = 0;
};

struct Header {
    Kind kind = Kind::VectorIndex;
    Fields fields{};
    uint64_t file_length = 0;
    uint64_t header_length = 0;
    std::vector<SectionEntry> sections;
};

// One section as it is written: pieces of memory, in order.
struct SectionData {
    std::vector<std::string_view> pieces;
    uint64_t length() const;
};

// The header of a snapshot of these sections: the offsets where they will
// stand and their lengths, their checksums still 0.
Header lay_out_snapshot(Kind kind, const Fields& fields, std::span<const SectionData> sections);

// Sets each section's checksum in `header` (one pass over every section).
void checksum_sections(Header& header, std::span<const SectionData> sections);

// The header's bytes, padded to header_length.
std::string encode_header(const Header& header);

// The whole snapshot into `sink`: header, then each section after its
// padding, handed over without copying. The checksums in `header` are not
// read: each section is checksummed as it goes out, a piece at a time while
// the piece is in the cache, and the header written last over the zeros
// that held its place (at once first where the sink cannot go back).
Status write_snapshot(ByteSink& sink, const Header& header, std::span<const SectionData> sections);

// Decodes and checks a header: `prefix` holds at least its first 128 bytes;
// `header_bytes` is then asked for the whole header (header_length bytes)
// through `whole`. Fails with the reading error of the first check that
// does not hold. `actual_length` is the file's length (or the total of the
// parts a pickle brings).
Result<uint64_t> header_length_of(std::string_view prefix, Kind expected);
Result<Header> decode_header(std::string_view whole, Kind expected, uint64_t actual_length);

// Reading failures, as the causes of a load error.
Error format_error(const std::string& what);
Error section_checksum_error(size_t section);

}  // namespace tovi::snapshot
