// Journal records: framing and the recovery scan.
#include "store/record.h"

#include <cstring>
#include <string>

#include "support/crc32c.h"

namespace tovi::store {

namespace {

template <class T>
T load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The record at `at` when it is whole, checks and carries `sequence` (any
// sequence when `any_sequence`).
bool valid_record_at(std::string_view bytes, size_t at, uint64_t sequence, RecordView& record,
                     bool any_sequence = false) {
    if (bytes.size() - at < kRecordOverhead) return false;
    const char* p = bytes.data() + at;
    const uint64_t length = load<uint32_t>(p);
    if (length > bytes.size() - at - kRecordOverhead) return false;
    if (any_sequence) sequence = load<uint64_t>(p + 8);
    if (load<uint64_t>(p + 8) != sequence) return false;
    const size_t framed = kRecordHeaderSize + static_cast<size_t>(length);
    if (crc32c(0, p, framed) != load<uint32_t>(p + framed)) return false;
    record = RecordView{load<uint32_t>(p + 4), sequence, std::string_view(p + kRecordHeaderSize, length)};
    return true;
}

}  // namespace

RecordFrame frame_record(uint32_t kind, uint64_t sequence, std::string_view payload) {
    RecordFrame frame;
    const auto length = static_cast<uint32_t>(payload.size());
    std::memcpy(frame.header, &length, 4);
    std::memcpy(frame.header + 4, &kind, 4);
    std::memcpy(frame.header + 8, &sequence, 8);
    const uint32_t crc = crc32c(crc32c(0, frame.header, kRecordHeaderSize), payload.data(), payload.size());
    std::memcpy(frame.trailer, &crc, 4);
    return frame;
}

void append_record(std::string& out, uint32_t kind, uint64_t sequence, std::string_view payload) {
    const RecordFrame frame = frame_record(kind, sequence, payload);
    out.reserve(out.size() + kRecordOverhead + payload.size());
    out.append(frame.header, kRecordHeaderSize);
    out.append(payload);
    out.append(frame.trailer, kRecordTrailerSize);
}

Result<Scan> scan_records(std::string_view bytes, uint64_t previous, size_t base_offset) {
    Scan scan;
    size_t at = 0;
    RecordView record;
    while (at < bytes.size() && valid_record_at(bytes, at, previous + 1, record)) {
        scan.records.push_back(record);
        at += kRecordOverhead + record.payload.size();
        ++previous;
    }
    scan.valid_end = at;
    // A whole record out of sequence where the next was due is damage.
    if (valid_record_at(bytes, at, 0, record, true)) {
        return Error("日志记录损坏: 偏移 " + std::to_string(base_offset + at));
    }
    // What follows the last valid record must hold no valid record of the
    // next two numbers anywhere: a torn write leaves only its own bytes. Any
    // offset is tried, since a damaged length says nothing of where the
    // next record starts; the sequence number filters almost every offset.
    for (size_t next = at + 1; next + kRecordOverhead <= bytes.size(); ++next) {
        const uint64_t sequence = load<uint64_t>(bytes.data() + next + 8);
        if (sequence != previous + 1 && sequence != previous + 2) continue;
        if (valid_record_at(bytes, next, sequence, record)) {
            return Error("日志记录损坏: 偏移 " + std::to_string(base_offset + at));
        }
    }
    return scan;
}

}  // namespace tovi::store
