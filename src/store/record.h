// Journal records: the frame every write of an opened store appends, and the
// scan that recovery runs over a journal's bytes.
//
// A record is
//   u32 payload length | u32 kind | u64 sequence | payload | u32 CRC-32C
// (little-endian), the checksum covering every byte of the record before it.
// Each record carries its own checksum rather than a running one, so that a
// damaged record with valid records after it is told apart from a torn last
// record (a write that never returned). Sequence numbers go up by one from
// record to record, and across checkpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tovi::store {

inline constexpr size_t kRecordHeaderSize = 16;
inline constexpr size_t kRecordTrailerSize = 4;
inline constexpr size_t kRecordOverhead = kRecordHeaderSize + kRecordTrailerSize;
// Larger payloads are refused when written and taken for damage when read.
inline constexpr uint64_t kMaxPayload = uint64_t{1} << 31;

// A record ready for the journal: its kind (set by the store it belongs
// to) and its payload.
struct JournalRecord {
    uint32_t kind = 0;
    std::string payload;
};

// Appends one framed record to `out`.
void append_record(std::string& out, uint32_t kind, uint64_t sequence, std::string_view payload);

// The bytes around a payload, for writing a record without copying it.
struct RecordFrame {
    char header[kRecordHeaderSize];
    char trailer[kRecordTrailerSize];
};
RecordFrame frame_record(uint32_t kind, uint64_t sequence, std::string_view payload);

struct RecordView {
    uint32_t kind = 0;
    uint64_t sequence = 0;
    std::string_view payload;
};

// The valid records of `bytes`, which must begin at a record and follow
// `previous` (the sequence number before the first record).
struct Scan {
    std::vector<RecordView> records;
    // Where the last valid record ends; below bytes.size() when the end
    // holds a torn record (incomplete, or failing its checksum with nothing
    // valid after it): a write that was never acknowledged.
    size_t valid_end = 0;
};

// Fails ("日志记录损坏: 偏移 {}") when a record that fails its checks (checksum,
// length, sequence) is followed by a valid record: damage, not a torn end.
Result<Scan> scan_records(std::string_view bytes, uint64_t previous, size_t base_offset = 0);

}  // namespace tovi::store
