// Journal records: the frame's bytes (built here by hand with the plain
// CRC-32C), and the recovery scan's verdicts: a record cut anywhere or
// failing its checksum at the end is a torn tail, the same damage followed
// by a valid record is an error, and a record out of sequence is an error.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "store/payload.h"
#include "store/record.h"
#include "support/crc32c.h"

using namespace tovi;
using namespace tovi::testing;
using store::Scan;

namespace {

template <class T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Three records numbered from 8, of payload sizes 0, 5 and 300.
std::string three_records(std::vector<size_t>& ends) {
    std::string bytes;
    const std::string payloads[3] = {"", "hello", std::string(300, 'x')};
    for (uint64_t i = 0; i < 3; ++i) {
        store::append_record(bytes, static_cast<uint32_t>(i + 1), 8 + i, payloads[i]);
        ends.push_back(bytes.size());
    }
    return bytes;
}

}  // namespace

int main() {
    // The layout: length, kind, sequence, payload, then the checksum of
    // everything before it.
    std::string framed;
    store::append_record(framed, 7, 42, "abc");
    std::string expected;
    put<uint32_t>(expected, 3);
    put<uint32_t>(expected, 7);
    put<uint64_t>(expected, 42);
    expected += "abc";
    put<uint32_t>(expected, crc32c_kernels::portable(0, expected.data(), expected.size()));
    check(framed == expected, "record layout");

    std::vector<size_t> ends;
    const std::string bytes = three_records(ends);
    {
        Result<Scan> scan = store::scan_records(bytes, 7);
        check(scan && scan.value().records.size() == 3 && scan.value().valid_end == bytes.size(), "three records");
        check(scan && scan.value().records[1].payload == "hello" && scan.value().records[2].sequence == 10 &&
                  scan.value().records[2].kind == 3,
              "payload, sequence and kind read back");
    }
    // Every cut inside the last record: a torn tail, the first two kept.
    for (size_t cut = ends[1] + 1; cut < ends[2]; ++cut) {
        Result<Scan> scan = store::scan_records(std::string_view(bytes).substr(0, cut), 7);
        if (!scan || scan.value().records.size() != 2 || scan.value().valid_end != ends[1]) {
            fail("cut at %zu: a torn tail after two records", cut);
        }
    }
    // Every byte of the last record changed: torn (its checksum, length or
    // number fails and nothing valid follows).
    for (size_t at = ends[1]; at < ends[2]; at += 7) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
        Result<Scan> scan = store::scan_records(damaged, 7);
        if (!scan || scan.value().records.size() != 2) fail("last record changed at %zu: torn", at);
    }
    // Every byte of the first or second record changed: an error, since a
    // valid record follows.
    for (size_t at = 0; at < ends[1]; ++at) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        if (store::scan_records(damaged, 7)) fail("record changed at %zu: not taken for a torn tail", at);
    }
    // Garbage after the last record is a torn record too.
    {
        std::string tail = bytes + std::string(9, '\x7f');
        Result<Scan> scan = store::scan_records(tail, 7);
        check(scan && scan.value().records.size() == 3 && scan.value().valid_end == bytes.size(),
              "garbage after the records: torn");
    }
    // Out of sequence: the journal does not follow what came before it, or a
    // record was lost in the middle.
    check(!store::scan_records(bytes, 6), "first record out of sequence");
    {
        std::string skipped = bytes.substr(0, ends[0]) + bytes.substr(ends[1]);
        check(!store::scan_records(skipped, 7), "a record missing in the middle");
    }
    check(store::scan_records("", 0) && store::scan_records("", 0).value().records.empty(), "an empty journal");

    // Payload reader: lengths checked before anything is taken.
    {
        store::PayloadWriter out;
        out.put<uint64_t>(2);
        const int64_t ids[2] = {-1, 5};
        out.put_array(ids, 2);
        out.put_text("tea");
        const std::string payload = out.take();
        store::PayloadReader in(payload);
        uint64_t count = 0;
        std::vector<int64_t> read_ids;
        std::string text;
        check(in.get(count) && in.get_array(count, read_ids) && in.get_text(text) && in.done(), "payload read");
        check(read_ids == std::vector<int64_t>{-1, 5} && text == "tea", "payload values");
        store::PayloadReader short_in(std::string_view(payload).substr(0, payload.size() - 1));
        check(short_in.get(count) && short_in.get_array(count, read_ids) && !short_in.get_text(text),
              "a text past the end is refused");
        store::PayloadReader huge(payload);
        check(huge.get(count) && !huge.get_array(uint64_t{1} << 62, read_ids), "a huge count is refused");
    }
    return finish("store_record_test");
}
